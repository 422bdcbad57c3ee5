/*
 * Gives the relay templates their plain TCP ends, where a socket failure comes back as an error
 * code instead of an exception, and turns whatever ended a direction into text.
 */
#include "proxykit/utils/functionsV2.hpp"

#include "lib/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <exception>

namespace vireo::utils {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string RelayError::Text() const {
  if (exception) return *exception;
  if (code) return lib::ErrorText(code);
  return {};
}

RelayError RelayError::FromCurrentException() noexcept {
  RelayError err;
  try {
    try {
      // With no exception being handled, this bare rethrow would call std::terminate.
      throw;
    } catch (const std::exception& e) {
      err.exception.emplace(e.what());
    } catch (...) {
      err.exception.emplace("unknown exception");
    }
  } catch (...) {
    // No memory for the text: the error still says that something was thrown.
    err.exception.emplace();
  }
  return err;
}

asio::awaitable<IoResult> relayRead(tcp::socket& s, std::span<std::uint8_t> p) {
  // A closed peer gives n = 0 with the eof code, which ends the copy loop.
  auto [ec, n] = co_await s.async_read_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

asio::awaitable<IoResult> relayWrite(tcp::socket& s, std::span<const std::uint8_t> b) {
  // On failure n may be less than b.size().
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

void relayClose(tcp::socket& s) {
  boost::system::error_code ec;
  // Pending reads and writes complete with operation_aborted, which ends the other direction's
  // copy.
  s.close(ec);
}

void relayNoDelay(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

// Matches the header's extern template; without it that pairing would not link.
template asio::awaitable<void> ioBindV2<BufferedConn, tcp::socket>(BufferedConn, tcp::socket, RelayCallback, bool);

}  // namespace vireo::utils
