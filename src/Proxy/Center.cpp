#include "Proxy/Center.hpp"

#include "Proxy/Records.hpp"
#include "lib/immortal.hpp"
#include "settings.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vireo::Proxy {
namespace {

// The process-wide libcurl state. Built on first use and never torn down:
// request threads of the control API may still be posting while the process
// exits, so a static destructor must not pull the share out from under them.
class CurlState {
 public:
  static CurlState& Get();

  CurlState(const CurlState&) = delete;
  CurlState& operator=(const CurlState&) = delete;

  struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  using Easy = std::unique_ptr<CURL, EasyCleanup>;

  // An idle handle if there is one, else a new one. A handle keeps its own
  // pool of open connections, so taking a used one is what reuses them.
  Easy Acquire() {
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        Easy h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    Easy h(curl_easy_init());
    if (h && share_) curl_easy_setopt(h.get(), CURLOPT_SHARE, share_);
    return h;
  }

  // Clears the handle's options (its connections, caches and share stay) and
  // keeps it for the next call, up to a small number of idle handles.
  void Release(Easy h) {
    curl_easy_reset(h.get());
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  const std::string& InitError() const { return initError_; }

 private:
  friend class lib::Immortal<CurlState>;
  static constexpr std::size_t kMaxIdle = 16;

  CurlState() {
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      initError_ = std::string("curl_global_init: ") + curl_easy_strerror(rc);
      return;
    }
    // Name lookups and TLS sessions are shared between all handles. Open
    // connections are not: libcurl does not support one connection pool
    // used by concurrent threads, hence the pool of idle handles above.
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlState::LockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlState::UnlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // One lock per kind of shared data, as libcurl asks.
  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<CurlState*>(user);
    if (static_cast<std::size_t>(data) < self->shareLocks_.size()) self->shareLocks_[data].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<CurlState*>(user);
    if (static_cast<std::size_t>(data) < self->shareLocks_.size()) self->shareLocks_[data].unlock();
  }

  std::string initError_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex poolMutex_;
  std::vector<Easy> idle_;
};

CurlState& CurlState::Get() {
  static lib::Immortal<CurlState> instance;
  return *instance;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer with a write error
  }
}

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

PostResult HttpPost(const std::string& postUrl, const std::map<std::string, std::string>& param,
                    std::chrono::milliseconds timeLimit) {
  CurlState& curl = CurlState::Get();
  if (!curl.InitError().empty()) return {lib::Error(curl.InitError()), {}};
  CurlState::Easy easy = curl.Acquire();
  if (!easy) return {lib::Error("curl_easy_init failed"), {}};
  CURL* h = easy.get();

  const std::string body = FormEncode(param);
  std::string content;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  Slist headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  // Small bodies never need it, and it would cost a round trip if one grew.
  if (headers && curl_slist_append(headers.get(), "Expect:") == nullptr) headers.reset();
  if (!headers) {
    curl.Release(std::move(easy));
    return {lib::Error("out of memory building the request headers"), {}};
  }

  curl_easy_setopt(h, CURLOPT_URL, postUrl.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &content);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  // Several threads post at once; libcurl must not use signals for timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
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

  const CURLcode rc = curl_easy_perform(h);
  curl.Release(std::move(easy));
  if (rc != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(rc);
    return {lib::Error(std::move(text)), {}};
  }
  return {lib::Error(), std::move(content)};
}

std::pair<bool, std::string> GetProxyDomainAt(std::string_view apiBase) {
  const PostResult answer =
      HttpPost(std::string(apiBase) + std::string(kUserProxyDomainPath), {{"email", Email}, {"pwd", Pwd}});
  if (answer.err || answer.content.empty()) return {false, std::string(kSignInFailed)};

  UserProxyDomainRes res;
  if (const lib::Error err = ReadRecord(answer.content, res))
    return {false, std::string(kSignInJsonFailed) + err.Text()};
  if (res.Code != 0) return {false, res.Msg};

  const UserProxyDomainData& data = res.RetData;
  if (data.AsProxyDomain.empty() || data.EuProxyDomain.empty() || data.NaProxyDomain.empty() ||
      data.UserName.empty())
    return {false, std::string(kSignInFailed)};

  ServerPort = kNodePort;
  AsProxyDomain = data.AsProxyDomain;
  EuProxyDomain = data.EuProxyDomain;
  NaProxyDomain = data.NaProxyDomain;
  UserName = data.UserName;
  return {true, std::string(kSignInOk)};
}

std::pair<bool, std::string> GetProxyDomain() {
  return GetProxyDomainAt("https://" + std::string(settings::kAccountApiHost));
}

}  // namespace vireo::Proxy
