// The credential cipher shared with the service, and its strict Base64.
#include "service/cipher.hpp"

#include "base/md5.hpp"

#include "settings.hpp"

#include <openssl/evp.h>

#include <cstddef>

namespace vireo::service {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// T and R are 13 characters each; the two pieces after X1 are as long.
constexpr std::size_t kMaskedPieceSize = 13;
constexpr std::size_t kTrailerSize = 2 * kMaskedPieceSize;

std::string Concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

std::string MdXor(std::string_view str, std::string_view key) {
  std::string out(str);
  if (key.empty()) return out;
  for (std::size_t i = 0, k = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ key[k]);
    if (++k == key.size()) k = 0;
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating zero after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // OpenSSL's block decoder is lenient (it trims blanks and other bytes at
  // both ends), so the text is checked here first and handed over only when
  // it is strict Base64 without line breaks.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  const std::size_t data = clean.find_last_not_of('=') + 1;  // 0 when all is padding
  const std::size_t padding = clean.size() - data;
  if (padding > 2) return std::nullopt;
  for (std::size_t i = 0; i < data; ++i) {
    if (kBase64Alphabet.find(clean[i]) == std::string_view::npos) return std::nullopt;  // '=' included
  }
  if (clean.empty()) return std::string();

  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts each padding character as a zero byte; low bits of
  // the last character that fall outside the bytes are dropped unchecked.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string MdEncode(std::string_view str, std::string_view key) {
  const std::string_view t = settings::kCipherTime;
  const std::string_view r = settings::kCipherNonce;
  const std::string k = base::Md5(Concat(t, r, key));
  if (k.empty()) return {};  // never send the plain text unmasked
  const std::string masked_plain = MdXor(Base64Encode(str), k);
  return Base64Encode(Concat(masked_plain, MdXor(t, r), MdXor(r, key)));
}

std::string MdDecode(std::string_view str, std::string_view key) {
  // Form decoding on the way may have turned '+' into spaces.
  std::string outer(str);
  for (char& c : outer) {
    if (c == ' ') c = '+';
  }
  const std::optional<std::string> data = Base64Decode(outer);
  if (!data || data->size() < kTrailerSize) return {};

  const std::string_view d = *data;
  const std::size_t body = d.size() - kTrailerSize;
  const std::string_view masked_plain = d.substr(0, body);
  const std::string_view masked_time = d.substr(body, kMaskedPieceSize);
  const std::string_view masked_nonce = d.substr(body + kMaskedPieceSize);

  const std::string r = MdXor(masked_nonce, key);
  const std::string t = MdXor(masked_time, r);
  const std::string k = base::Md5(Concat(t, r, key));
  if (k.empty()) return {};
  std::optional<std::string> plain = Base64Decode(MdXor(masked_plain, k));
  return plain ? std::move(*plain) : std::string();
}

}  // namespace vireo::service
