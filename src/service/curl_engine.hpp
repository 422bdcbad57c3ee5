// The process's HTTP client requests, on libcurl: GETs through an HTTP proxy
// and any request a caller configures itself (the service calls).
//
// Every request runs on one shared background thread that drives a curl multi
// handle, so a thousand requests in flight cost sockets, not threads. Callers
// either start a GET and are told how it ended (`HttpClient::GetDetached`), or
// run a request they configured themselves and are called back (`SubmitCurl`).
#pragma once

#include "base/errors.hpp"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::service {

// Runs curl_global_init once per process; safe to call from any thread, any
// number of times. Every curl user in the process calls it before its first
// curl handle.
void CurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Called on the request thread when a submitted request ends: the whole answer
// body, and the failure (empty when the answer arrived). It must return
// quickly and must not wait for another request.
using BodyCallback = std::function<void(std::string body, base::Error err)>;

// Runs a request that the caller configured (URL, method, body, headers, time
// limit, TLS...) on the request thread, among all others, and calls `done`
// there. The answer body and the error text are collected here; `keep` holds
// whatever the handle's options point to until the request has ended. Never
// held back behind detached requests. Connections are kept in one pool for
// all such requests.
void SubmitCurl(CurlEasy easy, std::shared_ptr<const void> keep, BodyCallback done);

// Whether the calling thread is the request thread (which must never wait for
// a request).
bool OnCurlRequestThread();

// The HTTP proxy a request goes through.
struct ProxySettings {
  std::string url;       // "http://host:port"; empty for a direct connection
  std::string user;      // Basic credentials the proxy asks for, if any
  std::string password;
  std::string from;      // the local address to connect from; empty: the system's choice
};

// The settings of a GET: proxy and overall time limit. Every request made with
// it gets its own transport; nothing is reused between requests.
class HttpClient {
 public:
  // Covers connecting, sending, the answer's head and its whole body.
  static constexpr std::chrono::milliseconds kRequestTimeout{30'000};
  // Redirects are followed, at most this many, to http and https only.
  static constexpr long kMaxRedirects = 10;

  // At most this much of an answer body is handed to a callback; the rest is
  // read and dropped.
  static constexpr std::size_t kMaxKeptBody = 64 * 1024;

  // Start a GET of `url` and return at once. `done`, if given, gets the answer
  // body (its first kMaxKeptBody bytes) and the failure; the status code is
  // not looked at, and on failure the body holds what had arrived. Without
  // `done` the body is dropped as it arrives.
  void GetDetached(std::string_view url, BodyCallback done = {}) const;

  // The proxy URL every request goes through; empty for direct connections.
  const std::string& Proxy() const { return proxy_.url; }

 private:
  friend HttpClient ThroughProxy(ProxySettings proxy);
  ProxySettings proxy_;
};

// A client whose requests go through `proxy`, or directly when its URL is
// empty. The environment's proxy variables (http_proxy, https_proxy,
// all_proxy, no_proxy) play no part.
HttpClient ThroughProxy(ProxySettings proxy);

}  // namespace vireo::service
