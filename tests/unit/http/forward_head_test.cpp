// Tests of the forwarded form of request and answer heads.
#include "http/forward_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::http {
namespace {

// What a request head becomes when the port forwards it, with whatever
// followed the head.
std::string ForwardRequest(const std::string& head) {
  // The whole text goes to the parser in one Put, body bytes included, so HeadSize() is the one
  // thing that tells where the head ends.
  RequestParser parser;
  boost::system::error_code ec;
  // The bytes are passed as a view of head. The parser may hand out views into them, as the
  // folded-host test below checks, so head must stay alive until the rewrite is done.
  parser.Put({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << head;
  std::string out;
  // Only the first HeadSize() bytes are rewritten. What follows is appended as it came, so for a
  // POST head followed by "abc" those three bytes must reappear unchanged after the new head.
  WriteRequestHead(std::string_view(head.data(), parser.HeadSize()), parser, out);
  return out + head.substr(parser.HeadSize());
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters and
// digits. The other two are raw wire text, line ends included.
struct RewriteCase {
  const char* name;
  std::string head;
  std::string sent;
};

class ForwardRequestTest : public ::testing::TestWithParam<RewriteCase> {};

// The comparison is byte for byte, so field order, letter case and spaces inside a field all
// count.
TEST_P(ForwardRequestTest, SendsExpectedBytes) { EXPECT_EQ(ForwardRequest(GetParam().head), GetParam().sent); }

// The end of a head from Host to the blank line; a row puts its request line in front. Rows that
// use it expect the credentials field to be gone.
const std::string kHostAuth =
    "Host: 192.0.2.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n\r\n";
// The expected counterpart of kHostAuth for rows whose Host stays as it was. NoPathGetsSlash can't
// use it, because there the target's port 8080 has to show up in Host.
const std::string kHostOnly = "Host: 192.0.2.1\r\nAccept: */*\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardRequestTest,
    ::testing::Values(
        RewriteCase{"GetWithPathQueryAndCredentials", "GET http://192.0.2.1/a/b?c HTTP/1.1\r\n" + kHostAuth,
                    "GET /a/b?c HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"MethodKeepsCaseSchemeAnyCase", "get HTTP://192.0.2.1/x HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n",
                    "get /x HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n"},
        RewriteCase{"NoPathGetsSlash", "GET http://192.0.2.1:8080 HTTP/1.1\r\n" + kHostAuth,
                    "GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nAccept: */*\r\n\r\n"},
        RewriteCase{"QueryWithoutPathKeepsQuestionMark", "GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /?q HTTP/1.1\r\nHost: h\r\n\r\n"},
        RewriteCase{"UserInfoDropped", "GET http://u:p@h/x HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        RewriteCase{"OriginFormKeptCredentialsDropped", "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostAuth,
                    "GET /r?u=http://a/b HTTP/1.1\r\n" + kHostOnly},
        // Every method but CONNECT goes to an origin in origin form.
        RewriteCase{"EveryMethod", "PUT http://192.0.2.1/x HTTP/1.1\r\n" + kHostAuth, "PUT /x HTTP/1.1\r\n" + kHostOnly},
        RewriteCase{"ExtensionMethod", "M-SEARCH http://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
                    "M-SEARCH /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        // The Host sent on is the target's authority (RFC 9112 3.2.2), in place.
        RewriteCase{"HostFromTheTarget", "GET http://a.test/x HTTP/1.1\r\nhost:  b.test \r\nAccept: */*\r\n\r\n",
                    "GET /x HTTP/1.1\r\nhost: a.test\r\nAccept: */*\r\n\r\n"},
        // HTTP/1.0 may leave Host out; the destination still hears one.
        RewriteCase{"Http10WithoutHostGetsTheTargets", "GET http://a.test:8080/x HTTP/1.0\r\nAccept: */*\r\n\r\n",
                    "GET /x HTTP/1.0\r\nHost: a.test:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        RewriteCase{"Http10WithoutHostUserInfoLeftOut",
                    "GET http://u:p@a.test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    "GET / HTTP/1.0\r\nHost: a.test\r\nConnection: keep-alive\r\n\r\n"},
        RewriteCase{"MatchingHostUntouched", "GET http://a.test/x HTTP/1.1\r\nHost:a.test\r\n\r\n",
                    "GET /x HTTP/1.1\r\nHost:a.test\r\n\r\n"},
        // Hop-by-hop fields stay behind (RFC 9110 7.6.1), and so does what
        // Connection names, except the fields that frame the body.
        RewriteCase{"HopByHopFieldsDropped",
                    "GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                    "Proxy-Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nx-end: 2\r\n\r\n",
                    "GET /x HTTP/1.1\r\nHost: h\r\nx-end: 2\r\n\r\n"},
        RewriteCase{"ConnectionCannotDropFraming",
                    "POST /x HTTP/1.1\r\nHost: h\r\nConnection: content-length, host, transfer-encoding\r\n"
                    "Content-Length: 3\r\n\r\nabc",
                    "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
        RewriteCase{"UpgradeWithoutTunnelDropped", "GET /x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n",
                    "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        // A fragment names a part of the answer: it never goes out.
        RewriteCase{"FragmentOfAnAbsoluteTarget", "GET http://h/a?q#frag/x?y HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /a?q HTTP/1.1\r\nHost: h\r\n\r\n"},
        RewriteCase{"FragmentRightAfterTheAuthority", "GET http://h#frag HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        RewriteCase{"FragmentOfAnOriginFormTarget", "GET /a#frag HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
        // RFC 9110 8.6: one Content-Length field with one value goes on.
        RewriteCase{"LengthListBecomesOneValue",
                    "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5,5 , 5\r\nX-A: 1\r\n\r\nhello",
                    "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
        RewriteCase{"RepeatedLengthFieldsBecomeOne",
                    "POST /f HTTP/1.1\r\ncontent-length:5\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
                    "POST /f HTTP/1.1\r\ncontent-length: 5\r\nHost: h\r\n\r\nhello"},
        RewriteCase{"BodyBytesUntouched",
                    "POST http://h/f HTTP/1.1\r\nHost: h\r\nContent-Length: 26\r\n\r\nProxy-Authorization: x\r\n\r\n",
                    "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 26\r\n\r\nProxy-Authorization: x\r\n\r\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(ForwardHead, ProxyConnectionFieldIsWrittenLast) {
  // HTTP/1.0 closes by default, so keep-alive has to be stated again. In the HTTP/1.1 row
  // HopByHopFieldsDropped the same option vanishes.
  EXPECT_EQ(ForwardRequest("GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"),
            "GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  // X-A comes after the Connection field that names it and is still dropped. Upgrade stays because
  // Connection lists it, and the new Connection field keeps that one option.
  EXPECT_EQ(ForwardRequest("GET /x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: upgrade, x-a\r\n"
                           "X-A: 1\r\n\r\n"),
            "GET /x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
  EXPECT_EQ(ForwardRequest("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
            "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
}

// A folded value is joined by Beast outside the head's bytes: the parser
// notes the fold, and keeps no view of the joined value.
TEST(ForwardHead, FoldedHostLeavesNoViewOutsideTheHead) {
  // The third line starts with a space, which makes it a continuation of the Host value.
  const std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\n b.test\r\n\r\n";
  RequestParser parser;
  boost::system::error_code ec;
  parser.Put({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, ec);
  // The checks below need a completed head, so the test stops here if parsing broke off earlier.
  ASSERT_TRUE(parser.is_header_done()) << ec.message();
  EXPECT_TRUE(parser.Folded());
  const std::string_view host = parser.Info().host;
  // An empty view is accepted. Otherwise both its start and its end must lie within head's own
  // bytes.
  EXPECT_TRUE(host.empty() || (host.data() >= head.data() && host.data() + host.size() <= head.data() + head.size()));
}

// A chunked body's trailer fields come after the head: they change nothing the
// head said, nor the head as it goes on.
TEST(ForwardHead, TrailerFieldsAreNotTheHeads) {
  const std::string head = "POST http://a.test/up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sent = head + "0\r\nHost: b.test\r\nX-Sum: 1\r\n\r\n";
  RequestParser parser;
  boost::system::error_code ec;
  for (std::size_t used = 0; used < sent.size() && !parser.is_done();) {
    used += parser.Put({reinterpret_cast<const std::uint8_t*>(sent.data()) + used, sent.size() - used}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(parser.Fields().size(), 2u);
  EXPECT_EQ(parser.Info().hosts, 1);
  std::string out;
  WriteRequestHead(std::string_view(sent).substr(0, parser.HeadSize()), parser, out);
  EXPECT_EQ(out, "POST /up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(ForwardHead, UnchangedHeadIsNotCopied) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ResponseParser parser(false);
  boost::system::error_code ec;
  parser.Put({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, ec);
  std::string out;
  // With a false result nothing is written to out, so the bytes to send are the ones the caller
  // already has.
  EXPECT_FALSE(WriteForwardHead(head, parser.Fields(), HeadEdit{}, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vireo::http
