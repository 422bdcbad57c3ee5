// Exact reads of a SOCKS5 exchange, on a node connection or a client connection.
#include "upstream/socks5_read.hpp"

#include "net/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace vireo::upstream {

namespace asio = boost::asio;

namespace {

template <class Stream>
asio::awaitable<net::IoResult> Fill(Stream& stream, std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    const std::span<std::uint8_t> rest = into.subspan(have);
    net::IoResult got;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      auto [ec, n] = co_await net::AsyncReceive(stream, asio::buffer(rest.data(), rest.size()),
                                                asio::as_tuple(asio::use_awaitable));
      got = {n, ec};
    } else {
      got = co_await stream.Read(rest);
    }
    have += got.n;
    if (got.ec && have < into.size()) co_return net::IoResult{have, got.ec};
  }
  co_return net::IoResult{have, {}};
}

}  // namespace

asio::awaitable<net::IoResult> ReadExactly(asio::ip::tcp::socket& node, std::span<std::uint8_t> into) {
  return Fill(node, into);
}

asio::awaitable<net::IoResult> ReadExactly(net::BufferedConn& client, std::span<std::uint8_t> into) {
  return Fill(client, into);
}

}  // namespace vireo::upstream
