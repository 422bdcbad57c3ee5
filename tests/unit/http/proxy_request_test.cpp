// Tests of the HTTP proxy request parser.
#include "http/proxy_request.hpp"


#include <gtest/gtest.h>

#include <string>

namespace vireo::http {
namespace {

struct HeadCase {
  const char* name;
  std::string head;
  bool ok;
  std::string method;
  std::string host;
  std::string url;
};

class ParseRequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseRequestHeadTest, FindsMethodAndDestination) {
  const HeadCase& c = GetParam();
  HTTPRequest req;
  req.HeadBuf = c.head;
  base::Error err = ParseRequestHead(req);
  EXPECT_EQ(!err, c.ok) << err.Text();
  EXPECT_EQ(req.Method, c.method);
  EXPECT_EQ(req.Host, c.host);
  EXPECT_EQ(req.URL, c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestHeadTest,
    ::testing::Values(
        HeadCase{"AbsoluteUrlWinsOverHostHeader", "GET http://192.0.2.1:8080/x HTTP/1.1\r\nHost: other\r\n\r\n",
                 true, "GET", "192.0.2.1:8080", "http://192.0.2.1:8080/x"},
        HeadCase{"OriginFormUsesHostHeaderAnyCase", "GET /x HTTP/1.1\r\nhOsT:  192.0.2.2  \r\n\r\n", true, "GET",
                 "192.0.2.2:80", "http://192.0.2.2/x"},
        HeadCase{"OriginFormWithoutHost", "GET /x HTTP/1.1\r\n\r\n", true, "GET", ":80", ""},
        HeadCase{"ConnectAddsPort", "CONNECT 192.0.2.3 HTTP/1.1\r\n\r\n", true, "CONNECT", "192.0.2.3:443", ""},
        HeadCase{"ConnectBracketedV6", "CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n", true, "CONNECT",
                 "[2001:db8::1]:443", ""},
        HeadCase{"ConnectBareV6Unchanged", "CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n", true, "CONNECT", "2001:db8::1",
                 ""},
        HeadCase{"LowerCaseConnect", "connect 192.0.2.3:443 HTTP/1.1\r\n\r\n", true, "CONNECT", "192.0.2.3:443",
                 ""},
        HeadCase{"SchemeWithoutAuthority", "GET origin:8080 HTTP/1.1\r\n\r\n", true, "GET", ":80", "origin:8080"},
        HeadCase{"ColonInFirstSegmentFails", "GET 192.0.2.3:8080 HTTP/1.1\r\n\r\n", false, "GET", "",
                 "192.0.2.3:8080"},
        HeadCase{"TabSeparatesWords", "GET\thttp://h/x\tHTTP/1.1\r\n\r\n", true, "GET", "h:80", "http://h/x"},
        HeadCase{"V6UrlKeepsBrackets", "GET http://[2001:db8::2]:81/ HTTP/1.1\r\n\r\n", true, "GET",
                 "[2001:db8::2]:81", "http://[2001:db8::2]:81/"},
        HeadCase{"UserInfoNotPartOfHost", "GET http://u:p@h:82/ HTTP/1.1\r\n\r\n", true, "GET", "h:82",
                 "http://u:p@h:82/"},
        HeadCase{"MissingTarget", "GET\r\n\r\n", false, "GET", "", ""}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(ParseRequestHead, NoLineEndQuotesAnExcerpt) {
  HTTPRequest req;
  req.HeadBuf = std::string(60, 'a');
  EXPECT_EQ(ParseRequestHead(req).Text(), "http decoder data line err:" + std::string(50, 'a'));
  req.HeadBuf = std::string(20, 'b');
  EXPECT_EQ(ParseRequestHead(req).Text(), "http decoder data line err:" + std::string(19, 'b'));
  req.HeadBuf.clear();
  EXPECT_EQ(ParseRequestHead(req).Text(), "http decoder data line err:");
}

TEST(GetHeader, FirstMatchWinsAndOnlySpacesTrimmed) {
  HTTPRequest req;
  req.HeadBuf = "GET / HTTP/1.1\r\nX-A: \tone \r\nx-a: two\r\n\r\nbody: three";
  EXPECT_EQ(req.Header("x-a"), "\tone");
  EXPECT_EQ(req.Header("BODY"), "three");  // body bytes are scanned like header lines
  EXPECT_EQ(req.Header("missing"), "");
}

}  // namespace
}  // namespace vireo::http
