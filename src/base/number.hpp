// Reading a whole number from text, the one rule used for query parameters,
// ports and counts across the program.
#pragma once

#include <cstdint>
#include <string_view>

namespace vireo::base {

// An optional '+' or '-' followed by one or more decimal digits, and nothing
// else; any other text (empty, spaces, letters, a fraction, a base prefix,
// digit separators) reads as 0. A value beyond the signed 64-bit range reads
// as the nearest bound.
std::int64_t ParseNumber(std::string_view text);

}  // namespace vireo::base
