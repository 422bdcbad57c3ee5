// The cipher of the service's fields: decoding what a peer sent (Base64, the
// XOR layer) must never read out of bounds, and what is encoded must decode
// back to itself.
#include "service/cipher.hpp"

#include "settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vireo::service::Base64Decode(bytes);
  (void)vireo::service::MdDecode(bytes, vireo::settings::kCipherKey13);
  (void)vireo::service::MdDecode(bytes, vireo::settings::kCipherKey16);

  const auto round = vireo::service::Base64Decode(vireo::service::Base64Encode(bytes));
  if (!round || *round != bytes) std::abort();
  if (!bytes.empty() && vireo::service::MdDecode(vireo::service::MdEncode(bytes, vireo::settings::kCipherKey13),
                                             vireo::settings::kCipherKey13) != bytes) {
    std::abort();
  }
  return 0;
}
