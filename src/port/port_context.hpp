// What the connections of every port read besides their own sockets: the port table, the account its lines are dialled under, and the ports' settings.
#pragma once

#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "port/client_access.hpp"
#include "port/workers.hpp"

#include <chrono>

namespace vireo::port {

// How long a destination may take to answer: its answer head from the end of
// the request, and each wait between the bytes of its body. Past either, the
// client gets the 504 reply when no byte of the answer has reached it yet, and
// both connections end.
struct AnswerTimeLimits {
  std::chrono::milliseconds head = std::chrono::minutes(5);
  std::chrono::milliseconds body = std::chrono::minutes(5);
};

// How long the steps of a connection may take.
struct TimeLimits {
  // A connection must have sent its first request (a whole HTTP head, or a
  // SOCKS5 greeting and request) within this time of its accept, or it is
  // closed.
  std::chrono::milliseconds firstRequest = std::chrono::seconds(60);
  // A node dial: connect and SOCKS handshake, or the request on a ready
  // connection.
  std::chrono::milliseconds nodeDial = std::chrono::seconds(30);
  AnswerTimeLimits answer;
};

// The node connections a port keeps ready ahead of its clients.
struct WarmSettings {
  // Ready connections a port keeps at most; 0 turns the feature off. The
  // dials that replace connections being taken are not counted: they are
  // bounded by the demand, and by four times this.
  int max = 4;
  // How long a ready connection waits before it is closed, unless its node
  // has been seen to close them sooner.
  std::chrono::steady_clock::duration life = std::chrono::seconds(20);
  // A port keeps connections ready while it has needed a new node connection
  // within this time.
  std::chrono::steady_clock::duration quietAfter = std::chrono::seconds(30);
};

// The settings every port follows, from the start options.
struct PortSettings {
  ClientAccess access;
  TimeLimits limits;
  WarmSettings warm;
};

// Built at start-up before any port listens, and kept until the process ends:
// every listener and connection holds a reference and reads it without locks.
// A connection reads its port's line from `table` once; the control plane
// changes the table through the same reference. The listeners hand their
// connections to `workers`.
struct PortContext {
  const lines::Account& account;
  lines::PortTable& table;
  const PortSettings& settings;
  ProxyWorkers& workers;
};

}  // namespace vireo::port
