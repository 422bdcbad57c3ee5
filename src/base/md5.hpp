// The MD5 digest as hex text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::base {

// The MD5 digest of `str` as 32 hex digits, high half of each byte first;
// lower case when `tp` is 0, upper case otherwise.
std::string Md5(std::string_view str, std::uint8_t tp = 0);

}  // namespace vireo::base
