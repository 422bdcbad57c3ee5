// Tests of the request head rewrite.
#include "port/head_rewrite.hpp"


#include <gtest/gtest.h>

#include <string>

namespace vireo::port {
namespace {

struct RewriteCase {
  const char* name;
  std::string head;
  bool rewritten;
  std::string sent;  // what PrepareForwardHead sends
};

class PrepareForwardHeadTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(PrepareForwardHeadTest, SendsExpectedBytes) {
  const RewriteCase& c = GetParam();
  ForwardHead out = PrepareForwardHead(c.head);
  EXPECT_EQ(out.rewritten, c.rewritten);
  EXPECT_EQ(out.bytes, c.sent);
}

const std::string kHostAuth =
    "Host: 192.0.2.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n\r\n";
const std::string kHostOnly = "Host: 192.0.2.1\r\nAccept: */*\r\n\r\n";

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
                    "GET / HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"QueryWithoutPathKeepsQuestionMark", "GET http://192.0.2.1?q HTTP/1.1\r\n\r\n", true,
                    "GET /?q HTTP/1.1\r\n\r\n"},
        RewriteCase{"UserInfoDropped", "GET http://u:p@h/x HTTP/1.1\r\n\r\n", true, "GET /x HTTP/1.1\r\n\r\n"},
        RewriteCase{"HttpsNotRewrittenButFiltered", "GET https://192.0.2.1/x HTTP/1.1\r\n" + kHostAuth, false,
                    "GET https://192.0.2.1/x HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"OriginFormNeverRewritten", "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostAuth, false,
                    "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"OriginFormHelp", "GET /help HTTP/1.1\r\n\r\n", false, "GET /help HTTP/1.1\r\n\r\n"},
        RewriteCase{"PutKeepsRequestLineLosesCredentials", "PUT http://192.0.2.1/x HTTP/1.1\r\n" + kHostAuth,
                    false, "PUT http://192.0.2.1/x HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"ShortHeadUntouched", "GET http:/", false, "GET http:/"},
        RewriteCase{"MethodNeedsSpace", "GETX http://h/x HTTP/1.1\r\n\r\n", false,
                    "GETX http://h/x HTTP/1.1\r\n\r\n"},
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

TEST(SetHttpRewriters, EachMatchesOnlyItsMethod) {
  const std::string post = "POST http://h/x HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(RewriteGet(post).rewritten);
  EXPECT_TRUE(RewritePost(post).rewritten);
  EXPECT_FALSE(RewriteOptions(post).rewritten);
  EXPECT_EQ(RewritePost(post).head, "POST /x HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace vireo::port
