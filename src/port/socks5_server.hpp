// The local SOCKS5 server of a port: the greeting, the method choice and the client's request.
#pragma once

#include "base/errors.hpp"
#include "net/buffered_conn.hpp"
#include "port/client_access.hpp"
#include "port/socks5_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>

namespace vireo::port {

// The refusal of a client that did not pass the port's credentials: it has
// had its answer (no acceptable method, or a failed sub-negotiation).
inline constexpr std::string_view kSocksCredentialsRefused = "port credentials refused";

// The local SOCKS5 handshake after the greeting was recognised: reads the
// greeting, chooses the method and reads the request. With `required`
// credentials, only user name and password is accepted, and only those;
// without, any credentials a client offers pass. Returns the request, or the
// refusal text. BIND and UDP ASSOCIATE are answered here and refused; the
// reply to a CONNECT waits for the node's answer.
boost::asio::awaitable<std::pair<Request, base::Error>> Socks5Handshake(net::BufferedConn& conn,
                                                                        const PortCredentials* required = nullptr);

// Reads one local SOCKS5 request from the client, by its own length fields
// over as many receives as it takes; what follows it stays unread.
boost::asio::awaitable<std::pair<Request, base::Error>> ReadSocks5Request(net::BufferedConn& conn);

}  // namespace vireo::port
