// Tests of where a plain-HTTP proxy request goes.
#include "http/proxy_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::http {
namespace {

// A row with ok false expects an empty destination, so a failure must not leave a partly built one
// behind.
struct DestinationCase {
  const char* name;
  bool connect;
  std::string target;
  std::string host;  // the Host field's value
  bool ok;
  std::string destination;
};

class ResolveDestinationTest : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ResolveDestinationTest, FindsHostAndPort) {
  const DestinationCase& c = GetParam();
  std::string destination;
  // The error converts to true on failure, hence the negation in the comparison with ok.
  const base::Error err = ResolveDestination(c.connect, c.target, c.host, destination);
  EXPECT_EQ(!err, c.ok) << err.Text();
  EXPECT_EQ(destination, c.destination);
}

// A missing port becomes 80 for plain requests and 443 for CONNECT. Naming no host is not an error
// and yields ":80". A bare IPv6 address gets no port, since one more colon group could not be told
// from the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveDestinationTest,
    ::testing::Values(
        DestinationCase{"AbsoluteTargetWinsOverHost", false, "http://192.0.2.1:8080/x", "other", true,
                        "192.0.2.1:8080"},
        DestinationCase{"OriginFormUsesHost", false, "/x", "192.0.2.2", true, "192.0.2.2:80"},
        DestinationCase{"OriginFormWithoutHostNamesNone", false, "/x", "", true, ":80"},
        DestinationCase{"AsteriskNamesNone", false, "*", "h", true, ":80"},
        DestinationCase{"ConnectAddsPort", true, "192.0.2.3", "", true, "192.0.2.3:443"},
        DestinationCase{"ConnectBracketedV6", true, "[2001:db8::1]", "", true, "[2001:db8::1]:443"},
        DestinationCase{"ConnectBareV6Unchanged", true, "2001:db8::1", "", true, "2001:db8::1"},
        DestinationCase{"V6TargetKeepsBrackets", false, "http://[2001:db8::2]:81/", "", true, "[2001:db8::2]:81"},
        DestinationCase{"UserInfoNotPartOfHost", false, "http://u:p@h:82/", "", true, "h:82"},
        DestinationCase{"NamePercentDecoded", false, "http://a%2Eb/", "", true, "a.b:80"},
        DestinationCase{"BadAuthorityFails", false, "http://a b/", "", false, ""},
        DestinationCase{"BadHostFails", false, "/x", "a b", false, ""}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return std::string(info.param.name); });

TEST(RequestLineFault, QuotesTheStartOfAHeadWithoutLineEnd) {
  // The quote is cut at 50 characters: 60 go in, 50 come out.
  EXPECT_EQ(RequestLineFault(std::string(60, 'a')), "http decoder data line err:" + std::string(50, 'a'));
  // Below that cap the last byte is left out, so 20 characters give 19. The empty head on the next
  // line must not turn that subtraction into a huge length.
  EXPECT_EQ(RequestLineFault(std::string(20, 'b')), "http decoder data line err:" + std::string(19, 'b'));
  EXPECT_EQ(RequestLineFault(""), "http decoder data line err:");
  // Once a line end is present the line itself is judged, and a well-formed one gives an empty
  // text.
  EXPECT_EQ(RequestLineFault("GET\r\n\r\n"), "malformed request line: method or target missing");
  EXPECT_EQ(RequestLineFault("GET / HTTP/1.1\r\n"), "");
}

}  // namespace
}  // namespace vireo::http
