// Tests of the first-bytes tests that tell HTTP from SOCKS5.
#include "port/first_bytes.hpp"


#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vireo::port {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(IsHTTPTest, MatchesMethodNamesInUpperOrLowerCase) {
  struct Case {
    std::string head;
    bool want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", true},  {"get / HTTP/1.1", true}, {"Get / HTTP/1.1", false},
      {"GE", false},             {"PATCHED", true},        {"", false},
      {"\x05\x01\x00", false},   {"CONNECT", true},        {"connect x:443", true},
      {"options *", true},       {"TRACE", true},          {"PUT", true},
      {"DELETE /a", true},       {"HEAD", true},           {"post", true},
      {"gEt", false},            {" GET", false},          {"PRI * HTTP/2.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHTTP(c.head), c.want) << '"' << c.head << '"';
}

TEST(IsSocks5Test, AcceptsTheStartOfAGreetingAndARequestBehindIt) {
  std::vector<std::uint8_t> max254 = {5, 254};
  max254.resize(256, 0);
  std::vector<std::uint8_t> all255 = {5, 255};
  all255.resize(257, 255);
  struct Case {
    std::vector<std::uint8_t> head;
    bool want;
  };
  const Case cases[] = {
      {Bytes({5, 1, 0}), true},        {Bytes({5, 2, 0, 2}), true},    {max254, true},
      {Bytes({5}), true},              {Bytes({5, 2, 0}), true},       {Bytes({5, 1, 0, 5}), true},
      {Bytes({5, 1, 0, 5, 1, 0, 1}), true},
      {Bytes({}), false},              {Bytes({5, 1, 0, 1}), false},   {Bytes({5, 1, 0, 'G'}), false},
      {Bytes({5, 0}), false},          {Bytes({5, 0, 0}), false},      {all255, false},
      {Bytes({4, 1, 0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSocks5(c.head), c.want) << "size " << c.head.size();
  }
}

}  // namespace
}  // namespace vireo::port
