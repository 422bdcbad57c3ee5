// The control API's HTTP server on Beast.
#include "control/server.hpp"

#include "base/logger.hpp"
#include "base/text.hpp"
#include "control/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional.hpp>
#include <boost/stacktrace.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

namespace vireo::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// The server's own answers and failure texts.
constexpr std::string_view kNotFoundBody = "404 page not found";
constexpr std::string_view kForbiddenBody = "Forbidden";
constexpr std::string_view kUnauthorizedBody = "Unauthorized";
// The status page, which a browser opens with the token in its query once.
constexpr std::string_view kStatusPagePath = "/ui";
constexpr std::string_view kBadRequestBody = "400 Bad Request";
constexpr std::string_view kHeaderTooLargeBody = "431 Request Header Fields Too Large";
constexpr std::string_view kBodyTooLargeBody = "413 Request Entity Too Large";
constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kInvalidPort = "invalid port";
constexpr std::string_view kStopped = "server stopped";
constexpr std::string_view kBusyBody = "Too many control connections; try again later";
// How long a connection turned away may take to receive its answer and end.
constexpr auto kTurnAwayTime = std::chrono::seconds(2);

// Request line and header fields together; the query parameters the handlers
// read are a few dozen bytes, so this leaves room for any sane client.
constexpr std::uint64_t kHeaderLimit = 64 * 1024;
// Bodies are never used; they are read and dropped so the connection can be
// kept alive, up to this size.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// After a failed accept (for example "too many open files") the loop waits
// this long before accepting again, so it never spins.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A request body that is counted (against the body limit) and thrown away.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using Request = http::request<DiscardBody>;
using Response = http::response<http::string_body>;

Response Answer(http::status status, unsigned version, std::string_view contentType,
                std::string body) {
  Response res{status, version};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The answer to a request that could not be read, or nothing when the
// connection simply ended or timed out.
std::optional<Response> AnswerUnreadable(const error_code& ec) {
  std::string_view body;
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) {
    status = http::status::request_header_fields_too_large;
    body = kHeaderTooLargeBody;
  } else if (ec == http::error::body_limit) {
    status = http::status::payload_too_large;
    body = kBodyTooLargeBody;
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    body = kBadRequestBody;
  } else {
    return std::nullopt;
  }
  Response res = Answer(status, 11, kPlainTextUtf8, std::string(body));
  res.keep_alive(false);
  return res;
}

std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

// One block on standard error, written at once so that reports of handlers
// failing together do not interleave.
void ReportHandlerFault(std::string_view path, std::string_view what,
                        const boost::stacktrace::stacktrace& trace) {
  std::string report = LocalTimeNow();
  report += " control API: handler of GET ";
  report += path;
  report += " failed: ";
  report += what;
  report += "\nstack trace:\n";
  report += boost::stacktrace::to_string(trace);
  if (report.back() != '\n') report += '\n';
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

Response Unauthorized(unsigned version) {
  Response res = Answer(http::status::unauthorized, version, kPlainTextUtf8, std::string(kUnauthorizedBody));
  res.set(http::field::www_authenticate, "Bearer realm=\"" + std::string(kTokenRealm) + "\"");
  return res;
}

struct Outcome {
  bool failed = false;
  RouteReply reply;
};

// A plain-text handler's body as a whole answer. `handler` lives in its route.
asio::awaitable<RouteReply> PlainReply(const Handler& handler, const QueryParams& params) {
  std::string body = co_await handler(params);
  co_return RouteReply{std::move(body), std::string(kPlainTextUtf8), {}};
}

// Runs a handler on the I/O thread; a fault becomes a failed outcome and a
// report.
asio::awaitable<Outcome> RunHandler(const ReplyHandler* handler, std::string path, QueryParams params) {
  try {
    RouteReply reply = co_await (*handler)(params);
    co_return Outcome{false, std::move(reply)};
  } catch (const std::exception& e) {
    ReportHandlerFault(path, e.what(), boost::stacktrace::stacktrace());
  } catch (...) {
    ReportHandlerFault(path, "unknown exception", boost::stacktrace::stacktrace());
  }
  co_return Outcome{true, {}};
}

}  // namespace

struct ApiServer::Caller {
  bool onSocket = false;  // came in on the Unix socket, whose mode is the guard
  std::int64_t uid = -1;  // the caller's user there, when the kernel told it
};

