// The MD5 digest as hex text.
#include "base/md5.hpp"


#include <openssl/evp.h>

namespace vireo::base {

std::string Md5(std::string_view str, std::uint8_t tp) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashing a buffer in memory only fails when the crypto library cannot
  // allocate or has MD5 disabled; the caller then sees empty text.
  if (EVP_Digest(str.data(), str.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    return {};
  }
  const char* digits = tp == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace vireo::base
