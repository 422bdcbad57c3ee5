// The libcurl engine: one request thread driving a multi handle for every HTTP request.
#include "service/curl_engine.hpp"

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/traffic.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vireo::service {
namespace {

constexpr std::string_view kInitFailed = "curl: initialisation failed";
constexpr std::string_view kBadText = "curl: URL or proxy contains a NUL byte";
constexpr std::string_view kShuttingDown = "curl: request cancelled, the process is shutting down";

// Detached requests beyond this many wait in the queue (their time limit not
// yet running), so a burst of a thousand binds does not open a thousand
// sockets at once. Waited-for requests are never held back.
constexpr std::size_t kMaxDetachedInFlight = 256;
// Idle connections the request thread keeps for reuse.
constexpr long kMaxKeptConnections = 32;
// The request thread sleeps this long when it has nothing to do; a
// submission wakes it at once.
constexpr int kIdlePollMs = 60'000;
// Upper bound of one wait while transfers run; curl shortens it to its own
// next timer.
constexpr int kBusyPollMs = 1'000;
// After this many transfers at once, the memory they freed is given back to
// the system once nothing has run for kGiveBackCalm (see Engine).
constexpr std::size_t kGiveBackAfter = 64;
constexpr auto kGiveBackCalm = std::chrono::seconds(1);

using Completion = BodyCallback;

// One request: its own easy handle, the body as it arrives and what to do at
// the end.
struct Transfer {
  CurlEasy easy;
  std::size_t bodyLimit = 0;  // how much of the answer body is kept
  bool waited = false;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Completion done;
  std::shared_ptr<const void> keep;  // what the handle's options point to
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = transfer->bodyLimit - std::min(transfer->bodyLimit, transfer->body.size());
  if (room == 0) return bytes;
  try {
    transfer->body.append(data, std::min(bytes, room));
  } catch (...) {
    return 0;  // curl ends the transfer with a write error
  }
  return bytes;
}

// Where a transfer's answer body and error text go.
void collectInto(Transfer& transfer) {
  CURL* easy = transfer.easy.get();
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText.data());
}

// The sockets the request thread's transfers have open, kept by the socket
// callbacks below (which curl calls on that thread only).
using OpenSockets = std::unordered_set<curl_socket_t>;

// Every socket a transfer opens is counted while it is open, so that the
// proxy ports' descriptor reserve sees them (a bind of many lines starts as
// many first-use requests at once). Opened close-on-exec.
curl_socket_t openSocket(void* open, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  base::HttpClientSockets().fetch_add(1, std::memory_order_relaxed);
  try {
    static_cast<OpenSockets*>(open)->insert(fd);
  } catch (...) {
    // Not watched while kept: curl still looks at it before any reuse.
  }
  return fd;
}

int closeSocket(void* open, curl_socket_t fd) {
  base::HttpClientSockets().fetch_sub(1, std::memory_order_relaxed);
  static_cast<OpenSockets*>(open)->erase(fd);
  return ::close(fd);
}

void countSockets(CURL* easy, OpenSockets& open) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &open);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &open);
}

void complete(Transfer& transfer, base::Error err) {
  if (!transfer.done) return;
  try {
    transfer.done(std::move(transfer.body), std::move(err));
  } catch (...) {
    // A callback's failure must not take the request thread down.
  }
}

base::Error resultError(const Transfer& transfer, CURLcode code) {
  if (code == CURLE_OK) return base::Error();
  if (transfer.errorText[0] != '\0') return base::Error(transfer.errorText.data());
  return base::Error(curl_easy_strerror(code));
}

