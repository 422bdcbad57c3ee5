// The local SOCKS5 server of a port: the greeting, the method choice and the client's request.
#pragma once

#include "base/errors.hpp"
#include "net/buffered_conn.hpp"
#include "port/socks5_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace vireo::port {

// The local SOCKS5 handshake after the greeting was recognised: reads the
// greeting, chooses the method and reads the request. Returns the request, or
// the refusal text. BIND and UDP ASSOCIATE are answered here and refused; the
// reply to a CONNECT waits for the node's answer.
boost::asio::awaitable<std::pair<Request, base::Error>> Socks5Handshake(net::BufferedConn& conn);

// Reads one local SOCKS5 request from the client, by its own length fields
// over as many receives as it takes; what follows it stays unread.
boost::asio::awaitable<std::pair<Request, base::Error>> ReadSocks5Request(net::BufferedConn& conn);

}  // namespace vireo::port
