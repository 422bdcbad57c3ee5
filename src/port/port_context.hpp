// What the connections of every port read besides their own sockets: the port table, and the account its lines are dialled under.
#pragma once

#include "lines/account.hpp"
#include "lines/port_table.hpp"

namespace vireo::port {

// Built at start-up before any port listens, and kept until the process ends:
// every listener and connection holds a reference and reads it without locks.
// A connection reads its port's line from `table` once; the control plane
// changes the table through the same reference.
struct PortContext {
  const lines::Account& account;
  lines::PortTable& table;
};

}  // namespace vireo::port
