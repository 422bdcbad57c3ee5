// The control API's HTTP server: plain HTTP/1.x on 127.0.0.1 and, when asked,
// on a Unix socket; exact GET routes answered by coroutine handlers on one I/O
// thread.
#pragma once

#include "base/errors.hpp"
#include "control/api_token.hpp"
#include "control/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vireo::control {

// Builds the plain-text body of a 200 answer, as a coroutine on the server's
// I/O thread: it must never block, and suspends instead (service calls). An
// exception becomes a 500 answer with an empty body.
using Handler = std::function<boost::asio::awaitable<std::string>(const QueryParams&)>;

// A 200 answer that names its own type and header fields.
struct RouteReply {
  std::string body;
  std::string contentType;
  // Added to the answer as they stand; names must not repeat the fields the
  // server sets itself (Content-Type, Content-Length, Connection).
  std::vector<std::pair<std::string, std::string>> fields;
};
using ReplyHandler = std::function<boost::asio::awaitable<RouteReply>(const QueryParams&)>;

struct ApiServerOptions {
  // Connections served at once. At the limit the connection idle longest
  // (waiting for a request) is closed to make room; only when every one is
  // busy is the newcomer answered 503 and closed.
  std::size_t maxConnections = 4096;
  // Longest wait for an answer to be taken.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
  // A connection must send each whole request within this time of beginning
  // to wait for it: a connection that sends none is closed.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // While more than half the connections are in use, a kept-alive connection
  // idle between requests is closed after this time.
  std::chrono::milliseconds busyIdleTimeout = std::chrono::seconds(5);
  // When set, every request over TCP must carry it; refused ones are answered
  // 401 before any handler runs. Callers on the Unix socket need none.
  ApiToken token;
  // When not empty, the API is also served on a Unix socket at this path,
  // made mode 0600 (owner only) whatever the umask. A stale socket file there
  // is replaced; it is removed when serving ends.
  std::string socketPath;
};

class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options = {});
  // Only after ListenAndServe has returned (or was never called).
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Registers `h` for GET of exactly `path`. All routes are registered before
  // ListenAndServe; registering a path again replaces its handler.
  void Get(std::string path, Handler h);
  // The same for a handler that gives the whole answer.
  void GetReply(std::string path, ReplyHandler h);
  // Logs the user of each caller of `path` (a registered route) that comes
  // in on the Unix socket: for the calls that spend the account's balance.
  void LogCallersOf(std::string_view path);

  // Binds 127.0.0.1:`port` (and the socket, when asked) and serves on the
  // calling thread. Returns only when
  // binding fails or serving stops, with the reason. Port 0 binds a free port
  // (see WaitListening). Call at most once per server.
  base::Error ListenAndServe(std::int64_t port);

  // Stops accepting new connections; those open are served on. Any thread
  // may call it.
  void StopAccepting();

  // Ends serving from any thread: the listener and every connection close,
  // handlers already running finish (their service calls included), and
  // ListenAndServe returns.
  void Stop();

  // The executor of the server's I/O thread, for work that runs beside the
  // handlers (and like them never blocks).
  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }

  // The bound port once ListenAndServe listens; 0 if binding failed or
  // nothing listened within `timeout`.
  std::uint16_t WaitListening(std::chrono::milliseconds timeout);

 private:
  struct Route {
    std::string path;
    ReplyHandler handler;
    bool logCaller;
  };
  struct Connection;
  struct Caller;
  using RequestHead = boost::beast::http::request_header<>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  base::Error OpenSocket(const std::string& path);
  // Stops listening on the socket and removes its file. On the I/O thread.
  void CloseSocket();
  // Removes the socket's file, if this server made it and has not removed it
  // yet. Any thread.
  void UnlinkSocket();
  template <class Acceptor>
  boost::asio::awaitable<void> AcceptLoop(Acceptor& acceptor);
  static Caller CallerOf(const boost::asio::ip::tcp::socket& socket);
  static Caller CallerOf(boost::asio::local::stream_protocol::socket& socket);
  template <class Stream>
  boost::asio::awaitable<void> Serve(Stream stream, Caller caller);
  template <class Stream>
  boost::asio::awaitable<void> TurnAway(Stream stream);
  // The answer to one request that was read whole.
  boost::asio::awaitable<Response> Respond(const RequestHead& req, const Caller& caller);
  // The refusal of a request over TCP without the token, or the status
  // page's hand-over of the token to a cookie; none when the request passes.
  std::optional<Response> CheckToken(const RequestHead& req, std::string_view path, std::string_view rawQuery) const;
  // Closes the connection that has waited longest for a request, to make room
  // for a new one; false when every connection is busy.
  bool EvictLongestIdle();
  const Route* FindRoute(std::string_view path) const;
  void SetListening(std::uint16_t port, bool failed);
  void Shutdown();

  ApiServerOptions options_;
  std::vector<Route> routes_;

  std::mutex listenMutex_;
  std::condition_variable listenChanged_;
  std::uint16_t boundPort_ = 0;
  bool listenDone_ = false;

  // Touched only on the I/O thread.
  bool stopping_ = false;
  bool acceptStopped_ = false;  // StopAccepting: the open connections go on
  std::unordered_set<Connection*> connections_;
  std::size_t evicted_ = 0;     // connections closed to make room, not yet gone
  std::size_t turnedAway_ = 0;  // connections being answered 503

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::local::stream_protocol::acceptor socketAcceptor_{ioc_};
  std::atomic<bool> socketBound_{false};  // the socket's file is this server's
};

}  // namespace vireo::control
