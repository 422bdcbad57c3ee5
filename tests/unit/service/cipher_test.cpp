// Tests of the credential cipher and the MD5 digest.
#include "service/cipher.hpp"
#include "base/md5.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace vireo::service {
namespace {

using namespace std::string_literals;

constexpr std::string_view kKey13 = settings::kCipherKey13;
constexpr std::string_view kKey16 = settings::kCipherKey16;

// `n` bytes of every value, in an order that depends on `seed`.
std::string Bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16 & 0xFF);
  }
  return out;
}

bool OnlyBase64Characters(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string_view::npos;
}

// An encoded text assembled piece by piece, the way any encoder with its own
// time text `t` and nonce `r` would build it.
std::string EncodeByHand(std::string_view plain, std::string_view t, std::string_view r,
                         std::string_view key) {
  const std::string mask = base::Md5(std::string(t) + std::string(r) + std::string(key));
  return Base64Encode(MdXor(Base64Encode(plain), mask) + MdXor(t, r) + MdXor(r, key));
}

// ---- Md5 ----

TEST(Md5, KnownDigests) {
  const struct {
    std::string input;
    std::string_view hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"\0"s, "93b885adfe0da089cdf634904fd59f71"},  // a zero byte is hashed, not a terminator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Md5(c.input), c.hex) << "input of " << c.input.size() << " bytes";
    EXPECT_EQ(base::Md5(c.input, 0), c.hex);
  }
}

