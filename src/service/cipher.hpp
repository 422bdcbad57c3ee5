// The credential cipher shared with the service, and its strict Base64.
//
// An encoded text is Base64( X1 | X2 | X3 ) where, for plain bytes P, shared
// key k and the encoder's time text T and nonce text R (13 characters each):
//   X1 = Base64(P) XOR Md5(T | R | k)
//   X2 = T XOR R
//   X3 = R XOR k
// T and R travel inside the message, so the decoder needs only k.
//
// Every text here is a byte sequence that may hold zero bytes; nothing is
// ever read as a zero-terminated string. All functions are pure and safe to
// call from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::service {

// Hides `str` under `key` with the build-time T and R. `key` must not be empty.
std::string MdEncode(std::string_view str, std::string_view key);

// Opens a text made by an encoder with any 13-character T and R under `key`.
// Spaces are read as '+' (a form decoder may have turned them). Returns empty
// text when `str` is no valid encoding; a wrong key may also give meaningless
// bytes instead.
std::string MdDecode(std::string_view str, std::string_view key);

// `str` XOR `key` repeated: as long as `str`; byte i is str[i] ^ key[i % key.size()].
// An empty key leaves `str` unchanged.
std::string MdXor(std::string_view str, std::string_view key);

// Standard-alphabet Base64 with '=' padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// Strict standard-alphabet Base64 decoding. CR and LF are skipped anywhere;
// decoding fails on any other character outside the alphabet, on a length
// (line breaks not counted) that is not a multiple of 4, and on '=' anywhere
// but the one or two padding characters that end the text. Unused low bits of
// the last character are ignored, not checked.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vireo::service
