// The local SOCKS5 server of a port: the greeting, the method choice, the client's request and its session.
#include "port/socks5_server.hpp"

#include "base/errors.hpp"
#include "port/client_access.hpp"
#include "port/refusals.hpp"
#include "port/socks5_request.hpp"
#include "port/tunnel.hpp"
#include "upstream/socks5_read.hpp"
#include "upstream/socks5_wire.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
namespace socks5 = upstream::socks5;

// The refusal of a client that did not pass the port's credentials: it has
// had its answer (no acceptable method, or a failed sub-negotiation). A
// marker between the handshake and the session, never shown.
constexpr std::string_view kSocksCredentialsRefused = "port credentials refused";

std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills `into` from the client, over as many receives as it takes.
asio::awaitable<boost::system::error_code> ReadExactly(net::BufferedConn& conn, std::span<std::uint8_t> into) {
  const net::IoResult got = co_await upstream::ReadExactly(conn, into);
  co_return got.ec;
}

// The RFC 1929 sub-negotiation, after method 02 was chosen: the credentials
// are read by their length bytes and checked against `required` (any pass
// without); a version other than 1 and credentials that do not match are
// refused with status 1.
asio::awaitable<base::Error> ReadCredentials(net::BufferedConn& conn, const PortCredentials* required) {
  std::array<std::uint8_t, 2> head;  // version and user name length
  std::array<std::uint8_t, 255> user;
  std::array<std::uint8_t, 1> length;
  std::array<std::uint8_t, 255> password;
  boost::system::error_code ec = co_await ReadExactly(conn, head);
  if (!ec) ec = co_await ReadExactly(conn, std::span(user).first(head[1]));
  if (!ec) ec = co_await ReadExactly(conn, length);
  if (!ec) ec = co_await ReadExactly(conn, std::span(password).first(length[0]));
  if (ec) co_return base::Error(std::string(kCredentialsError) + base::ErrorText(ec));
  bool match = true;
  if (required != nullptr) {
    // Both compared, whatever the first gives: the time tells nothing.
    const bool userMatches = SameSecret(Text(std::span(user).first(head[1])), required->user);
    const bool passwordMatches = SameSecret(Text(std::span(password).first(length[0])), required->password);
    match = userMatches && passwordMatches;
  }
  const bool known = head[0] == socks5::kUserPasswordVersion;
  const std::uint8_t status = known && match ? 0 : 1;
  const std::array<std::uint8_t, 2> answer = {socks5::kUserPasswordVersion, status};
  co_await conn.Write(std::span<const std::uint8_t>(answer));
  if (!known) co_return base::Error(std::string(kCredentialsError) + std::string(kAuthVersion));
  if (!match) co_return base::Error(std::string(kSocksCredentialsRefused));
  co_return base::Error();
}

// Reads one local SOCKS5 request from the client, by its own length fields
// over as many receives as it takes; what follows it stays unread.
asio::awaitable<std::pair<Request, base::Error>> ReadSocks5Request(net::BufferedConn& conn) {
  std::array<char, socks5::kLongestMessage> area;
  std::size_t n = 0;
  for (;;) {
    const RequestSize size = MeasureRequest(std::string_view(area.data(), n));
    if (size.err) {
      // As much of the request as arrived, for the reply that tells why.
      Request partial;
      if (n >= 4) {
        partial.cmd = static_cast<std::uint8_t>(area[1]);
        partial.addressType = static_cast<std::uint8_t>(area[3]);
      }
      co_return std::pair{std::move(partial), size.err};
    }
    if (n >= size.bytes) break;
    // Exactly the bytes the request still lacks: what follows stays buffered
    // for the destination.
    const boost::system::error_code ec =
        co_await ReadExactly(conn, std::span(reinterpret_cast<std::uint8_t*>(area.data()) + n, size.bytes - n));
    if (ec) co_return std::pair{Request{}, base::Error(std::string(kRequestReadError) + base::ErrorText(ec))};
    n = size.bytes;
  }
  co_return ParseRequest(std::string_view(area.data(), n));
}

