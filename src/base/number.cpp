// Reading a whole number from text.
#include "base/number.hpp"


#include <limits>

namespace vireo::base {

std::int64_t ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;

  // The magnitude saturates at 2^63, which already lies beyond either bound
  // once the sign is applied (or is the lower bound itself); the remaining
  // characters must still all be digits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }

  if (negative) {
    if (magnitude >= kCap) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kCap) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace vireo::base
