// The port listeners: one listening socket per granted port, waited on by one worker at a time, never giving up.
#pragma once

#include "port/port_context.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace vireo::port {

enum class BindOutcome {
  kListening,         // bound now; its accept loop runs
  kAlreadyListening,  // this process already serves the port
  kUnavailable,       // another program holds it, or it is no port at all
  kNoDescriptors,     // the process (or the system) has no descriptor left for it
};

// A non-blocking listening socket on `listen` and `port` whose
// options every accepted socket inherits (keep-alive and its timers, no Nagle
// delay), and which hands on a client only once it has sent something (every
// client of a port speaks first); closed on failure.
boost::asio::ip::tcp::acceptor OpenPortListener(boost::asio::io_context& ctx, const boost::asio::ip::address& listen,
                                                std::uint16_t port, boost::system::error_code& ec);

// Binds the port at once and starts waiting for its clients, each served
// with `context`. A port this process serves already is left as it is.
BindOutcome BindPortListener(std::int64_t port, const PortContext& context);

// Whether this process listens on `port`.
bool IsListening(std::int64_t port);

// Stops accepting on every port for good: each listening socket stops
// listening at once and is closed by its worker, and no port is bound afterwards. Connections already accepted
// go on. Any thread may call it.
void StopAccepting();

// Logs the start and binds the port; a port already held (here or elsewhere)
// ends it quietly.
void StartPortProxy(std::int64_t port, const PortContext& context);

}  // namespace vireo::port
