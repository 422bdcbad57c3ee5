// The service client: endpoint URLs, the form encoding and the POSTs.
#include "service/service_client.hpp"

#include "base/counters.hpp"
#include "service/curl_engine.hpp"
#include "service/records.hpp"
#include "settings.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <new>

namespace vireo::service {
namespace {

namespace asio = boost::asio;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// The value of an environment variable, or null when it is unset or empty.
const char* EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string AccountApiUrl(std::string_view path) {
  return "https://" + std::string(settings::kAccountApiHost) + std::string(path);
}

std::string ResourceApiUrl(std::string_view path) {
  return "https://" + std::string(settings::kResourceApiHost) + std::string(path);
}

std::string FormEncode(const std::map<std::string, std::string>& param) {
  // std::map orders std::string keys by unsigned byte value.
  std::string body;
  for (const auto& [name, value] : param) {
    if (!body.empty()) body.push_back('&');
    AppendEscaped(body, name);
    body.push_back('=');
    AppendEscaped(body, value);
  }
  return body;
}

namespace {

// What a prepared call's options point to, kept until the call has ended.
struct PostStorage {
  std::string url;
  std::string body;
  Slist headers;
};

struct PreparedPost {
  service::CurlEasy easy;
  std::shared_ptr<PostStorage> storage;
  base::Error err;
};

PreparedPost PreparePost(const std::string& postUrl, const std::map<std::string, std::string>& param,
                         std::chrono::milliseconds timeLimit, Reuse reuse) {
  service::CurlGlobalInit();
  PreparedPost call;
  // curl takes zero-terminated strings: an embedded NUL would silently cut the URL.
  if (postUrl.find('\0') != std::string::npos) {
    call.err = base::Error("the service URL contains a NUL byte");
    return call;
  }
  call.easy.reset(curl_easy_init());
  if (!call.easy) {
    call.err = base::Error("curl_easy_init failed");
    return call;
  }
  call.storage = std::make_shared<PostStorage>();
  PostStorage& st = *call.storage;
  st.url = postUrl;
  st.body = FormEncode(param);
  st.headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  // Small bodies never need it, and it would cost a round trip if one grew.
  if (st.headers && curl_slist_append(st.headers.get(), "Expect:") == nullptr) st.headers.reset();
  if (!st.headers) {
    call.err = base::Error("out of memory building the request headers");
    return call;
  }

  CURL* h = call.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, st.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, st.body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, st.headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  if (reuse == Reuse::kFreshConnection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Redirects: 301, 302 and 303 turn the POST into a GET without the form, as
  // HTTP clients do; 307 and 308 repeat the POST. The form holds the account's
  // password, so a redirect may only lead to another HTTPS address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads the proxy variables itself (https_proxy, HTTPS_PROXY,
  // all_proxy, no_proxy, NO_PROXY), but not the trust-store variables that
  // OpenSSL programs honour; each replaces only its own default.
  if (const char* file = EnvValue("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = EnvValue("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  return call;
}

PostResult ToPostResult(std::string body, base::Error err) {
  if (err) return {std::move(err), {}};
  return {base::Error(), std::move(body)};
}

}  // namespace

asio::awaitable<PostResult> HttpPostAsync(std::string postUrl, std::map<std::string, std::string> param,
                                          Reuse reuse, std::chrono::milliseconds timeLimit) {
  PreparedPost call = PreparePost(postUrl, param, timeLimit, reuse);
  if (call.err) co_return PostResult{std::move(call.err), {}};
  // The answer comes on the request thread and is posted back to this
  // coroutine's executor, which counts as busy until then.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PostResult)>(
      [&call](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        service::SubmitCurl(std::move(call.easy), std::move(call.storage),
                        [waiting, executor](std::string body, base::Error err) {
                          asio::post(executor, [waiting, result = ToPostResult(std::move(body), std::move(err))]() mutable {
                            (*waiting)(std::move(result));
                          });
                        });
      },
      asio::use_awaitable);
}

PostResult HttpPost(const std::string& postUrl, const std::map<std::string, std::string>& param,
                    std::chrono::milliseconds timeLimit, Reuse reuse) {
  if (service::OnCurlRequestThread()) return {base::Error("a service call cannot wait on the request thread"), {}};
  PreparedPost call = PreparePost(postUrl, param, timeLimit, reuse);
  if (call.err) return {std::move(call.err), {}};
  auto answer = std::make_shared<std::promise<PostResult>>();
  std::future<PostResult> result = answer->get_future();
  service::SubmitCurl(std::move(call.easy), std::move(call.storage), [answer](std::string body, base::Error err) {
    answer->set_value(ToPostResult(std::move(body), std::move(err)));
  });
  return result.get();
}

}  // namespace vireo::service
