// The local SOCKS5 server of a port: the greeting, the method choice and the client's request.
#include "port/socks5_server.hpp"


#include <array>
#include <cstdint>
#include <span>

namespace vireo::port {
namespace {

namespace asio = boost::asio;

// Texts of the refusals.
constexpr std::string_view kGreetingReadError = "cli.Read:";
constexpr std::string_view kRequestError = "NewRequest:";
constexpr std::string_view kBindRefused = "CMD_BIND_ERROR:";
constexpr std::string_view kAssociateRefused = "CMD_ASSOCIATE_ERROR";
constexpr std::string_view kRequestReadError = "read req data fail,ERR: ";

// Fills `into` from the client, over as many receives as it takes.
asio::awaitable<boost::system::error_code> ReadExactly(net::BufferedConn& conn, std::span<std::uint8_t> into) {
  std::size_t n = 0;
  while (n < into.size()) {
    const net::IoResult got = co_await conn.Read(into.subspan(n));
    n += got.n;
    if (got.ec && n < into.size()) co_return got.ec;
  }
  co_return boost::system::error_code();
}

}  // namespace

// The local SOCKS5 handshake after the greeting was recognised (RFC 1928):
//
//   client: 05, N, N methods      ->
//                                 <- 05 00 (no authentication, whatever was offered)
//   client: 05, cmd, 00, atyp, address, port  ->
//
// The request, or the refusal text. BIND and UDP ASSOCIATE are answered here
// and refused; the reply to a CONNECT waits for the node's answer.
asio::awaitable<std::pair<Request, base::Error>> Socks5Handshake(net::BufferedConn& conn) {
  std::array<std::uint8_t, 2 + 255> greeting;
  boost::system::error_code ec = co_await ReadExactly(conn, std::span(greeting).first(2));
  if (!ec) {
    const std::span<std::uint8_t> methods = std::span(greeting).subspan(2, greeting[1]);
    ec = co_await ReadExactly(conn, methods);
  }
  if (ec) co_return std::pair{Request{}, base::Error(std::string(kGreetingReadError) + base::ErrorText(ec))};

  static constexpr std::uint8_t kNoAuthRequired[] = {5, 0};
  co_await conn.Write(std::span<const std::uint8_t>(kNoAuthRequired));

  auto [req, err] = co_await ReadSocks5Request(conn);
  if (err) co_return std::pair{Request{}, err.Prefixed(kRequestError)};

  switch (req.cmd) {
    case kCmdBind:
      co_await conn.Write(NewReply(9, kAnyAddress));
      co_return std::pair{Request{}, base::Error(std::string(kBindRefused))};
    case kCmdAssociate:
      co_await conn.Write(NewReply(kReplyCommandNotSupported, kAnyAddress));
      co_return std::pair{Request{}, base::Error(std::string(kAssociateRefused))};
    default:
      break;  // CONNECT; other commands carry on like CONNECT, unanswered
  }
  co_return std::pair{std::move(req), base::Error()};
}

asio::awaitable<std::pair<Request, base::Error>> ReadSocks5Request(net::BufferedConn& conn) {
  std::array<char, kLongestRequest> area;
  std::size_t n = 0;
  for (;;) {
    const RequestSize size = MeasureRequest(std::string_view(area.data(), n));
    if (size.err) co_return std::pair{Request{}, size.err};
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

}  // namespace vireo::port
