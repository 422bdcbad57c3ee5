// The HTTP side of a proxy port: a client connection whose first bytes are an
// HTTP request, served request by request as an HTTP/1.1 forward proxy serves
// it. A CONNECT request turns the connection into a tunnel.
#pragma once

#include "net/buffered_conn.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace vireo::port {

// Serves the client to its end; every path closes what it owns.
//
// Each request head is read whole (at most http::kMaxHeadSize bytes) and
// checked against the rules of RFC 9112; it goes on without its hop-by-hop
// fields and proxy credentials, an absolute-form target becomes origin form
// with the target's authority as Host, and every other byte goes on as sent.
// Each request goes to its own destination: the upstream connection is reused
// while the destination stays the same and nothing stray waits on it. Bodies
// and answers are framed both ways, so requests are answered in order; an
// answer that cannot be framed as the answer to its own request never reaches
// the client. A 101 answer to a request that asked to upgrade makes the rest a
// tunnel. The first head must be whole by firstBy.
boost::asio::awaitable<void> ServeHttpClient(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                             net::Deadline firstBy);

// The process stops: from now on no client connection is kept alive. An
// answer whose head has not gone yet carries "Connection: close", every
// connection ends after its answer, and kept-alive clients that wait for their
// next request are closed at once, on each of `workers` soon after the call. Any
// thread may call it.
void EndKeepAlive(ProxyWorkers& workers);

}  // namespace vireo::port