ApiServer::Caller ApiServer::CallerOf(const tcp::socket&) { return Caller{}; }

ApiServer::Caller ApiServer::CallerOf(asio::local::stream_protocol::socket& socket) {
  Caller caller{true, -1};
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) caller.uid = peer.uid;
  return caller;
}

struct ApiServer::Connection {
  std::function<void()> close;  // closes the connection's socket
  // Waiting for a request (none of it read yet, or not all), and since when.
  bool idle = true;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool evicted = false;
};

ApiServer::ApiServer(ApiServerOptions options) : options_(options), ioc_(1) {}

ApiServer::~ApiServer() = default;

void ApiServer::Get(std::string path, Handler h) {
  GetReply(std::move(path), [plain = std::move(h)](const QueryParams& params) { return PlainReply(plain, params); });
}

void ApiServer::GetReply(std::string path, ReplyHandler h) {
  for (Route& route : routes_) {
    if (route.path == path) {
      route.handler = std::move(h);
      return;
    }
  }
  routes_.push_back(Route{std::move(path), std::move(h), false});
}

void ApiServer::LogCallersOf(std::string_view path) {
  for (Route& route : routes_) {
    if (route.path == path) route.logCaller = true;
  }
}

const ApiServer::Route* ApiServer::FindRoute(std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

base::Error ApiServer::ListenAndServe(std::int64_t port) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  // Checked here, not left to the cast below, which would wrap 70000 to 4464.
  if (port < 0 || port > 65535) {
    SetListening(0, true);
    return base::Error(where + std::string(kInvalidPort));
  }
  // The socket first: once the TCP port answers, the socket is there too.
  if (!options_.socketPath.empty()) {
    if (base::Error failed = OpenSocket(options_.socketPath)) {
      SetListening(0, true);
      return failed;
    }
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t bound = 0;
  if (!ec) bound = acceptor_.local_endpoint(ec).port();
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    CloseSocket();
    SetListening(0, true);
    return base::Error(where + base::ErrorText(ec));
  }
  SetListening(bound, false);

  asio::co_spawn(ioc_, AcceptLoop(acceptor_), [](std::exception_ptr) {});
  if (socketAcceptor_.is_open()) asio::co_spawn(ioc_, AcceptLoop(socketAcceptor_), [](std::exception_ptr) {});
  // Every task catches its own faults; this only guards against one that slips
  // through, so that serving never ends by accident.
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (...) {
    }
  }
  CloseSocket();
  return base::Error(std::string(kStopped));
}

base::Error ApiServer::OpenSocket(const std::string& path) {
  const std::string where = "listen unix " + path + ": ";
  // The kernel's limit on a socket's path, with the terminating NUL.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return base::Error(where + "the path is too long");
  const asio::local::stream_protocol::endpoint endpoint(path);
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    // A socket left behind by an earlier run, that nothing serves any more, is
    // replaced; any other file is left alone.
    if (!S_ISSOCK(info.st_mode)) return base::Error(where + "the file exists and is no socket");
    asio::local::stream_protocol::socket probe(ioc_);
    error_code served;
    probe.connect(endpoint, served);
    if (!served) return base::Error(where + "another process serves it");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error(where + base::ErrorText(error_code(errno, boost::system::system_category())));
    }
  }
  error_code ec;
  socketAcceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    // The file is made owner-only from its first moment, whatever the umask.
    // The umask is the process's: a file another thread makes meanwhile gets
    // a narrower mode, never a wider one, and every file this program keeps
    // sets its own mode anyway.
    const mode_t old = ::umask(0177);
    socketAcceptor_.bind(endpoint, ec);
    ::umask(old);
  }
  if (!ec) socketBound_ = true;
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec) socketAcceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    socketAcceptor_.close(ignored);
    UnlinkSocket();
    return base::Error(where + base::ErrorText(ec));
  }
  return base::Error();
}

void ApiServer::UnlinkSocket() {
  // Once only: a second unlink could take the socket of a process started
  // on the same path meanwhile.
  if (socketBound_.exchange(false)) ::unlink(options_.socketPath.c_str());
}

void ApiServer::CloseSocket() {
  if (!socketAcceptor_.is_open()) return;
  error_code ignored;
  socketAcceptor_.close(ignored);
  // Callers find no socket rather than one nothing answers.
  UnlinkSocket();
}

