// Start-up, account state and the service client.
#pragma once

#include "lib/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::Proxy {

// Account state: written during start-up, before the control API listens,
// and only read afterwards (no locks needed).
inline std::string Email;
inline std::string Pwd;
inline std::string IntIp;
inline std::string UserName;
inline std::string AsProxyDomain;
inline std::string EuProxyDomain;
inline std::string NaProxyDomain;
inline std::int64_t ServerPort = 0;

// The node port of ordinary lines.
inline constexpr std::int64_t kNodePort = 80;

// Service endpoints. Paths on the account API host...
inline constexpr std::string_view kUserProxyDomainPath = "/api/get_user_proxy_domain_by_linux";
inline constexpr std::string_view kUserIpPath = "/api/socks/api_ip";
inline constexpr std::string_view kUserStaticPath = "/api/user_static_by_user_name";
// ...and on the resource API host.
inline constexpr std::string_view kLineListPath = "/api/get_line_list";

// "https://" + the host + path.
std::string AccountApiUrl(std::string_view path);
std::string ResourceApiUrl(std::string_view path);

// Sign-in results.
inline constexpr std::string_view kSignInOk = "success";
inline constexpr std::string_view kSignInFailed = "Failed to obtain user node domain name interface";
inline constexpr std::string_view kSignInJsonFailed =
    "Obtaining user node domain name result JSON parsing failed:";

// Time limit of one service call: connecting, TLS, sending, waiting and
// reading the whole body.
inline constexpr std::chrono::milliseconds kServiceCallLimit{30000};

// The fields of a service call's form.
using ServiceForm = std::map<std::string, std::string>;

// The form body of a service call: names in ascending byte order, "name=value"
// pairs joined by "&"; letters, digits and - _ . ~ kept, a space as "+",
// every other byte as %XX in upper case.
std::string FormEncode(const std::map<std::string, std::string>& param);

struct PostResult {
  lib::Error err;       // set on failure; content is then empty
  std::string content;  // the whole answer body, whatever the status code
};

// Whether a service call may go out on a connection that carried an earlier
// one.
enum class Reuse {
  kAllowed,
  // A new connection. libcurl sends a request once more on a new connection
  // when a kept one dies before any answer; the service may have served the
  // first, and a call that spends balance must never be sent twice.
  kFreshConnection,
};

// POSTs `param` as a URL-encoded form to `postUrl` and returns the answer
// body. Runs on the process's one request thread (lib::SubmitCurl) among all
// other calls, so no caller waits for another's call; kept connections are
// shared by all calls. The time limit is a parameter only so that tests need
// not wait 30 seconds.
boost::asio::awaitable<PostResult> HttpPostAsync(std::string postUrl, std::map<std::string, std::string> param,
                                                 Reuse reuse = Reuse::kAllowed,
                                                 std::chrono::milliseconds timeLimit = kServiceCallLimit);

// The same, waiting on the calling thread (start-up, tests). Not on the
// request thread.
PostResult HttpPost(const std::string& postUrl, const std::map<std::string, std::string>& param,
                    std::chrono::milliseconds timeLimit = kServiceCallLimit, Reuse reuse = Reuse::kAllowed);

// Signs in with Email and Pwd. On success fills UserName, the three node
// domains and ServerPort, and returns (true, "success"); otherwise returns
// false with the reason and leaves the account state as it was.
std::pair<bool, std::string> GetProxyDomain();

// GetProxyDomain against another base URL (scheme and host), for tests.
std::pair<bool, std::string> GetProxyDomainAt(std::string_view apiBase);

}  // namespace vireo::Proxy
