// Tests of addresses in text form: host:port, IPs, the addresses of a dial failure.
#include "upstream/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::upstream {
namespace {

TEST(SocksText, AddrString) {
  const struct {
    std::string host;  // parsed as an IP when it is one
    int port;
    std::string want;
  } cases[] = {
      {"192.0.2.7", 443, "192.0.2.7:443"},
      {"::ffff:192.0.2.7", 443, "192.0.2.7:443"},  // IPv4-mapped prints as IPv4
      {"2001:db8::1", 80, "[2001:db8::1]:80"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", 1, "[2001:db8::1:0:0:1]:1"},  // first longest run
      {"0:0:1:0:0:0:0:1", 1, "[0:0:1::1]:1"},
      {"2001:db8:0:1:1:1:1:1", 1, "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"::", 0, "[::]:0"},
      {"::1", 65535, "[::1]:65535"},
      {"1::", 5, "[1::]:5"},
      {"::1.2.3.4", 7, "[::102:304]:7"},  // not mapped: plain hex groups
      {"example.com", 80, "example.com:80"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},  // a zone makes it a name
      {"", 4660, ":4660"},
  };
  for (const auto& c : cases) {
    Addr a;
    if (auto ip = ParseIP(c.host)) {
      a.IP = *ip;
    } else {
      a.Name = c.host;
    }
    a.Port = c.port;
    EXPECT_EQ(a.String(), c.want) << c.host;
  }
}

TEST(SocksText, SplitHostPort) {
  const struct {
    std::string address;
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"example.com:80", "example.com", 80, ""},
      {"[2001:db8::1]:443", "2001:db8::1", 443, ""},
      {":1", "", 1, ""},
      {"h:65535", "h", 65535, ""},
      {"h:+8", "h", 8, ""},
      {"h:0", "", 0, "port number out of range 0"},
      {"h:65536", "", 0, "port number out of range 65536"},
      {"h:-1", "", 0, "port number out of range -1"},
      {"h:00000", "", 0, "port number out of range 00000"},
      {"h:http", "", 0, "parsing port \"http\": invalid syntax"},
      {"h:", "", 0, "parsing port \"\": invalid syntax"},
      {"h:99999999999999999999", "", 0, "parsing port \"99999999999999999999\": value out of range"},
      {"h", "", 0, "address h: missing port in address"},
      {"a:b:80", "", 0, "address a:b:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", 0, "address [::1]x:80: missing port in address"},
      {"[a]:b:80", "", 0, "address [a]:b:80: too many colons in address"},
      {"a[b:80", "", 0, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", 0, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = ParseHostPort(c.address);
    EXPECT_EQ(r.err.Text(), c.err) << c.address;
    EXPECT_EQ(bool(r.err), !c.err.empty()) << c.address;
    if (!r.err) {
      EXPECT_EQ(r.host, c.host) << c.address;
      EXPECT_EQ(r.port, c.port) << c.address;
    }
  }
}

}  // namespace
}  // namespace vireo::upstream
