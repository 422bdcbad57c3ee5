// Tests of the rules a request head meets at a proxy port before anything is dialled.
#include "http/request_policy.hpp"

#include "upstream/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::http {
namespace {

constexpr std::int64_t kPort = 8080;

std::pair<std::string_view, std::string_view> Split(std::string_view address) {
  const upstream::HostPort split = upstream::SplitHostPort(address);
  return {split.host, split.port};
}

struct PolicyCase {
  const char* name;
  std::string head;   // the whole head, blank line included
  std::string after;  // bytes that came after it
  bool admitted;
  RequestFault fault;
  std::string destination;  // when the rules up to the destination hold
  bool resendable;
};

class RequestPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RequestPolicyTest, JudgesTheHead) {
  const PolicyCase& c = GetParam();
  RequestParser parser;
  boost::system::error_code ec;
  const std::size_t used =
      parser.Put({reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size()}, ec);
  ASSERT_TRUE(!ec && parser.is_header_done() && used == c.head.size()) << ec.message();

  const RequestVerdict verdict = JudgeRequest(parser, c.after, {kPort, c.admitted, &Split});
  EXPECT_EQ(static_cast<int>(verdict.fault), static_cast<int>(c.fault));
  if (!c.destination.empty()) EXPECT_EQ(verdict.destination, c.destination);
  EXPECT_EQ(verdict.resendable, c.resendable);
  EXPECT_EQ(verdict.connect, c.head.starts_with("CONNECT") || c.head.starts_with("connect"));
  const bool errorTold = c.fault == RequestFault::kFraming || c.fault == RequestFault::kDestination;
  EXPECT_EQ(static_cast<bool>(verdict.error), errorTold) << verdict.error.Text();
}

const std::string kGet = "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPolicyTest,
    ::testing::Values(
        PolicyCase{"SafeBodilessIsResendable", kGet + "\r\n", "", true, RequestFault::kNone, "a.example:80", true},
        PolicyCase{"MethodIsCaseSensitive", "get http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true,
                   RequestFault::kNone, "a:80", false},
        PolicyCase{"UnsafeMethodIsNot", "DELETE http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true,
                   RequestFault::kNone, "a:80", false},
        PolicyCase{"BodyIsNot", kGet + "Content-Length: 3\r\n\r\n", "", true, RequestFault::kNone, "a.example:80",
                   false},
        PolicyCase{"EmptyBodyCountsAsNone", "OPTIONS http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "",
                   true, RequestFault::kNone, "a:80", true},
        PolicyCase{"UntrustedFraming", kGet + "Transfer-Encoding: gzip\r\n\r\n", "", true, RequestFault::kFraming,
                   "", false},
        PolicyCase{"FramingBeforeCredentials", kGet + "Transfer-Encoding: gzip\r\n\r\n", "", false,
                   RequestFault::kFraming, "", false},
        PolicyCase{"CredentialsBeforeTheOtherRules", kGet + "Host: b\r\n\r\n", "", false, RequestFault::kCredentials,
                   "", false},
        PolicyCase{"Folded", kGet + "X-A: one\r\n two\r\n\r\n", "", true, RequestFault::kFolded, "", false},
        PolicyCase{"TwoHosts", kGet + "Host: b\r\n\r\n", "", true, RequestFault::kHosts, "", false},
        PolicyCase{"NoHostInHttp11", "GET http://a/ HTTP/1.1\r\n\r\n", "", true, RequestFault::kNoHost, "", false},
        PolicyCase{"NoHostInHttp10", "GET http://a/ HTTP/1.0\r\n\r\n", "", true, RequestFault::kNone, "a:80", true},
        PolicyCase{"ConnectNeedsNoHost", "CONNECT a:443 HTTP/1.1\r\n\r\n", "", true, RequestFault::kNone, "a:443",
                   false},
        PolicyCase{"ConnectSkipsThePlainRules", "connect 127.0.0.1:8080 HTTP/1.1\r\nOrigin: x\r\n\r\n", "", true,
                   RequestFault::kNone, "127.0.0.1:8080", false},
        PolicyCase{"BadAuthority", "GET http://[::1/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true,
                   RequestFault::kDestination, "", false},
        PolicyCase{"FirstChunkTooLarge", kGet + "Transfer-Encoding: chunked\r\n\r\n", "1FFFFFFFFFFFFFFFF\r\n", true,
                   RequestFault::kChunkTooLarge, "", false},
        PolicyCase{"FirstChunkFits", kGet + "Transfer-Encoding: chunked\r\n\r\n", "FFFFFFFFFFFFFFFF\r\n", true,
                   RequestFault::kNone, "a.example:80", false},
        PolicyCase{"WebPageOriginForm", "GET / HTTP/1.1\r\nHost: a\r\nSec-Fetch-Mode: cors\r\n\r\n", "", true,
                   RequestFault::kWebPage, "", false},
        PolicyCase{"WebPageThroughTheProxy", kGet + "Origin: http://b\r\n\r\n", "", true, RequestFault::kNone,
                   "a.example:80", true},
        PolicyCase{"SchemeNotHttp", "GET https://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true, RequestFault::kScheme,
                   "", false},
        PolicyCase{"SchemeInAnyCase", "GET HTTP://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true, RequestFault::kNone,
                   "a:80", true},
        PolicyCase{"AsteriskNamesNoHost", "OPTIONS * HTTP/1.1\r\nHost: \r\n\r\n", "", true,
                   RequestFault::kNoDestination, "", false},
        PolicyCase{"NameTheDiallerCannotSplit", "GET http://%5Ba/ HTTP/1.1\r\nHost: a\r\n\r\n", "", true,
                   RequestFault::kNoDestination, "", false},
        PolicyCase{"ReboundToThisPort", "GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", "", true,
                   RequestFault::kRebound, "", false},
        PolicyCase{"AbsoluteTargetOnThisPortNumber", "GET http://b:8080/ HTTP/1.1\r\nHost: b:8080\r\n\r\n", "", true,
                   RequestFault::kNone, "b:8080", true}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(RequestPolicy, AnswerIsFramedAgainstTheRequest) {
  const auto judge = [](std::string head) {
    RequestParser parser;
    boost::system::error_code ec;
    parser.Put({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, ec);
    return JudgeRequest(parser, "", {kPort, true, &Split}).answered;
  };
  const AnsweredRequest head = judge("HEAD http://a/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(head.head);
  EXPECT_TRUE(head.clientKeepsAlive);
  EXPECT_EQ(head.version, 10);
  EXPECT_FALSE(head.asksUpgrade);
  const AnsweredRequest upgrade =
      judge("Head http://a/ HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_FALSE(upgrade.head);  // only "HEAD" as spelled has no body in its answer
  EXPECT_TRUE(upgrade.asksUpgrade);
  EXPECT_FALSE(upgrade.clientKeepsAlive);
  EXPECT_EQ(upgrade.version, 11);
}

}  // namespace
}  // namespace vireo::http
