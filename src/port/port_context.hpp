// What the connections of every port read besides their own sockets: the account their lines are dialled under.
#pragma once

#include "lines/account.hpp"

namespace vireo::port {

// Built at start-up before any port listens, and kept until the process ends:
// every listener and connection holds a reference and reads it without locks.
struct PortContext {
  const lines::Account& account;
};

}  // namespace vireo::port
