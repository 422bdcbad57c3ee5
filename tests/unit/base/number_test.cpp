// Tests of the number reader.
#include "base/number.hpp"


#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vireo::base {
namespace {

using namespace std::string_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseNumber, ReadsSignedDecimalAndNothingElse) {
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"30000", 30000},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      // beyond the range: the nearest bound
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"18446744073709551616", kMax},  // 2^64 must not wrap around
      {"-18446744073709551617", kMin},
      {"99999999999999999999999999999999", kMax},
      {"-99999999999999999999999999999999", kMin},
      {"00000000000000000000000000000000042", 42},
      // anything but sign and digits reads as 0
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1_0", 0},
      {"1,000", 0},
      {"--1", 0},
      {"+-1", 0},
      {"12a", 0},
      {"1\0"s, 0},
      {"\xd9\xa1", 0},  // a non-ASCII digit
      {"99999999999999999999x", 0},  // still checked after the value saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vireo::base