void ApiServer::StopAccepting() {
  // At once, from the stopping thread: the process may end before the I/O
  // thread runs what is posted below.
  UnlinkSocket();
  asio::post(ioc_, [this] {
    acceptStopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    CloseSocket();
  });
}

void ApiServer::Stop() {
  asio::post(ioc_, [this] { Shutdown(); });
}

std::uint16_t ApiServer::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMutex_);
  listenChanged_.wait_for(lock, timeout, [this] { return listenDone_; });
  return boundPort_;
}

void ApiServer::SetListening(std::uint16_t port, bool failed) {
  {
    const std::lock_guard lock(listenMutex_);
    boundPort_ = failed ? 0 : port;
    listenDone_ = true;
  }
  listenChanged_.notify_all();
}

void ApiServer::Shutdown() {
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  CloseSocket();
  // Pending reads and writes end with "operation aborted"; each connection
  // task then returns, and run() returns once handlers still running are done.
  for (Connection* connection : connections_) connection->close();
}

template <class Acceptor>
asio::awaitable<void> ApiServer::AcceptLoop(Acceptor& acceptor) {
  using Protocol = typename Acceptor::protocol_type;
  asio::steady_timer pause(ioc_);
  while (!stopping_) {
    bool failed = false;
    try {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopping_ || acceptStopped_) co_return;
      if (ec) {
        failed = true;
      } else if (connections_.size() - evicted_ >= options_.maxConnections && !EvictLongestIdle()) {
        asio::co_spawn(ioc_, TurnAway(beast::basic_stream<Protocol>(std::move(socket))), [](std::exception_ptr) {});
      } else {
        const Caller caller = CallerOf(socket);
        asio::co_spawn(ioc_, Serve(beast::basic_stream<Protocol>(std::move(socket)), caller),
                       [](std::exception_ptr) {});
      }
    } catch (...) {
      failed = true;
    }
    if (failed && !stopping_) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

bool ApiServer::EvictLongestIdle() {
  // A caller that connects sends its request at once; a connection that sits
  // idle holds a place someone else can use. The victim leaves the set once
  // its task has seen the close.
  Connection* victim = nullptr;
  for (Connection* connection : connections_) {
    if (!connection->idle || connection->evicted) continue;
    if (victim == nullptr || connection->idleSince < victim->idleSince) victim = connection;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  ++evicted_;
  victim->close();
  return true;
}

template <class Stream>
asio::awaitable<void> ApiServer::TurnAway(Stream stream) {
  // The request is not read; the answer goes out at once, then the sending
  // side is shut down and what the client sent is read and dropped until its
  // end of stream, so that a reset does not destroy the answer.
  ++turnedAway_;
  struct Done {
    std::size_t& count;
    ~Done() { --count; }
  } done{turnedAway_};
  if (turnedAway_ > options_.maxConnections) co_return;  // a flood: just close
  Response res = Answer(http::status::service_unavailable, 11, kPlainTextUtf8, std::string(kBusyBody));
  res.keep_alive(false);
  stream.expires_after(kTurnAwayTime);
  auto [writeError, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (writeError) co_return;
  error_code ignored;
  stream.socket().shutdown(Stream::socket_type::shutdown_send, ignored);
  std::array<char, 1024> sink;
  for (;;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (readError) break;
  }
}

template <class Stream>
asio::awaitable<void> ApiServer::Serve(Stream stream, Caller caller) {
  Connection connection{[&stream] {
    error_code ignored;
    stream.socket().close(ignored);
  }};
  connections_.insert(&connection);
  struct Unregister {
    ApiServer& server;
    Connection* connection;
    ~Unregister() {
      server.connections_.erase(connection);
      if (connection->evicted) --server.evicted_;
    }
  } unregister{*this, &connection};

  beast::flat_buffer buffer;
  bool keepAlive = true;
  bool first = true;
  while (keepAlive && !stopping_) {
    // Read the header first: a client that asks to send its body only after
    // "100 Continue" is answered at once instead, and the body never read.
    http::request_parser<DiscardBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The whole request must come within its time; a kept-alive connection
    // that waits for its next one gets less while the connections run short.
    connection.idle = true;
    connection.idleSince = std::chrono::steady_clock::now();
    const bool crowded = connections_.size() > options_.maxConnections / 2;
    const bool between = buffer.size() == 0 && !first;
    stream.expires_after(crowded && between ? std::min(options_.requestTimeout, options_.busyIdleTimeout)
                                            : options_.requestTimeout);
    first = false;
    auto [ec, unused] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    connection.idle = false;
    if (!ec && !parser.is_done()) {
      if (base::EqualsIgnoringAsciiCase(parser.get()[http::field::expect], "100-continue")) {
        keepAlive = false;
      } else {
        std::tie(ec, unused) =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      }
    }
    if (ec) {
      if (auto refusal = AnswerUnreadable(ec)) {
        stream.expires_after(options_.ioTimeout);
        co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }

    const Request& req = parser.get();
    keepAlive = keepAlive && req.keep_alive();
    Response res = co_await Respond(req, caller);
    res.keep_alive(keepAlive);
    http::response_serializer<http::string_body> serializer(res);
    stream.expires_after(options_.ioTimeout);
    error_code writeError;
    if (req.method() == http::verb::head) {
      auto [wec, written] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
      writeError = wec;
    } else {
      auto [wec, written] = co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
      writeError = wec;
    }
    if (writeError) co_return;
  }
  error_code ignored;
  stream.socket().shutdown(Stream::socket_type::shutdown_send, ignored);
}

asio::awaitable<ApiServer::Response> ApiServer::Respond(const RequestHead& req, const Caller& caller) {
  const std::string_view target = req.target();
  const std::size_t mark = target.find('?');
  const std::string_view rawPath = target.substr(0, mark);
  const std::string_view rawQuery = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  const std::optional<std::string> path = Unescape(rawPath, false);

  if (FromWebPage(req)) co_return Answer(http::status::forbidden, req.version(), kPlainTextUtf8, std::string(kForbiddenBody));
  if (req.method() != http::verb::get || !path) {
    co_return Answer(http::status::not_found, req.version(), kPlainText, std::string(kNotFoundBody));
  }
  if (!caller.onSocket) {
    if (std::optional<Response> refusal = CheckToken(req, *path, rawQuery)) co_return std::move(*refusal);
  }
  if (const Route* route = FindRoute(*path)) {
    if (caller.onSocket && route->logCaller) {
      base::Logger().Info("API:", *path, "called on the control socket by uid", caller.uid);
    }
    // A handler suspends on its service calls; other requests go on meanwhile.
    Outcome outcome = co_await RunHandler(&route->handler, route->path, QueryParams::Parse(rawQuery));
    if (outcome.failed) co_return Answer(http::status::internal_server_error, req.version(), {}, {});
    Response res = Answer(http::status::ok, req.version(), outcome.reply.contentType, std::move(outcome.reply.body));
    for (const auto& [name, value] : outcome.reply.fields) res.insert(name, value);
    co_return res;
  }
  const Route* route = nullptr;
  if (path->size() > 1 && path->back() == '/' &&
      (route = FindRoute(std::string_view(*path).substr(0, path->size() - 1))) != nullptr) {
    std::string location = route->path;
    if (!rawQuery.empty()) {
      location += '?';
      location += rawQuery;
    }
    Response res = Answer(http::status::moved_permanently, req.version(), {}, {});
    res.set(http::field::location, location);
    co_return res;
  }
  co_return Answer(http::status::not_found, req.version(), kPlainText, std::string(kNotFoundBody));
}

std::optional<ApiServer::Response> ApiServer::CheckToken(const RequestHead& req, std::string_view path,
                                              std::string_view rawQuery) const {
  if (!options_.token) return std::nullopt;
  // A browser is handed the token once, in a cookie its own requests then carry.
  if (path == kStatusPagePath) {
    if (const std::optional<std::string> given = QueryParams::Parse(rawQuery).Get("token")) {
      if (!options_.token.Matches(*given)) return Unauthorized(req.version());
      Response res = Answer(http::status::see_other, req.version(), {}, {});
      res.set(http::field::location, kStatusPagePath);
      res.set(http::field::set_cookie, ApiToken::CookieFor(*given));
      res.set(http::field::cache_control, "no-store");
      return res;
    }
  }
  if (options_.token.Admits(req)) return std::nullopt;
  return Unauthorized(req.version());
}

}  // namespace vireo::control