// The local SOCKS5 handshake after the greeting was recognised (RFC 1928,
// RFC 1929):
//
//   client: 05, N, N methods      ->
//                                 <- 05 00 when 00 (no authentication) is offered
//                                    and the port has no credentials of its own,
//                                    else 05 02 when 02 (user name and password) is,
//                                    05 FF otherwise, and the connection ends
//   (after 05 02) client: 01, ULEN, UNAME, PLEN, PASSWD  ->
//                                 <- 01 00 (any credentials, when the port has none of
//                                    its own to check; else only those)
//   client: 05, cmd, 00, atyp, address, port  ->
//
// The request, or the refusal text. What cannot be carried out gets its reply
// code here (7 for a command other than CONNECT, 8 for an unknown address
// type, 1 for an empty name) and nothing is dialled; the reply to a CONNECT
// waits for the node's answer.
asio::awaitable<std::pair<Request, base::Error>> Socks5Handshake(net::BufferedConn& conn,
                                                                 const PortCredentials* required) {
  std::array<std::uint8_t, 2 + 255> greeting;
  boost::system::error_code ec = co_await ReadExactly(conn, std::span(greeting).first(2));
  if (!ec) {
    const std::span<std::uint8_t> methods = std::span(greeting).subspan(2, greeting[1]);
    ec = co_await ReadExactly(conn, methods);
  }
  if (ec) co_return std::pair{Request{}, base::Error(std::string(kGreetingReadError) + base::ErrorText(ec))};

  const std::span<const std::uint8_t> offered = std::span(greeting).subspan(2, greeting[1]);
  const auto offers = [offered](std::uint8_t method) {
    return std::find(offered.begin(), offered.end(), method) != offered.end();
  };
  if (offers(socks5::kMethodNone) && required == nullptr) {
    static constexpr std::uint8_t kChosen[] = {socks5::kVersion, socks5::kMethodNone};
    co_await conn.Write(std::span<const std::uint8_t>(kChosen));
  } else if (offers(socks5::kMethodUserPassword)) {
    static constexpr std::uint8_t kChosen[] = {socks5::kVersion, socks5::kMethodUserPassword};
    co_await conn.Write(std::span<const std::uint8_t>(kChosen));
    base::Error refused = co_await ReadCredentials(conn, required);
    if (refused) co_return std::pair{Request{}, std::move(refused)};
  } else {
    static constexpr std::uint8_t kNoneAcceptable[] = {socks5::kVersion, socks5::kNoAcceptableMethod};
    co_await conn.Write(std::span<const std::uint8_t>(kNoneAcceptable));
    // A port that asks for credentials has told a client without any.
    co_return std::pair{Request{}, base::Error(std::string(required != nullptr ? kSocksCredentialsRefused
                                                                                : kNoAcceptableMethodOffered))};
  }

  auto [req, err] = co_await ReadSocks5Request(conn);
  if (err) {
    if (req.addressType != 0 && !socks5::IsKnownAddressType(req.addressType)) {
      co_await conn.Write(NewReply(socks5::kReplyAddressTypeNotSupported, kAnyAddress));
    }
    co_return std::pair{Request{}, err.Prefixed(kSocksRequestError)};
  }

  switch (req.cmd) {
    case socks5::kCmdConnect:
      break;
    case socks5::kCmdBind:
      co_await conn.Write(NewReply(9, kAnyAddress));
      co_return std::pair{Request{}, base::Error(std::string(kBindRefused))};
    case socks5::kCmdAssociate:
      co_await conn.Write(NewReply(socks5::kReplyCommandNotSupported, kAnyAddress));
      co_return std::pair{Request{}, base::Error(std::string(kAssociateRefused))};
    default:
      co_await conn.Write(NewReply(socks5::kReplyCommandNotSupported, kAnyAddress));
      co_return std::pair{Request{}, base::Error(std::string(kUnknownCommand))};
  }
  if (req.dstHost.empty()) {
    co_await conn.Write(NewReply(socks5::kReplyGeneralFailure, kAnyAddress));
    co_return std::pair{Request{}, base::Error(std::string(kSocksRequestError) + std::string(kEmptyName))};
  }
  co_return std::pair{std::move(req), base::Error()};
}


}  // namespace

asio::awaitable<void> ServeSocks5(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                  bool denied) {
  // A client the rules keep out gets through the method choice (whatever
  // credentials it sends) to its request, which is answered "not allowed".
  const PortCredentials& credentials = context.settings.access.credentials;
  auto [req, refusal] = co_await Socks5Handshake(conn, denied || !credentials.Required() ? nullptr : &credentials);
  if (refusal.Text() == kSocksCredentialsRefused) {
    // Answered already (no acceptable method, or status 1).
    CountRefusal(conn);
    NoteDenial(index, Denial::kCredentials, ClientText(conn));
    net::CloseGracefully(std::move(conn));
    co_return;
  }
  if (refusal) {
    co_await Refuse(std::move(conn), refusal.Text());
    co_return;
  }
  if (denied) {
    NoteDenial(index, Denial::kAddress, ClientText(conn));
    CountRefusal(conn);
    co_await conn.Write(NewReply(socks5::kReplyNotAllowed, kAnyAddress));
    net::CloseGracefully(std::move(conn));
    co_return;
  }
  conn.SetReadDeadline({});
  co_await RunTunnel(std::move(conn), index, context, std::nullopt, std::move(req.dstAddr), {}, TunnelClient::kSocks5);
}

}  // namespace vireo::port