TEST(Md5, AnyNonZeroFlagGivesUpperCase) {
  EXPECT_EQ(base::Md5("", 1), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(base::Md5("abc", 255), "900150983CD24FB0D6963F7D28E17F72");
}

// ---- Base64 ----

TEST(Base64, EncodesAndDecodesStandardVectors) {
  const struct {
    std::string_view plain, text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // both characters past the letters and digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.text);
    EXPECT_EQ(Base64Decode(c.text), std::string(c.plain)) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  for (std::size_t n : {254u, 255u, 256u}) {
    const std::string plain = all.substr(0, n);
    const std::string text = Base64Encode(plain);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text), plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      // line breaks are skipped wherever they are, padding included
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZm\r9vYg=\n=\r\n", "foob"},
      // unused low bits of the last character are ignored
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      // length, line breaks not counted, must be a multiple of 4
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9\r\n", std::nullopt},
      // '=' only as the one or two last characters
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm9v=", std::nullopt},
      // anything else outside the alphabet
      {"Zm9v YmFy", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {"Zm*v", std::nullopt},
      {"Zm\0v"s, std::nullopt},
      {"Zm9\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.want) << '"' << c.text << '"';
  }
}

// ---- MdXor ----

TEST(MdXor, RepeatsOrCutsTheKeyToTheInputLength) {
  const struct {
    std::string str, key, want;
  } cases[] = {
      {"", "key", ""},
      {"\x01\x02\x03\x04\x05"s, "\x10\x20"s, "\x11\x22\x13\x24\x15"s},
      {"\x01\x02"s, "\x10\x20\x30\x40"s, "\x11\x22"s},  // longer key: only its first bytes
      {"a\0b"s, "a"s, "\0a\x03"s},                       // zero bytes in and out
      {"\xff\x80"s, "\x7f"s, "\x80\xff"s},
  };
  for (const auto& c : cases) EXPECT_EQ(MdXor(c.str, c.key), c.want);
  EXPECT_EQ(MdXor("abc", ""), "abc");
}

// ---- MdEncode / MdDecode ----

TEST(MdCipher, RoundTripsAnyBytesUnderBothKeys) {
  const std::vector<std::string> plains = {
      "", "\0"s, "\0\0\0\0"s, "hello", "user@example.com", "\xff\xfe\x80\xc3\xa9\x00\x7f"s,
      Bytes(1000),
  };
  for (std::string_view key : {kKey13, kKey16}) {
    for (const std::string& plain : plains) {
      const std::string encoded = MdEncode(plain, key);
      const std::size_t inner = (plain.size() + 2) / 3 * 4;
      EXPECT_EQ(encoded.size(), (inner + 26 + 2) / 3 * 4) << plain.size() << " bytes";
      EXPECT_TRUE(OnlyBase64Characters(encoded)) << encoded;
      EXPECT_EQ(MdDecode(encoded, key), plain) << plain.size() << " bytes under " << key;
    }
  }
}

TEST(MdCipher, DocumentedLengths) {
  EXPECT_EQ(MdEncode("", kKey13).size(), 36u);
  EXPECT_EQ(MdEncode("", kKey16).size(), 36u);
  EXPECT_EQ(MdEncode("12345", kKey13).size(), 48u);
}

// The encoder's output carries Base64(P) masked with the MD5 of T, R and the
// key, then T XOR R, then R XOR key; with the 16-character key only its first
// 13 characters mask R, while all 16 enter the digest.
TEST(MdCipher, EncoderFollowsTheLayout) {
  const std::string_view t = settings::kCipherTime;
  const std::string_view r = settings::kCipherNonce;
  for (std::string_view key : {kKey13, kKey16}) {
    const std::string plain = "p\0ssw\xf6rd"s;
    const std::optional<std::string> outer = Base64Decode(MdEncode(plain, key));
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->size(), Base64Encode(plain).size() + 26);
    const std::string_view d = *outer;
    const std::size_t body = d.size() - 26;

    EXPECT_EQ(d.substr(body, 13), MdXor(t, r));
    std::string masked_nonce(d.substr(body + 13));
    for (std::size_t i = 0; i < 13; ++i) masked_nonce[i] = static_cast<char>(masked_nonce[i] ^ key[i]);
    EXPECT_EQ(masked_nonce, r);
    EXPECT_EQ(MdXor(d.substr(0, body), base::Md5(std::string(t) + std::string(r) + std::string(key))),
              Base64Encode(plain));
  }
}

TEST(MdCipher, DecodesTextsMadeWithOtherTimeAndNonce) {
  const struct {
    std::string_view t, r;
  } pairs[] = {{"0000000000000", "ZZZZZZZZZZZZZ"}, {"1234567890123", "AbCdEfGhIjKlM"}};
  for (const auto& p : pairs) {
    for (std::string_view key : {kKey13, kKey16}) {
      const std::string plain = "10.0.0.1:8080\0\xff"s;
      EXPECT_EQ(MdDecode(EncodeByHand(plain, p.t, p.r, key), key), plain) << p.t << " " << p.r;
    }
  }
  // Made outside this code base with T "1234567890123", R "AbCdEfGhIjKlM" and
  // key "k3Y!vireo#013".
  EXPECT_EQ(MdDecode("Uz0qWFJYdA5VcXNFACIaXHtef0UBZg5ecFBwUHBQcFBwWnpefipRGkUzDzUNJkl7XX4=",
                     "k3Y!vireo#013"),
            "user@example.com");
}

TEST(MdCipher, SpacesReadAsPlus) {
  // Find a plain text whose encoding holds a '+'; with varied bytes one turns
  // up within a few dozen tries.
  std::string plain, encoded;
  for (std::uint32_t i = 0; i < 5000 && encoded.find('+') == std::string::npos; ++i) {
    plain = Bytes(i % 64 + 1, i);
    encoded = MdEncode(plain, kKey13);
  }
  ASSERT_NE(encoded.find('+'), std::string::npos);
  std::string spaced = encoded;
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  EXPECT_EQ(MdDecode(spaced, kKey13), plain);
}

TEST(MdCipher, InvalidTextsDecodeToEmpty) {
  const std::string valid = MdEncode("203.0.113.7", kKey13);
  ASSERT_EQ(MdDecode(valid, kKey13), "203.0.113.7");

  std::string with_star = valid;
  with_star[5] = '*';
  // Valid outer layer whose inner layer is not Base64 once unmasked.
  const std::string bad_inner = [] {
    const std::string t = "1234567890123", r = "AbCdEfGhIjKlM";
    const std::string mask = base::Md5(t + r + std::string(kKey13));
    return Base64Encode(MdXor("ab*d", mask) + MdXor(t, r) + MdXor(r, kKey13));
  }();

  const std::string cases[] = {
      "",
      "*",
      "QUJD",                           // valid Base64, 3 bytes
      Base64Encode(std::string(25, 'x')),  // one byte short of the two masked pieces
      std::string(36, 'A'),             // 27 zero bytes: a 1-byte inner layer
      with_star,
      valid.substr(0, valid.size() - 1),
      valid + "=",
      bad_inner,
  };
  for (const std::string& c : cases) EXPECT_EQ(MdDecode(c, kKey13), "") << '"' << c << '"';
}

TEST(MdCipher, WrongKeyNeverGivesThePlainText) {
  // Same first 13 characters as the 16-character key: only the digest differs.
  std::string near_key16(kKey16);
  near_key16.back() = near_key16.back() == 'x' ? 'y' : 'x';
  const struct {
    std::string_view enc, dec;
  } keys[] = {{kKey13, kKey16}, {kKey16, kKey13}, {kKey16, near_key16}};
  for (const auto& k : keys) {
    for (const std::string& plain : {"a"s, "user@example.com"s, "\0\0"s, Bytes(100)}) {
      // Either empty text or meaningless bytes; the program carries on.
      EXPECT_NE(MdDecode(MdEncode(plain, k.enc), k.dec), plain) << k.enc << " -> " << k.dec;
    }
  }
}

}  // namespace
}  // namespace vireo::service
