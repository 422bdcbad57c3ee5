// Tests of the request head rewrite.
#include "port/head_rewrite.hpp"


#include <gtest/gtest.h>

#include <string>

namespace vireo::port {
namespace {

struct RewriteCase {
  // Becomes the test's name through the generator at the end of the table, so it must be unique
  // there and hold letters and digits, with no spaces or dashes.
  const char* name;
  std::string head;
  bool rewritten;
  std::string sent;  // what PrepareForwardHead sends
};

class PrepareForwardHeadTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(PrepareForwardHeadTest, SendsExpectedBytes) {
  const RewriteCase& c = GetParam();
  ForwardHead out = PrepareForwardHead(c.head);
  // The flag speaks of the request line alone: the https row expects false although its
  // credentials are removed, so the bytes need a check of their own.
  EXPECT_EQ(out.rewritten, c.rewritten);
  EXPECT_EQ(out.bytes, c.sent);
}

// The blank line at the end closes the head, so a row adds just a request line in front.
const std::string kHostAuth =
    "Host: 192.0.2.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n\r\n";
const std::string kHostOnly = "Host: 192.0.2.1\r\nAccept: */*\r\n\r\n";

// A Host that differs from the target is replaced with its name's case kept: "host:  b.test "
// becomes "host: a.test". One that matches keeps even its spacing, and a head without Host gains
// none. Continuation lines share the fate of their field; otherwise " b.test" or the folded
// credentials would attach to the field before. Filtering stops at the blank line, so a body that
// looks like Proxy-Authorization passes. Heads may be cut anywhere: an unfinished last line is
// kept, and "GET http:/" is too short to rewrite.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareForwardHeadTest,
    ::testing::Values(
        RewriteCase{"GetWithPathQueryAndCredentials", "GET http://192.0.2.1/a/b?c HTTP/1.1\r\n" + kHostAuth, true,
                    "GET /a/b?c HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"MethodKeepsCaseSchemeAnyCase", "get HTTP://192.0.2.1/x HTTP/1.1\r\n\r\n", true,
                    "get /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"PostAndOptions", "POST http://h:8080/p HTTP/1.1\r\n\r\n", true, "POST /p HTTP/1.1\r\n\r\n"},
        RewriteCase{"Options", "OPTIONS http://h/* HTTP/1.1\r\n\r\n", true, "OPTIONS /* HTTP/1.1\r\n\r\n"},
        RewriteCase{"NoPathGetsSlash", "GET http://192.0.2.1:8080 HTTP/1.1\r\n" + kHostAuth, true,
                    "GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nAccept: */*\r\n\r\n"},
        RewriteCase{"QueryWithoutPathKeepsQuestionMark", "GET http://192.0.2.1?q HTTP/1.1\r\n\r\n", true,
                    "GET /?q HTTP/1.1\r\n\r\n"},
        RewriteCase{"UserInfoDropped", "GET http://u:p@h/x HTTP/1.1\r\n\r\n", true, "GET /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"HttpsNotRewrittenButFiltered", "GET https://192.0.2.1/x HTTP/1.1\r\n" + kHostAuth, false,
                    "GET https://192.0.2.1/x HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"OriginFormNeverRewritten", "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostAuth, false,
                    "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"OriginFormHelp", "GET /help HTTP/1.1\r\n\r\n", false, "GET /help HTTP/1.1\r\n\r\n"},
        // Every method but CONNECT goes to an origin in origin form.
        RewriteCase{"EveryMethod", "PUT http://192.0.2.1/x HTTP/1.1\r\n" + kHostAuth, true,
                    "PUT /x HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"HeadAndUnknownMethods", "HEAD http://h/x HTTP/1.1\r\n\r\n", true, "HEAD /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"ExtensionMethod", "M-SEARCH http://h/x HTTP/1.1\r\n\r\n", true,
                    "M-SEARCH /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"ConnectNeverRewritten", "connect http://h/x HTTP/1.1\r\n\r\n", false,
                    "connect http://h/x HTTP/1.1\r\n\r\n"},
        // The Host sent on is the target's authority (RFC 9112 3.2.2).
        RewriteCase{"HostFromTheTarget", "GET http://a.test/x HTTP/1.1\r\nhost:  b.test \r\nAccept: */*\r\n\r\n",
                    true, "GET /x HTTP/1.1\r\nhost: a.test\r\nAccept: */*\r\n\r\n"},
        RewriteCase{"HostWithPortAndUserInfo", "GET http://u:p@a.test:8080/x HTTP/1.1\nHost: a.test\n\n", true,
                    "GET /x HTTP/1.1\nHost: a.test:8080\n\n"},
        RewriteCase{"MatchingHostUntouched", "GET http://a.test/x HTTP/1.1\r\nHost:a.test\r\n\r\n", true,
                    "GET /x HTTP/1.1\r\nHost:a.test\r\n\r\n"},
        RewriteCase{"FoldedHostReplacedWhole", "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n b.test\r\n\r\n", true,
                    "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n"},
        RewriteCase{"OriginFormHostUntouched", "GET /x HTTP/1.1\r\nHost: b.test\r\n\r\n", false,
                    "GET /x HTTP/1.1\r\nHost: b.test\r\n\r\n"},
        RewriteCase{"ShortHeadUntouched", "GET http:/", false, "GET http:/"},
        RewriteCase{"MethodMustBeAToken", "GE(T http://h/x HTTP/1.1\r\n\r\n", false,
                    "GE(T http://h/x HTTP/1.1\r\n\r\n"},
        RewriteCase{"BodyBytesUntouched",
                    "POST http://h/f HTTP/1.1\r\nContent-Length: 40\r\n\r\nProxy-Authorization: x\r\n\r\nend",
                    true, "POST /f HTTP/1.1\r\nContent-Length: 40\r\n\r\nProxy-Authorization: x\r\n\r\nend"},
        RewriteCase{"PartialLastLineKept", "GET http://h/x HTTP/1.1\r\nHost: h\r\nUser-Agent: cut-he", true,
                    "GET /x HTTP/1.1\r\nHost: h\r\nUser-Agent: cut-he"},
        RewriteCase{"LowerCaseNameWithSpaceBeforeColonDropped",
                    "GET http://h/x HTTP/1.1\r\n proxy-authorization : Basic x\r\n\r\n", true,
                    "GET /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"TabBeforeColonIsAnotherName", "GET http://h/x HTTP/1.1\r\nProxy-Authorization\t: x\r\n\r\n",
                    true, "GET /x HTTP/1.1\r\nProxy-Authorization\t: x\r\n\r\n"},
        RewriteCase{"RequestLineWithoutLineEnd", "GET http://h/xyz HTTP/1.1", true, "GET /xyz HTTP/1.1"},
        RewriteCase{"FoldedCredentialsDroppedWithTheirField",
                    "GET http://h/x HTTP/1.1\r\nProxy-Authorization: Basic\r\n dXNlcjpwYXNz\r\nHost: h\r\n\r\n",
                    true, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        RewriteCase{"FoldedOtherFieldKept", "GET /x HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", false,
                    "GET /x HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n"},
        RewriteCase{"BareLineFeedsHandled", "GET http://h/x HTTP/1.1\nProxy-Authorization: x\nHost: h\n\n", true,
                    "GET /x HTTP/1.1\nHost: h\n\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });


}  // namespace
}  // namespace vireo::port
