// The credential cipher shared with the service, and its strict Base64.
#include "service/cipher.hpp"

#include "base/md5.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>

#include "settings.hpp"

namespace vireo::service {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte -> 6-bit value; kNotBase64 for anything outside the alphabet.
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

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
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[group >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[group >> 12 & 0x3F]);
    out.push_back(kBase64Alphabet[group >> 6 & 0x3F]);
    out.push_back(kBase64Alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64Alphabet[group >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[group >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[group >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // First pass: count the characters that matter and find where padding starts.
  std::size_t significant = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') ++significant;
  }
  if (significant % 4 != 0) return std::nullopt;

  std::string out;
  out.reserve(significant / 4 * 3);
  std::uint32_t group = 0;  // 6-bit values of the current quartet, high first
  std::size_t filled = 0;   // characters of the current quartet seen so far
  std::size_t seen = 0;     // significant characters seen so far
  std::size_t padding = 0;  // '=' seen so far
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    ++seen;
    if (c == '=') {
      // Padding may only fill the last one or two places of the last quartet.
      const std::size_t remaining = significant - seen;  // after this '='
      if (remaining >= 2 || filled + padding < 2) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after '='
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) return std::nullopt;
    group = group << 6 | value;
    if (++filled == 4) {
      out.push_back(static_cast<char>(group >> 16 & 0xFF));
      out.push_back(static_cast<char>(group >> 8 & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      filled = 0;
    }
  }
  // A padded last quartet: "xx==" carries one byte, "xxx=" two. Low bits that
  // fall outside those bytes are dropped.
  if (padding == 2) {
    out.push_back(static_cast<char>(group >> 4 & 0xFF));
  } else if (padding == 1) {
    out.push_back(static_cast<char>(group >> 10 & 0xFF));
    out.push_back(static_cast<char>(group >> 2 & 0xFF));
  }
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
