// The process's HTTP client requests, on libcurl: GETs through an HTTP proxy
// and any request a caller configures itself (the service calls).
//
// Every request runs on one shared background thread that drives a curl multi
// handle, so a thousand requests in flight cost sockets, not threads. Callers
// either wait for the answer (`ProxyGet`, `HttpClient::Get`), fire and forget
// (`ProxyGetDetached`, `HttpClient::GetDetached`), or are called back
// (`SubmitCurl`).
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

// Called on the request thread when a detached request ends, with its failure
// (empty when the answer arrived). It must return quickly and must not wait
// for another request.
using DoneCallback = std::function<void(base::Error)>;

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

  // GET `url` and wait for the whole answer body. The status code is not
  // looked at. On failure the body holds what had arrived.
  std::pair<std::string, base::Error> Get(std::string_view url) const;

  // Start a GET of `url` and return at once. The body is dropped.
  void GetDetached(std::string_view url, DoneCallback done = {}) const;

  // The proxy URL every request goes through; empty for direct connections.
  const std::string& Proxy() const { return proxy_.url; }

 private:
  friend HttpClient ThroughProxy(ProxySettings proxy);
  ProxySettings proxy_;
};

// A client whose requests go through the HTTP proxy "http://" + proxyConf
// when `isProxy` is set, and directly otherwise. The environment's proxy
// variables (http_proxy, https_proxy, all_proxy, no_proxy) play no part.
HttpClient BuildHttpClient(bool isProxy, std::string_view proxyConf);

// A client whose requests go through `proxy`, as BuildHttpClient's.
HttpClient ThroughProxy(ProxySettings proxy);

// GET `url` through the HTTP proxy at `ipAddr` ("host:port") and wait for the
// answer body.
std::pair<std::string, base::Error> ProxyGet(std::string_view url, std::string_view ipAddr);

// Start a GET of `url` through the HTTP proxy at `ipAddr`; body dropped.
void ProxyGetDetached(std::string_view url, std::string_view ipAddr, DoneCallback done = {});

}  // namespace vireo::service
