// The port listeners: one listening socket per granted port, accepted on by every worker, never giving up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace vireo::port {

enum class BindOutcome {
  kListening,         // bound now; its accept loop runs
  kAlreadyListening,  // this process already serves the port
  kUnavailable,       // another program holds it, or it is no port at all
};

// A listening socket on 127.0.0.1:port whose options every accepted socket
// inherits (keep-alive and its timers, no Nagle delay); closed on failure.
boost::asio::ip::tcp::acceptor OpenPortListener(boost::asio::io_context& ctx, std::uint16_t port,
                                                boost::system::error_code& ec);

// Binds 127.0.0.1:port at once and starts its accept loop on a proxy worker.
// A port this process serves already is left as it is.
BindOutcome BindPortListener(std::int64_t port);

// Whether this process listens on `port`.
bool IsListening(std::int64_t port);

// Stops accepting on every port for good: each listening socket is closed on
// its worker, and no port is bound afterwards. Connections already accepted
// go on. Any thread may call it.
void StopAccepting();

// Logs the start and binds the port; a port already held (here or elsewhere)
// ends it quietly.
void StartPortProxy(std::int64_t port);

}  // namespace vireo::port
