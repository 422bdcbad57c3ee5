// Text helpers over UTF-8 bytes that may not be well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::base {

// One code point from the front of `text` (which must not be empty):
// (code point, bytes used), or, when the front is no well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included),
// (nullopt, length of its maximal ill-formed subpart): a byte that cannot
// start a sequence, or a lead with the continuation bytes that fit it, cut
// short by a byte that does not fit or by the end.
std::pair<std::optional<char32_t>, std::size_t> DecodeUtf8(std::string_view text);

// Whether a and b are the same bytes but for the case of ASCII letters. Reads
// nothing beyond either view (Boost.Beast 1.81's iequals reads one byte past
// both when the last letters differ in case only).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// "host:port", with an IPv6 literal host (one that holds a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::int64_t port);

// `host` as it stands before ":port": an IPv6 literal in brackets, anything
// else (a name, an IPv4 address, a literal already bracketed) as it is.
std::string BracketedHost(std::string_view host);

// `text` without the spaces and tabs at either end.
std::string_view TrimSpaces(std::string_view text);

// `text` with U+FFFD in place of each maximal subpart of an ill-formed UTF-8
// sequence (Unicode's "substitution of maximal subparts"); well-formed text,
// with its own U+FFFD, passes unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t cp);

// Each character mapped to its Unicode upper case (one-to-one mappings, from
// the C library's UTF-8 locale; ASCII only without it); bytes that are not
// well-formed UTF-8 are kept as they are.
std::string UnicodeUpper(std::string_view text);

}  // namespace vireo::base
