// The reader of an upstream node's reply, fed scripted node bytes as the
// dialer reads them: exactly as many as the reply's own fields ask for.
#include "upstream/reply.hpp"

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
    const vireo::upstream::ReplyStep step = vireo::upstream::ReadReply(node.first(have), version);
    if (step.done) {
      if (!step.result.err) (void)step.result.bound.String();
      if (step.result.err && step.result.nodeReply == 0 && have >= 2 && node[1] != 0 && node[0] == version) {
        std::abort();  // a refusal must carry the node's code
      }
      return 0;
    }
    if (step.need <= have || step.need > 4 + 1 + 255 + 2) std::abort();
    if (step.need > node.size()) return 0;  // the node would still be sending
    have = step.need;
  }
}
