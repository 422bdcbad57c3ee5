// Tests of the local SOCKS5 request parser and replies.
#include "port/socks5_request.hpp"

#include "upstream/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::port {
namespace {

// Checks how raw SOCKS5 request bytes become a "host:port" text or an error text, how many bytes a
// request needs, and how a reply is encoded from a status and an address. Byte lists written as
// ints are turned into strings, so that inputs and expected replies can hold zero and high bytes.
// The parser is driven by a table of cases, while the length, address text and reply checks call
// their functions directly.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

struct RequestCase {
  const char* name;
  std::string received;
  std::string error;  // empty: parses
  std::string dstAddr;
};

class ParseRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequestTest, GivesDestinationOrRefusal) {
  const RequestCase& c = GetParam();
  auto [req, err] = ParseRequest(c.received);
  // A successful parse must give an empty error text, so this line checks both outcomes; the
  // destination is compared only on success.
  EXPECT_EQ(err.Text(), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(req.dstAddr, c.dstAddr);
    EXPECT_EQ(req.bytes, c.received);
  }
}

// The port is read from the last two bytes received, high byte first: 0x1f, 0x90 gives 8080. With
// "GET" after the request, "ET" (0x45, 0x54) becomes port 17748 and the bytes before it join the
// name. That expected text holds a zero byte, hence its explicit length of 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestTest,
    ::testing::Values(
        RequestCase{"IPv4", Bytes({5, 1, 0, 1, 192, 0, 2, 10, 0, 80}), "", "192.0.2.10:80"},
        RequestCase{"IPv6", Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), "",
                    "[2001:db8::1]:443"},
        RequestCase{"IPv4MappedIsDotted",
                    Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7, 0, 80}), "",
                    "192.0.2.7:80"},
        RequestCase{"Name", Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0x1f, 0x90}), "", "example.com:8080"},
        RequestCase{"NameLengthByteIgnored", Bytes({5, 1, 0, 3, 99}) + "ab" + Bytes({0, 81}), "", "ab:81"},
        RequestCase{"TrailingDataJoinsName", Bytes({5, 1, 0, 3, 1}) + "a" + Bytes({0, 80}) + "GET", "",
                    std::string("a\0PG:17748", 10)},
        RequestCase{"PartialIPv4ReadsZeros", Bytes({5, 1, 0, 1}), "", "0.0.0.0:1"},
        RequestCase{"UnknownAddressTypeEmptyHost", Bytes({5, 1, 0, 9, 1, 2, 0, 80}), "", ":80"},
        RequestCase{"BadVersion", Bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "sosck version supported", ""},
        RequestCase{"OneByteTooShort", Bytes({5}), "request too short", ""},
        RequestCase{"NameTooShort", Bytes({5, 1, 0, 3, 0, 80}), "request too short", ""},
        RequestCase{"TooLong", Bytes({5, 1, 0, 3, 200}) + std::string(1100, 'x'), "request too long", ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The length a request needs grows with what its bytes tell, and a request
// is complete exactly when that many bytes are there.
TEST(MeasureRequestTest, TellsTheLengthFromTheFieldsReceived) {
  struct Case {
    std::string received;
    std::size_t bytes;
    std::string error;
  };
  const std::string name = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0x1f, 0x90});
  // Four bytes reach the address type. IPv4 then needs 4+4+2=10 and IPv6 4+16+2=22. A name needs 5
  // until its length byte is there, then 5+length+2, so 11 gives 18 and 255 gives 262. A refused
  // request reports 0 bytes.
  const Case cases[] = {
      {"", 4, ""},
      {Bytes({5, 1, 0}), 4, ""},
      {Bytes({5, 1, 0, 1}), 10, ""},
      {Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}) + "payload", 10, ""},
      {Bytes({5, 1, 0, 4}), 22, ""},
      {Bytes({5, 1, 0, 3}), 5, ""},
      {name.substr(0, 5), 18, ""},
      {name + "GET / HTTP/1.1", 18, ""},
      {Bytes({5, 1, 0, 3, 0}), 7, ""},
      {Bytes({5, 1, 0, 3, 255}), 262, ""},
      {Bytes({4}), 0, "sosck version supported"},
      {Bytes({5, 1, 0, 9}), 0, "address type not supported"},
  };
  for (const auto& c : cases) {
    const RequestSize size = MeasureRequest(c.received);
    EXPECT_EQ(size.bytes, c.bytes) << c.received.size() << " bytes received";
    EXPECT_EQ(size.err.Text(), c.error) << c.received.size() << " bytes received";
  }
  auto [req, err] = ParseRequest(std::string_view(name));
  EXPECT_FALSE(err);
  EXPECT_EQ(req.dstAddr, "example.com:8080");
}

// In the second address the run of two zero groups stays written out and the run of three becomes
// "::".
TEST(IPv6Text, CompressesLongestZeroRunOnly) {
  auto v6 = [](std::array<unsigned char, 16> b) { return upstream::IPString(boost::asio::ip::address_v6(b)); };
  EXPECT_EQ(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1");
  EXPECT_EQ(v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0:0:1::1");
  EXPECT_EQ(v6({}), "::");
}

// An IPv4-mapped address is sent as type 1 with four bytes, and port 443 as 1, 0xbb.
TEST(NewReply, EncodesAddressTypeAndPort) {
  EXPECT_EQ(NewReply(0, "0.0.0.0:0"), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NewReply(9, "0.0.0.0:0"), Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NewReply(0, "[::ffff:192.0.2.1]:443"), Bytes({5, 0, 0, 1, 192, 0, 2, 1, 1, 0xbb}));
  EXPECT_EQ(NewReply(0, "[2001:db8::1]:80"),
            Bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
}

}  // namespace
}  // namespace vireo::port
