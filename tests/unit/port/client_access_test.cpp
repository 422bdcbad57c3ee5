// Tests of who may use the ports: address rules and port credentials.
#include "port/client_access.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace vireo::port {
namespace {

namespace ip = boost::asio::ip;

// Parses rules that a test expects to be valid. ASSERT macros cannot be used in a function that
// returns a value, so a failed parse is recorded and loopback rules are returned, which lets the
// test go on without reading an empty optional.
AddressRules Rules(std::string_view text) {
  std::string error;
  std::optional<AddressRules> rules = AddressRules::Parse(text, error);
  EXPECT_TRUE(rules) << text << ": " << error;
  return rules.value_or(AddressRules::DefaultFor(ip::make_address("127.0.0.1")));
}

TEST(AddressRules, MatchPrefixesOfBothFamilies) {
  struct Case {
    std::string_view rules;
    std::string_view client;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},             // host bits past the prefix do not count
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.6", false},
      {"192.168.1.7", "192.168.1.7", true},          // an address alone is a /32
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},            // every IPv4 address...
      {"0.0.0.0/0", "2001:db8::1", false},           // ...and no IPv6 one
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},       // IPv4 through a dual-stack listener
      {"::ffff:10.0.0.0/104", "10.1.1.1", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},                   // in its mapped form
      {"any", "2001:db8::1", true},
      {"any", "203.0.113.9", true},
      {" 10.0.0.0/8 , 2001:db8::/32 ", "2001:db8:1::5", true},
      {"10.0.0.0/8,2001:db8::/32", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rules(c.rules).Allows(ip::make_address(c.client)), c.allowed) << c.rules << " / " << c.client;
  }
}

TEST(AddressRules, MalformedRulesTellWhy) {
  struct Case {
    std::string_view rules;
    std::string_view why;
  };
  // The message quotes the one entry at fault, not the whole list, and the allowed length follows
  // the family of its address. An empty entry between commas is an error, and "any" is accepted
  // only when it stands alone.
  const Case cases[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\" has no prefix length of 0 to 32"},
      {"2001:db8::/129", "\"2001:db8::/129\" has no prefix length of 0 to 128"},
      {"10.0.0.0/", "\"10.0.0.0/\" has no prefix length of 0 to 32"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\" has no prefix length of 0 to 32"},
      {"10.0.0/8", "\"10.0.0/8\" is no IPv4 or IPv6 address or CIDR"},
      {"lan", "\"lan\" is no IPv4 or IPv6 address or CIDR"},
      {"10.0.0.0/8,,192.168.0.0/16", "\"\" is no IPv4 or IPv6 address or CIDR"},
      {"", "\"\" is no IPv4 or IPv6 address or CIDR"},
      {"any,10.0.0.0/8", "\"any\" is no IPv4 or IPv6 address or CIDR"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(AddressRules::Parse(c.rules, error)) << c.rules;
    EXPECT_EQ(error, c.why) << c.rules;
  }
}

TEST(AddressRules, DefaultsFollowTheListenAddress) {
  // A loopback listener in one family gets the loopback ranges of both, so listening on ::1 still
  // admits 127.0.0.3.
  const AddressRules loopback = AddressRules::DefaultFor(ip::make_address("::1"));
  EXPECT_EQ(loopback.Describe(), "127.0.0.0/8, ::1/128");
  EXPECT_TRUE(loopback.Allows(ip::make_address("127.0.0.3")));
  EXPECT_FALSE(loopback.Allows(ip::make_address("192.168.1.2")));

  const AddressRules shared = AddressRules::DefaultFor(ip::make_address("0.0.0.0"));
  for (std::string_view inside : {"127.0.0.1", "::1", "10.2.3.4", "172.20.0.1", "192.168.0.9", "100.127.255.1",
                                  "169.254.1.1", "fd00::5", "fe80::9", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(shared.Allows(ip::make_address(inside))) << inside;
  }
  for (std::string_view outside : {"8.8.8.8", "100.128.0.1", "172.32.0.1", "2001:db8::1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(shared.Allows(ip::make_address(outside))) << outside;
  }
}

TEST(AddressRules, SocketAddressesOfBothFamilies) {
  // This type is large and aligned enough for either family, so the same storage can be viewed as
  // both address structures.
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "192.168.7.1", &v4.sin_addr), 1);
  // Plain and mapped IPv4 must give equal results, or one client would match different rules
  // depending on the listener's family.
  EXPECT_EQ(Mapped(storage, sizeof(sockaddr_in)), Mapped(ip::make_address("192.168.7.1")));
  EXPECT_EQ(Mapped(storage, sizeof(sockaddr_in)), Mapped(ip::make_address("::ffff:192.168.7.1")));

  // Clearing the storage keeps bytes of the IPv4 address out of the next case.
  storage = {};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr), 1);
  EXPECT_EQ(Mapped(storage, sizeof(sockaddr_in6)), Mapped(ip::make_address("2001:db8::7")));

  storage = {};
  // A family other than IPv4 and IPv6 yields no address, whatever the length.
  storage.ss_family = AF_UNIX;
  EXPECT_FALSE(Mapped(storage, sizeof storage));
}

TEST(PortCredentials, BasicProxyAuthorization) {
  // The third field is the exact text expected after the scheme. The cases that drop its last
  // character or add one show that the whole value must match, not a prefix.
  PortCredentials credentials{"alice", "s3cret:x", "YWyvU6D8uiSazaY9Jvd="};
  struct Case {
    std::string_view value;
    bool matches;
  };
  const Case cases[] = {
      {"Basic YWyvU6D8uiSazaY9Jvd=", true},
      {"basic   YWyvU6D8uiSazaY9Jvd=  ", true},  // the scheme's case and spacing do not matter
      {"Basic YWxpY2U6czNjcmV0Ong", false},
      {"Basic YWyvU6D8uiSazaY9Jvd=x", false},
      {"Bearer YWyvU6D8uiSazaY9Jvd=", false},
      {"YWyvU6D8uiSazaY9Jvd=", false},
      {"Basic ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyAuthorizationMatches(c.value, credentials), c.matches) << c.value;

  // Two empty secrets count as equal, so a caller for whom an empty secret means "none set" must
  // check that before comparing.
  EXPECT_TRUE(SameSecret("", ""));
  EXPECT_TRUE(SameSecret("pw", "pw"));
  EXPECT_FALSE(SameSecret("pw", "pw "));
  EXPECT_FALSE(SameSecret("pw", "pW"));
  EXPECT_FALSE(SameSecret("", "x"));
}

}  // namespace
}  // namespace vireo::port
