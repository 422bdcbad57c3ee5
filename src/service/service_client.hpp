// The service client: the service's endpoints and the form POSTs that call them.
#pragma once

#include "base/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::service {

// Service endpoints. Paths on the account API host...
inline constexpr std::string_view kUserProxyDomainPath = "/api/get_user_proxy_domain_by_linux";
inline constexpr std::string_view kUserIpPath = "/api/socks/api_ip";
inline constexpr std::string_view kUserStaticPath = "/api/user_static_by_user_name";
// ...and on the resource API host.
inline constexpr std::string_view kLineListPath = "/api/get_line_list";

// "https://" + the host + path.
std::string AccountApiUrl(std::string_view path);
std::string ResourceApiUrl(std::string_view path);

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
  base::Error err;       // set on failure; content is then empty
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
// body. Runs on the process's one request thread (service::SubmitCurl) among all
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

}  // namespace vireo::service
