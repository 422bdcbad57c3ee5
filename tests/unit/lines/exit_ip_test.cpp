#include "lines/exit_ip.hpp"

#include <gtest/gtest.h>

namespace vireo::lines {
namespace {

TEST(ExitIp, FromTheJsonIpMemberElseTheFirstLiteral) {
  const struct {
    std::string body;
    std::optional<std::string> ip;
  } cases[] = {
      {R"({"ip":"203.0.113.7","country":"US"})", "203.0.113.7"},
      {R"({"origin":"198.51.100.1","ip":"2001:0db8:0:0::1"})", "2001:db8::1"},  // the member, canonical
      {R"({"ip":"not an address","note":"seen from 198.51.100.2"})", "198.51.100.2"},
      {R"({"ip":42})", std::nullopt},
      {"203.0.113.9\n", "203.0.113.9"},
      {"<html><body>Your IP: 198.51.100.23.</body></html>", "198.51.100.23"},
      {"Current IP Address: 2001:db8:85a3::8a2e:370:7334, port 443", "2001:db8:85a3::8a2e:370:7334"},
      {"build 1.2.3 at 12:30:45, then 10.1.2.3", "10.1.2.3"},
      {"ab1.2.3.4 x1.2.3.4 then 5.6.7.8", "5.6.7.8"},
      {"999.1.1.1 is no address", std::nullopt},
      {"", std::nullopt},
      {"no address here: cafe deadbeef.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitIpOf(c.body), c.ip) << c.body;
  // A long run of address characters is passed over quickly, as prose.
  EXPECT_EQ(ExitIpOf(std::string(65536, '1') + " " + std::string(30000, '.') + " 1.1.1.1"), "1.1.1.1");
}

}  // namespace
}  // namespace vireo::lines
