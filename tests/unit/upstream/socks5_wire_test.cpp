// Tests of the SOCKS5 wire format's texts.
#include "upstream/socks5_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vireo::upstream::socks5 {
namespace {

TEST(SocksText, ReplyCodes) {
  const std::vector<std::pair<int, std::string>> replies = {
      {0, "succeeded"},
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown code: 9"},
      {255, "unknown code: 255"},
  };
  for (const auto& [code, text] : replies) EXPECT_EQ(ReplyText(code), text) << code;
}

}  // namespace
}  // namespace vireo::upstream::socks5