std::unique_ptr<Transfer> makeTransfer(std::string_view url, const ProxySettings& proxy, std::size_t bodyLimit,
                                       base::Error& err) {
  // curl takes zero-terminated strings: an embedded NUL would silently cut them.
  const auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (hasNul(url) || hasNul(proxy.url) || hasNul(proxy.user) || hasNul(proxy.password) || hasNul(proxy.from)) {
    err = base::Error(std::string(kBadText));
    return nullptr;
  }
  CurlGlobalInit();
  auto transfer = std::make_unique<Transfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) {
    err = base::Error(std::string(kInitFailed));
    return nullptr;
  }
  transfer->bodyLimit = bodyLimit;
  CURL* easy = transfer->easy.get();
  const std::string urlText(url);
  curl_easy_setopt(easy, CURLOPT_URL, urlText.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // An explicit proxy (or "" for none) overrides http_proxy and friends, and an
  // explicit empty no-proxy list keeps no_proxy from bypassing it.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy.user.empty()) {
    // curl copies the strings it is given.
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  if (!proxy.from.empty()) {
    const std::string interface = "host!" + proxy.from;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, interface.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(HttpClient::kRequestTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, HttpClient::kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A fresh connection for every request, closed when it ends.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  collectInto(*transfer);
  return transfer;
}

// The request thread: one curl multi handle driven by one background thread,
// fed through a locked queue and woken with curl_multi_wakeup. Started on first
// use; on destruction it stops, and every request not yet done ends with an
// error.
//
// Connections kept for reuse are let go once the service ends them. curl
// looks at its kept connections only when a new transfer starts (and then
// drops the dead ones), and has no call that closes them otherwise; so a
// connection that the service closed while nothing ran would stay in
// CLOSE-WAIT, holding its descriptor, until the next call. While no transfer
// runs, the request thread therefore waits on the kept connections too: one
// that turns readable has been ended by the service (or sent what no request
// asked for, which makes it as unusable to curl), and the thread puts a fresh
// multi handle in place of the old one, whose cleanup closes what it kept.
// The share keeps the name lookups and TLS sessions, so the next connection
// resumes a session.
//
// A burst of calls (a thousand callers of the control API at once) has this
// thread allocate a TLS connection and buffers for each. Once they are freed,
// the pages stay with the allocator, which returns a thread's free pages only
// as that thread goes on allocating: an idle request thread never does, so
// the process would keep the burst's size. A second after a burst of at least
// kGiveBackAfter transfers has ended, the thread hands back the blocks it
// keeps for reuse and has the allocator release the free pages of every
// arena (the control thread's, which held the callers' connections, among
// them).
class Engine {
 public:
  static Engine& Instance() {
    static Engine engine;
    return engine;
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (multi_) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      complete(*transfer, base::Error(std::string(kShuttingDown)));
    }
    active_.clear();
    for (auto* queue : {&waited_, &detached_}) {
      for (auto& transfer : *queue) complete(*transfer, base::Error(std::string(kShuttingDown)));
      queue->clear();
    }
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
  }

  bool OnRequestThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Hands `transfer` to the request thread. Its completion runs exactly once,
  // on the request thread, or here at once when the engine cannot take it.
  void Submit(std::unique_ptr<Transfer> transfer) {
    bool started = false;
    {
      std::lock_guard lock(mu_);
      started = multi_ != nullptr;
      if (!stopping_ && started) {
        (transfer->waited ? waited_ : detached_).push_back(std::move(transfer));
        // Under the lock: the request thread may put a fresh multi handle in
        // place of this one.
        curl_multi_wakeup(multi_);
        return;
      }
    }
    complete(*transfer, base::Error(std::string(started ? kShuttingDown : kInitFailed)));
  }

 private:
  static CURLM* NewMulti() {
    CURLM* multi = curl_multi_init();
    // Kept connections beyond these are closed once idle: a burst of a
    // thousand calls must not leave a thousand TLS connections open.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    return multi;
  }

  Engine() {
    CurlGlobalInit();
    multi_ = NewMulti();
    if (!multi_) return;
    // Name lookups and TLS sessions are shared by every request it runs, so a
    // new connection to a known host resumes its TLS session. Only the
    // request thread uses the share: it needs no locks.
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      curl_multi_cleanup(multi_);
      throw;
    }
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        admitLocked();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      {
        // Finished transfers may have made room for queued ones: admit them
        // before sleeping.
        std::lock_guard lock(mu_);
        if (!waited_.empty() || (!detached_.empty() && detachedInFlight_ < kMaxDetachedInFlight)) continue;
      }
      if (!active_.empty()) {
        curl_multi_poll(multi_, nullptr, 0, kBusyPollMs, nullptr);
        continue;
      }
      // Nothing runs: every socket still open belongs to a kept connection.
      watched_.clear();
      if (watchKept_) {
        for (const curl_socket_t fd : open_) watched_.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
      }
      int wait = kIdlePollMs;
      if (busiest_ >= kGiveBackAfter) {
        const auto calm = std::chrono::steady_clock::now() - idleSince_;
        if (calm >= kGiveBackCalm) {
          base::FlushThreadCache();
          base::GiveBackFreeMemory();
          busiest_ = 0;
        } else {
          wait = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(kGiveBackCalm - calm).count());
        }
      }
      curl_multi_poll(multi_, watched_.data(), static_cast<unsigned>(watched_.size()), wait, nullptr);
      for (const curl_waitfd& kept : watched_) {
        if (kept.revents != 0) {
          ReleaseKept();
          break;
        }
      }
    }
  }

  // Closes every kept connection, with the multi handle that keeps them. Only
  // while no transfer runs; the kept ones are watched again once a transfer
  // has run, so that one curl would not close cannot wake the thread again
  // and again.
  void ReleaseKept() {
    watchKept_ = false;
    CURLM* fresh = NewMulti();
    if (!fresh) return;  // the old one goes on; curl drops the dead one at the next transfer
    CURLM* old = nullptr;
    {
      std::lock_guard lock(mu_);
      old = multi_;
      multi_ = fresh;
    }
    curl_multi_cleanup(old);
  }

  void admitLocked() {
    while (!waited_.empty()) {
      add(std::move(waited_.front()));
      waited_.pop_front();
    }
    while (!detached_.empty() && detachedInFlight_ < kMaxDetachedInFlight) {
      add(std::move(detached_.front()));
      detached_.pop_front();
    }
  }

  void add(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy.get();
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    countSockets(easy, open_);
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      complete(*transfer, base::Error(curl_multi_strerror(code)));
      return;
    }
    if (!transfer->waited) ++detachedInFlight_;
    active_.emplace(easy, std::move(transfer));
    busiest_ = std::max(busiest_, active_.size());
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (!transfer->waited) --detachedInFlight_;
    watchKept_ = true;
    if (active_.empty()) idleSince_ = std::chrono::steady_clock::now();
    complete(*transfer, resultError(*transfer, code));
  }

  std::mutex mu_;
  bool stopping_ = false;                          // guarded by mu_
  std::deque<std::unique_ptr<Transfer>> waited_;   // guarded by mu_
  std::deque<std::unique_ptr<Transfer>> detached_; // guarded by mu_
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // used on the request thread only
  // Touched by the request thread only (and by the destructor after the join).
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::size_t detachedInFlight_ = 0;
  OpenSockets open_;                   // kept by the socket callbacks
  bool watchKept_ = false;             // a transfer ended since the kept ones were let go
  std::vector<curl_waitfd> watched_;   // the kept connections, while nothing runs
  std::size_t busiest_ = 0;            // most transfers at once since the last give-back
  std::chrono::steady_clock::time_point idleSince_{};  // the last transfer's end
  std::thread thread_;
};

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The request thread, or null when it could not be started: then `done`
// has been told, and the request fails like any other.
Engine* EngineOrFail(const BodyCallback& done) {
  try {
    return &Engine::Instance();
  } catch (const std::exception& e) {
    if (done) done(std::string(), base::Error(e.what()));
    return nullptr;
  }
}

}  // namespace

