// The reader of an upstream node's reply, fed scripted node bytes as the
// dialer reads them: exactly as many as the reply's own fields ask for.
#include "upstream/socks5_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t version = data[0] & 1 ? 6 : 5;
  const std::span<const std::uint8_t> node(data + 1, size - 1);
  std::size_t have = 0;
  for (;;) {
    const vireo::upstream::socks5::ReplyStep step = vireo::upstream::socks5::ReadReply(node.first(have), version);
    if (step.done) {
      if (!step.err && step.length != have) std::abort();  // a granted reply is exactly what was read
      if (step.err && step.code == 0 && have >= 2 && node[1] != 0 && node[0] == version) {
        std::abort();  // a refusal must carry the node's code
      }
      return 0;
    }
    if (step.need <= have || step.need > vireo::upstream::socks5::kLongestMessage) std::abort();
    if (step.need > node.size()) return 0;  // the node would still be sending
    have = step.need;
  }
}
