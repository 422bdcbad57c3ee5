// A proxy port's first look at a client: the protocol tests on its first
// bytes, and the local SOCKS5 request read by its own length fields (as the
// port reads it, piece by piece) and answered.
#include "port/first_bytes.hpp"

#include "port/socks5_request.hpp"
#include "upstream/socks5_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> head(data, size);
  // Bytes that decide stay decided whatever follows them.
  const vireo::port::FirstBytes told = vireo::port::TellProtocol(head);
  for (std::size_t n = 0; n < size && n < 16; ++n) {
    const vireo::port::FirstBytes before = vireo::port::TellProtocol(head.first(n));
    if (before != vireo::port::FirstBytes::kUndecided && before != told &&
        !(before == vireo::port::FirstBytes::kSocks5 && told == vireo::port::FirstBytes::kUnknown)) {
      std::abort();
    }
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t have = 0;
  for (;;) {
    const vireo::port::RequestSize need = vireo::port::MeasureRequest(bytes.substr(0, have));
    if (need.err) return 0;
    if (need.bytes < have || need.bytes > vireo::upstream::socks5::kLongestMessage) std::abort();
    if (have >= need.bytes) break;
    if (need.bytes > size) return 0;  // the client would still be sending
    have = need.bytes;
  }
  auto [req, err] = vireo::port::ParseRequest(bytes.substr(0, have));
  if (!err) {
    (void)vireo::port::NewReply(req.cmd, req.dstAddr);
    (void)vireo::port::NewReply(1, req.dstHost);
  }
  return 0;
}
