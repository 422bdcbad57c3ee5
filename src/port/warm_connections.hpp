// Warm node connections: for a port that opens new connections, a few node
// connections kept ready (connected, greeted, signed in with the port's line),
// so that a new client connection sends only its request. The descriptors they
// hold are spare ones to the descriptor reserve: the pool asks it before it
// holds one, and gives them all up when it asks.
#pragma once

#include "lines/session.hpp"
#include "port/node_credentials.hpp"
#include "port/port_context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vireo::port {

using WarmClock = std::chrono::steady_clock;


// How many connections a port keeps, from the new node connections it needed
// per second lately, the time a sign-in takes and the number of workers.
struct WarmNeed {
  int ready = 0;  // kept waiting
  int total = 0;  // ready plus dials under way
  bool operator==(const WarmNeed&) const = default;
};
WarmNeed SizeWarm(double perSecond, double signInSeconds, bool quiet, int max, int workers);

// The port now carries the line that signs in with `login`, or none: its
// ready connections are closed at once, and dials under way for it are closed
// when they end. Only a bound line gets connections kept ready.
void WarmLineChanged(std::int64_t index, const NodeLogin* login);

// The port no longer carries the line that signs in with `released`: its
// ready connections are closed, unless the port was given another line
// meanwhile.
void WarmLineLeft(std::int64_t index, const NodeLogin& released);

// A ready connection handed to a new client connection: open and signed in,
// registered with the worker `owner`, whose thread alone may touch it.
struct WarmTaken {
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;  // none: nothing was ready
  boost::asio::any_io_executor owner;
  WarmClock::time_point bornAt{};
  bool seenAlive = false;  // a check found it open after its sign-in
  // The port's node dropped ready connections lately: tell WarmCarried when
  // this one carries its request.
  bool onTrial = false;
};

// The taken connection as a socket of `ex`'s worker: as it is when it was
// dialled there, else given up by its owner and taken into `ex`'s event set.
// An empty socket when that fails.
boost::asio::awaitable<boost::asio::ip::tcp::socket> TakeOver(WarmTaken taken, boost::asio::any_io_executor ex);

// A new node connection is needed on port `index` with `login`, which keeps
// connections ready as `context`'s settings say: counts it for the sizing,
// takes the oldest ready connection that passes a non-blocking check (none
// waits for a dial under way), and starts the dials, on `ex`, that keep the
// port's number. The upkeep follows the settings and the workers of the
// port's latest take.
WarmTaken TakeWarm(std::int64_t index, const NodeLogin& login, const boost::asio::any_io_executor& ex,
                   const PortContext& context);

// A connection taken on port `index` turned out closed by `node` when its
// request was sent, `age` after its sign-in. One that no check had seen alive
// means that the node drops ready connections at once (so does one that the
// upkeep finds closed at its first check, a second after its sign-in): the
// port dials none ahead for a while (a second, doubled with each such loss up
// to a minute), then one at a time. Later ready connections to `node` are
// closed before that age; the life of those that outlive it grows back
// towards `settings.life`.
void WarmFoundDead(std::int64_t index, const std::string& node, WarmClock::duration age, bool seenAlive,
                   const WarmSettings& settings);

// A connection taken on trial on port `index` carried its request: the port
// keeps its number ready again.
void WarmCarried(std::int64_t index);

// One round of upkeep, from the ports' upkeep thread, over the ports that
// have needed node connections lately (a port joins at its first need and
// leaves once it holds nothing and has been quiet): closes ready connections
// past their life, of quiet ports, and found closed by their node, and starts
// the dials that keep each busy port's number. Whether any port is still
// looked after.
bool WarmUpkeep(WarmClock::time_point now);

}  // namespace vireo::port