void HttpClient::GetDetached(std::string_view url, BodyCallback done) const {
  Engine* engine = EngineOrFail(done);
  if (!engine) return;
  base::Error err;
  auto transfer = makeTransfer(url, proxy_, done ? kMaxKeptBody : 0, err);
  if (!transfer) {
    if (done) done(std::string(), err);
    return;
  }
  transfer->done = std::move(done);
  engine->Submit(std::move(transfer));
}

void SubmitCurl(CurlEasy easy, std::shared_ptr<const void> keep, BodyCallback done) {
  Engine* engine = EngineOrFail(done);
  if (!engine) return;
  if (!easy) {
    if (done) done(std::string(), base::Error(std::string(kInitFailed)));
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->easy = std::move(easy);
  transfer->keep = std::move(keep);
  transfer->bodyLimit = std::numeric_limits<std::size_t>::max();
  transfer->waited = true;
  transfer->done = std::move(done);
  curl_easy_setopt(transfer->easy.get(), CURLOPT_NOSIGNAL, 1L);
  collectInto(*transfer);
  engine->Submit(std::move(transfer));
}

bool OnCurlRequestThread() { return Engine::Instance().OnRequestThread(); }

HttpClient ThroughProxy(ProxySettings proxy) {
  HttpClient client;
  client.proxy_ = std::move(proxy);
  return client;
}

}  // namespace vireo::service
