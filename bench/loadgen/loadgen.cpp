// Load generator for the proxy benchmark.
//
// Reaches an HTTP server either straight or through a proxy, in one of three ways: plain HTTP
// proxying (absolute-form request line), a CONNECT tunnel, or a SOCKS5 tunnel (with optional
// username/password). The commands:
//
//   rps   N connections send small GETs for a fixed time, keep-alive or one connection per
//         request; prints the request rate and latency percentiles. An event line marks the
//         start and the end of the measured window, so that a caller can read the proxy's CPU
//         time over exactly that window. With several --proxy ports, connection i uses port
//         i modulo their number; --threads runs that many event loops, each with its share;
//         with --sources, connection i comes from 127.0.0.2 + i modulo their number.
//   bulk  one download; prints bytes, seconds and MB/s, and checks the length.
//   soak  N short connections in turn through the three protocols, one in seven cut by a reset;
//         counts those that failed without being cut, and the rate each second.
//   hold  opens N tunnels (each carries one GET so the whole chain is set up), reports "ready",
//         waits for a line on standard input: "check" sends one more GET on every tunnel and
//         reports how many still work; anything else (or the end of input) closes them all.
//   idle  opens N connections to the proxy that send nothing, from source addresses spread over
//         127.0.0.2 onwards, reports "ready", then answers lines on standard input: "check"
//         reports how many are still open and silent, "close" (or the end of input) closes them
//         all at once.
//   open  open-loop new connections: each of the --proxy ports (a comma-separated list) gets
//         --rate new connections per second, evenly spaced and started on time whether or not
//         earlier ones have finished; each opens a tunnel, sends one GET with Connection: close
//         and reads the whole answer. Prints the time from the start of connect() to the first
//         byte of the answer (p50, p99), with event lines at the start and the end of the
//         measured window, as rps does.
//   relay a TCP relay that makes each --to address (a node) look distant: every chunk is held for
//         half the round-trip time in each direction, and a relayed connection is usable only a
//         whole round trip after it was accepted (see Relay below). Reports the listening ports,
//         then answers lines on standard input: "stats" (connections accepted and open), "rtt MS"
//         (the round trip for connections accepted from then on); the end of input ends it.
//
// Every result is one JSON object on its own line on standard output.

#include <boost/asio.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

enum class Via { kDirect, kHttp, kConnect, kSocks5 };

struct Options {
  std::string command;
  Via via = Via::kDirect;
  tcp::endpoint proxy;
  std::vector<tcp::endpoint> proxies;  // rps, open: every port the load is spread over; proxy is the first
  std::vector<std::string> users;      // one SOCKS5 user name per proxy port, when they differ
  tcp::endpoint target;
  std::vector<tcp::endpoint> relay_to;  // relay: one listening port each
  double rate = 20.0;                   // open: new connections per second per port
  double rtt_ms = 0.0;                  // relay
  std::string path = "/";
  std::string user;
  std::string pass;
  int conns = 50;
  int threads = 1;
  double duration = 5.0;
  double warmup = 1.0;
  bool close = false;
  long count = 100;
  int concurrency = 64;
  std::int64_t expect = -1;
  double timeout = 60.0;  // watchdog for a whole phase beyond its planned end
  int sources = 0;        // idle, rps: source addresses 127.0.0.2 onwards; 0 leaves the choice to the kernel
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "loadgen: %s\n"
               "usage: loadgen rps|bulk|hold|soak|idle|open --target H:P [--via direct|http|connect|socks5]\n"
               "  [--proxy H:P[,H:P...]] [--user U | --users U1,U2...] [--pass P] [--path /p]\n"
               "  [--conns N] [--threads N]\n"
               "  [--duration S] [--warmup S] [--close] [--count N] [--concurrency N]\n"
               "  [--expect BYTES] [--timeout S] [--sources N] [--rate PER_S]\n"
               "       loadgen relay --to H:P [--to H:P...] [--rtt MS]\n",
               why.c_str());
  std::exit(2);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t comma = std::min(text.find(',', from), text.size());
    out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

tcp::endpoint ParseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) Usage("endpoint without port: " + text);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) Usage("bad address: " + text);
  return {addr, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  Options o;
  o.command = argv[1];
  if (o.command != "rps" && o.command != "bulk" && o.command != "hold" && o.command != "soak" &&
      o.command != "idle" && o.command != "open" && o.command != "relay") {
    Usage("unknown command " + o.command);
  }
  bool have_target = false, have_proxy = false;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--close") {
      o.close = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value for " + key);
    std::string value = argv[++i];
    if (key == "--via") {
      if (value == "direct") o.via = Via::kDirect;
      else if (value == "http") o.via = Via::kHttp;
      else if (value == "connect") o.via = Via::kConnect;
      else if (value == "socks5") o.via = Via::kSocks5;
      else Usage("unknown --via " + value);
    } else if (key == "--proxy") {
      for (const auto& item : SplitList(value)) o.proxies.push_back(ParseEndpoint(item));
      o.proxy = o.proxies.front();
      have_proxy = true;
    } else if (key == "--to") {
      o.relay_to.push_back(ParseEndpoint(value));
    } else if (key == "--target") {
      o.target = ParseEndpoint(value);
      have_target = true;
    } else if (key == "--path") o.path = value;
    else if (key == "--user") o.user = value;
    else if (key == "--users") o.users = SplitList(value);
    else if (key == "--pass") o.pass = value;
    else if (key == "--conns") o.conns = std::stoi(value);
    else if (key == "--threads") o.threads = std::stoi(value);
    else if (key == "--duration") o.duration = std::stod(value);
    else if (key == "--warmup") o.warmup = std::stod(value);
    else if (key == "--count") o.count = std::stol(value);
    else if (key == "--concurrency") o.concurrency = std::stoi(value);
    else if (key == "--expect") o.expect = std::stoll(value);
    else if (key == "--timeout") o.timeout = std::stod(value);
    else if (key == "--sources") o.sources = std::stoi(value);
    else if (key == "--rate") o.rate = std::stod(value);
    else if (key == "--rtt") o.rtt_ms = std::stod(value);
    else Usage("unknown option " + key);
  }
  if (o.command == "relay") {
    if (o.relay_to.empty()) Usage("relay needs at least one --to");
    if (o.rtt_ms < 0) Usage("--rtt is not negative");
    return o;
  }
  if (!have_target) Usage("--target is required");
  if (o.rate <= 0) Usage("--rate must be positive");
  if (o.via != Via::kDirect && !have_proxy) Usage("--proxy is required unless --via direct");
  if (!o.users.empty() && o.users.size() != o.proxies.size()) Usage("--users needs one name per --proxy port");
  for (const auto& user : o.users) {
    if (user.size() > 255) Usage("SOCKS5 user names are at most 255 bytes");
  }
  if (o.user.size() > 255 || o.pass.size() > 255) Usage("SOCKS5 user name and password are at most 255 bytes");
  if (o.conns < 1 || o.threads < 1 || o.concurrency < 1) Usage("counts must be positive");
  if (o.sources < 0 || o.sources > 250) Usage("--sources is between 0 and 250");
  return o;
}

// The options as each proxy port's connections use them: that port, and its own user name
// where --users gave one. Without a proxy, the options as they are.
std::vector<Options> PerProxy(const Options& o) {
  if (o.proxies.empty()) return {o};
  std::vector<Options> out;
  for (std::size_t i = 0; i < o.proxies.size(); ++i) {
    out.push_back(o);
    out.back().proxy = o.proxies[i];
    if (!o.users.empty()) out.back().user = o.users[i];
  }
  return out;
}

std::string HostPort(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string BuildRequest(const Options& o) {
  std::string target = HostPort(o.target);
  std::string req = "GET ";
  if (o.via == Via::kHttp) req += "http://" + target;
  req += o.path + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: vireo-bench\r\n";
  if (o.close) req += "Connection: close\r\n";
  req += "\r\n";
  return req;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct ResponseHead {
  int status = 0;
  std::int64_t content_length = -1;
  bool server_closes = false;
};

// Parses "HTTP/1.x NNN ..." and the headers the benchmark relies on. `head` excludes the blank line.
ResponseHead ParseHead(std::string_view head) {
  ResponseHead r;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") throw std::runtime_error("bad status line");
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (status_line.substr(0, 8) == "HTTP/1.0") r.server_closes = true;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (IEquals(name, "content-length")) r.content_length = std::atoll(std::string(value).c_str());
    else if (IEquals(name, "connection") || IEquals(name, "proxy-connection"))
      r.server_closes = IEquals(value, "close") ? true : (IEquals(value, "keep-alive") ? false : r.server_closes);
  }
  return r;
}

// Opens `sock` and binds it to source address 127.0.0.2 + index modulo o.sources, where the
// kernel picks the port only at connect time (IP_BIND_ADDRESS_NO_PORT), so that one port may
// serve several addresses. Connections from 127.0.0.2 onwards leave the ephemeral ports of
// 127.0.0.1 (the TIME_WAIT of every closed client connection holds one for a minute) to the
// servers that bind their own outgoing sockets there before connecting. Without --sources,
// nothing: connect() opens the socket and the kernel chooses.
void BindSource(tcp::socket& sock, const Options& o, long index) {
  if (o.sources <= 0) return;
  sock.open(tcp::v4());
  int one = 1;
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  asio::ip::address_v4::bytes_type from{127, 0, 0, static_cast<unsigned char>(2 + index % o.sources)};
  sock.bind(tcp::endpoint(asio::ip::address_v4(from), 0));
}

// Large bodies are read into one scratch area per thread and thrown away.
thread_local std::vector<char> g_sink(256 * 1024);

// A client connection with a small read-ahead buffer for headers and handshake replies.
class Stream {
 public:
  // `source`: the index of this stream's source address (BindSource).
  explicit Stream(const asio::any_io_executor& ex, long source = 0) : sock_(ex), buf_(4096), source_(source) {}

  awaitable<void> Open(const Options& o) {
    begin_ = end_ = 0;
    if (sock_.is_open()) sock_.close();
    BindSource(sock_, o, source_);
    co_await sock_.async_connect(o.via == Via::kDirect ? o.target : o.proxy, use_awaitable);
    sock_.set_option(tcp::no_delay(true));
    if (o.via == Via::kConnect) co_await Connect(o);
    else if (o.via == Via::kSocks5) co_await Socks5(o);
  }

  // Sends `request` and reads the whole response; returns its head and counts body bytes.
  awaitable<ResponseHead> Exchange(std::string_view request, std::int64_t& body_bytes) {
    co_await asio::async_write(sock_, asio::buffer(request), use_awaitable);
    co_return co_await ReadResponse(body_bytes);
  }

  // Sends `request` and returns when the first byte of the answer is in (ReadResponse reads it).
  awaitable<Clock::time_point> SendAndAwaitFirstByte(std::string_view request) {
    co_await asio::async_write(sock_, asio::buffer(request), use_awaitable);
    if (end_ == begin_) co_await Fill();
    co_return Clock::now();
  }

  // Reads a whole response: its head, then as many body bytes as it announces.
  awaitable<ResponseHead> ReadResponse(std::int64_t& body_bytes) {
    std::string_view head = co_await ReadHead();
    ResponseHead r = ParseHead(head);
    if (r.content_length < 0) throw std::runtime_error("response without Content-Length");
    std::int64_t left = r.content_length;
    std::int64_t buffered = std::min<std::int64_t>(left, end_ - begin_);
    begin_ += buffered;
    left -= buffered;
    while (left > 0) {
      std::size_t want = std::min<std::int64_t>(left, g_sink.size());
      left -= co_await sock_.async_read_some(asio::buffer(g_sink.data(), want), use_awaitable);
    }
    body_bytes = r.content_length;
    co_return r;
  }

  void Close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  // Ends the connection with a reset (no orderly close), as a crashing client would.
  void Reset() {
    boost::system::error_code ignored;
    sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    sock_.close(ignored);
  }

  awaitable<void> SendOnly(std::string_view request) {
    co_await asio::async_write(sock_, asio::buffer(request), use_awaitable);
  }

  // Sends `request` and reads the response head only.
  awaitable<ResponseHead> SendAndReadHead(std::string_view request) {
    co_await asio::async_write(sock_, asio::buffer(request), use_awaitable);
    std::string_view head = co_await ReadHead();
    co_return ParseHead(head);
  }

 private:
  // Reads up to and including the blank line that ends a head; returns the head without it.
  awaitable<std::string_view> ReadHead() {
    for (;;) {
      std::string_view have(buf_.data() + begin_, end_ - begin_);
      auto pos = have.find("\r\n\r\n");
      if (pos != std::string_view::npos) {
        begin_ += pos + 4;
        co_return have.substr(0, pos);
      }
      co_await Fill();
    }
  }

  awaitable<void> ReadExact(char* out, std::size_t n) {
    while (end_ - begin_ < n) co_await Fill();
    std::copy_n(buf_.data() + begin_, n, out);
    begin_ += n;
  }

  // Reads more bytes after those still unread; fails when a head does not fit the buffer.
  awaitable<void> Fill() {
    if (begin_ > 0) {
      std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) throw std::runtime_error("response head too large");
    end_ += co_await sock_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), use_awaitable);
  }

  awaitable<void> Connect(const Options& o) {
    std::string target = HostPort(o.target);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    co_await asio::async_write(sock_, asio::buffer(req), use_awaitable);
    std::string_view head = co_await ReadHead();
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/" || head.substr(9, 3) != "200")
      throw std::runtime_error("CONNECT refused: " + std::string(head.substr(0, head.find("\r\n"))));
  }

  // Greeting, method choice, optional username/password sub-negotiation, then CONNECT to an IPv4
  // target; the reply's bound address is read and dropped.
  awaitable<void> Socks5(const Options& o) {
    bool auth = !o.user.empty();
    std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await asio::async_write(sock_, asio::buffer(greet), use_awaitable);
    char choice[2];
    co_await ReadExact(choice, 2);
    if (choice[0] != 5) throw std::runtime_error("SOCKS: bad version in method choice");
    if (choice[1] == 2) {
      std::string sub;
      sub += '\x01';
      sub += static_cast<char>(o.user.size());
      sub += o.user;
      sub += static_cast<char>(o.pass.size());
      sub += o.pass;
      co_await asio::async_write(sock_, asio::buffer(sub), use_awaitable);
      char status[2];
      co_await ReadExact(status, 2);
      if (status[1] != 0) throw std::runtime_error("SOCKS: authentication failed");
    } else if (choice[1] != 0) {
      throw std::runtime_error("SOCKS: no acceptable method");
    }
    auto v4 = o.target.address().to_v4().to_bytes();
    std::string req("\x05\x01\x00\x01", 4);
    req.append(reinterpret_cast<const char*>(v4.data()), v4.size());
    req += static_cast<char>(o.target.port() >> 8);
    req += static_cast<char>(o.target.port() & 0xff);
    co_await asio::async_write(sock_, asio::buffer(req), use_awaitable);
    char reply[4];
    co_await ReadExact(reply, 4);
    if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("SOCKS: connect failed, reply " + std::to_string(int(reply[1])));
    std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) {
      char len;
      co_await ReadExact(&len, 1);
      rest = static_cast<unsigned char>(len) + 2;
    }
    if (rest == 0) throw std::runtime_error("SOCKS: bad address type in reply");
    char skip[258];
    co_await ReadExact(skip, rest);
  }

  tcp::socket sock_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  long source_;
};

std::string JsonText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    out += c;
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- rps -------------------------------------------------------------------------------------

struct RateStats {
  std::vector<std::uint32_t> latencies_us;  // of requests completed inside the measured window
  long errors = 0;
  long non200 = 0;
  long reconnects = 0;  // requests sent again after the server closed an idle connection
  std::string first_error;
};

// A connection the server closed while it sat idle between two requests: HTTP lets a server
// do that at any time, and clients then send the request again on a fresh connection.
bool ClosedWhileIdle(const boost::system::system_error& e) {
  auto c = e.code();
  return c == asio::error::eof || c == asio::error::connection_reset || c == asio::error::broken_pipe;
}

std::string Describe(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

awaitable<void> RateWorker(const Options& o, const std::string& request, Clock::time_point measure_from,
                           Clock::time_point stop_at, long index, RateStats& st) {
  Stream s(co_await asio::this_coro::executor, index);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool open = false;
  while (Clock::now() < stop_at) {
    auto t0 = Clock::now();
    try {
      bool reused = open;
      if (!open) {
        co_await s.Open(o);
        open = true;
      }
      std::int64_t body = 0;
      std::optional<ResponseHead> r;
      try {
        r = co_await s.Exchange(request, body);
      } catch (const boost::system::system_error& e) {
        if (!reused || !ClosedWhileIdle(e)) throw;
      }
      if (!r) {
        ++st.reconnects;
        co_await s.Open(o);
        r = co_await s.Exchange(request, body);
      }
      auto t1 = Clock::now();
      if (o.close || r->server_closes) {
        s.Close();
        open = false;
      }
      if (r->status != 200) ++st.non200;
      else if (t1 >= measure_from && t1 <= stop_at)
        st.latencies_us.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      continue;
    } catch (const std::exception& e) {
      if (st.first_error.empty()) st.first_error = Describe(e);
      if (Clock::now() < stop_at) ++st.errors;
    }
    s.Close();
    open = false;
    // A refused or broken connection must not turn into a busy loop.
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(use_awaitable);
  }
  s.Close();
}

int RunRate(const Options& o) {
  std::string request = BuildRequest(o);
  auto start = Clock::now();
  auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  auto stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  auto give_up = stop_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));

  const std::vector<Options> per_proxy = PerProxy(o);
  std::vector<RateStats> stats(o.threads);
  std::vector<std::thread> threads;
  std::atomic<long> stalled{0};
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ioc(1);
      // A worker stuck on a silent peer would hold the run forever: stop at a fixed time.
      asio::steady_timer watchdog(ioc, give_up);
      watchdog.async_wait([&](boost::system::error_code ec) {
        if (!ec) ioc.stop();
      });
      long live = 0;
      for (int c = t; c < o.conns; c += o.threads) {
        ++live;
        const Options& via = per_proxy[c % per_proxy.size()];
        asio::co_spawn(ioc, RateWorker(via, request, measure_from, stop_at, c, stats[t]), [&](std::exception_ptr) {
          if (--live == 0) watchdog.cancel();
        });
      }
      ioc.run();
      stalled += live;
    });
  }
  // The measured window is told as it opens and as it closes, so that the caller can read the
  // proxy's CPU time at both marks and charge it to the requests completed in between.
  std::this_thread::sleep_until(measure_from);
  std::printf("{\"event\":\"measuring\"}\n");
  std::fflush(stdout);
  std::this_thread::sleep_until(stop_at);
  std::printf("{\"event\":\"stopped\"}\n");
  std::fflush(stdout);
  for (auto& th : threads) th.join();

  RateStats all;
  for (auto& st : stats) {
    all.latencies_us.insert(all.latencies_us.end(), st.latencies_us.begin(), st.latencies_us.end());
    all.errors += st.errors;
    all.non200 += st.non200;
    all.reconnects += st.reconnects;
    if (all.first_error.empty()) all.first_error = st.first_error;
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  auto pct = [&](double p) -> double {
    if (all.latencies_us.empty()) return 0.0;
    std::size_t i = std::min(all.latencies_us.size() - 1, static_cast<std::size_t>(p * all.latencies_us.size()));
    return all.latencies_us[i] / 1000.0;
  };
  std::printf(
      "{\"command\":\"rps\",\"requests\":%zu,\"seconds\":%.3f,\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
      "\"errors\":%ld,\"non200\":%ld,\"stalled\":%ld,\"reconnects\":%ld,\"first_error\":\"%s\"}\n",
      all.latencies_us.size(), o.duration, all.latencies_us.size() / o.duration, pct(0.50), pct(0.99), all.errors,
      all.non200, stalled.load(), all.reconnects, JsonText(all.first_error).c_str());
  return 0;
}

// ---- bulk ------------------------------------------------------------------------------------

int RunBulk(const Options& o) {
  asio::io_context ioc(1);
  std::int64_t bytes = -1;
  int status = 0;
  std::string error;
  auto t0 = Clock::now();
  Clock::time_point t1;
  asio::steady_timer watchdog(ioc, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout)));
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        Stream s(co_await asio::this_coro::executor);
        co_await s.Open(o);
        ResponseHead r = co_await s.Exchange(BuildRequest(o), bytes);
        t1 = Clock::now();
        status = r.status;
        s.Close();
      },
      [&](std::exception_ptr e) {
        watchdog.cancel();
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          error = Describe(ex);
        }
      });
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      error = "timed out";
      ioc.stop();
    }
  });
  ioc.run();
  if (error.empty() && status != 200) error = "status " + std::to_string(status);
  if (error.empty() && o.expect >= 0 && bytes != o.expect)
    error = "got " + std::to_string(bytes) + " bytes, expected " + std::to_string(o.expect);
  double secs = Seconds(t1 - t0);
  if (!error.empty()) {
    std::printf("{\"command\":\"bulk\",\"error\":\"%s\"}\n", JsonText(error).c_str());
    return 1;
  }
  std::printf("{\"command\":\"bulk\",\"bytes\":%lld,\"seconds\":%.4f,\"mbps\":%.1f}\n", static_cast<long long>(bytes),
              secs, bytes / 1e6 / secs);
  return 0;
}

// ---- hold ------------------------------------------------------------------------------------

struct PhaseResult {
  long failed = 0;
  bool timed_out = false;
};

// Runs `step` on every index in [0, n) with at most `width` running at once. Stops the context
// after `deadline_s` if anything hangs; steps left unfinished then count as failed, and their
// suspended frames still point into this call, so the caller must not run the context again.
template <typename Step>
PhaseResult RunBounded(asio::io_context& ioc, long n, int width, double deadline_s, Step step) {
  std::atomic<long> next{0};
  long failed = 0;
  bool timed_out = false;
  long lanes = std::min<long>(width, n);
  long live = lanes;
  asio::steady_timer watchdog(ioc, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_s)));
  for (long l = 0; l < lanes; ++l) {
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          for (long i; (i = next++) < n;) {
            try {
              co_await step(i);
            } catch (const std::exception&) {
              ++failed;
            }
          }
        },
        [&](std::exception_ptr) {
          if (--live == 0) watchdog.cancel();
        });
  }
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      ioc.stop();
    }
  });
  ioc.run();
  ioc.restart();
  long done = std::min<long>(next.load(), n) - live;
  return {failed + (n - done), timed_out};
}

int RunHold(const Options& o) {
  if (o.via == Via::kDirect) Usage("hold needs a proxy");
  asio::io_context ioc(1);
  std::string request = BuildRequest(o);
  std::vector<std::unique_ptr<Stream>> streams(o.count);
  std::vector<char> ok(o.count, 0);

  auto t0 = Clock::now();
  PhaseResult opened = RunBounded(ioc, o.count, o.concurrency, o.timeout, [&](long i) -> awaitable<void> {
    auto s = std::make_unique<Stream>(ioc.get_executor());
    co_await s->Open(o);
    std::int64_t body = 0;
    ResponseHead r = co_await s->Exchange(request, body);
    if (r.status != 200 || r.server_closes) throw std::runtime_error("tunnel not usable");
    streams[i] = std::move(s);
    ok[i] = 1;
  });
  std::printf("{\"event\":\"ready\",\"open\":%ld,\"failed\":%ld,\"timed_out\":%s,\"seconds\":%.3f}\n",
              o.count - opened.failed, opened.failed, opened.timed_out ? "true" : "false", Seconds(Clock::now() - t0));
  std::fflush(stdout);
  if (opened.timed_out) std::_Exit(1);

  std::string line;
  if (!std::getline(std::cin, line) || line != "check") {
    // Every tunnel is closed at once, as a client that goes away would.
    t0 = Clock::now();
    streams.clear();
    std::printf("{\"event\":\"closed\",\"seconds\":%.3f}\n", Seconds(Clock::now() - t0));
    std::fflush(stdout);
    return 0;
  }

  t0 = Clock::now();
  PhaseResult checked = RunBounded(ioc, o.count, o.concurrency, o.timeout, [&](long i) -> awaitable<void> {
    if (!ok[i]) throw std::runtime_error("never opened");
    std::int64_t body = 0;
    ResponseHead r = co_await streams[i]->Exchange(request, body);
    if (r.status != 200) throw std::runtime_error("tunnel broken");
  });
  std::printf("{\"event\":\"checked\",\"ok\":%ld,\"failed\":%ld,\"timed_out\":%s,\"seconds\":%.3f}\n",
              o.count - checked.failed, checked.failed, checked.timed_out ? "true" : "false", Seconds(Clock::now() - t0));
  std::fflush(stdout);
  if (checked.timed_out) std::_Exit(1);
  return checked.failed == 0 ? 0 : 1;
}

// ---- soak ------------------------------------------------------------------------------------

// Many short proxied connections in turn: connection i goes through plain HTTP, CONNECT or
// SOCKS5 (i modulo 3) and fetches one answer; one in seven is cut by a reset instead, after the
// handshake, after its request or inside the answer. Every other connection must get its whole
// 200 answer. Prints a progress line each second and one result line.
int RunSoak(const Options& o) {
  if (o.via == Via::kDirect) Usage("soak needs a proxy");
  asio::io_context ioc(1);
  const Via kinds[] = {Via::kHttp, Via::kConnect, Via::kSocks5};
  std::vector<Options> perKind;
  std::vector<std::string> requests;
  for (Via via : kinds) {
    Options k = o;
    k.via = via;
    k.close = true;
    requests.push_back(BuildRequest(k));
    perKind.push_back(std::move(k));
  }
  long cut = 0;
  std::string firstError;
  std::atomic<long> done{0};
  std::vector<long> perSecond;

  auto t0 = Clock::now();
  asio::steady_timer ticker(ioc);
  long lastDone = 0;
  std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code ec) {
    if (ec) return;
    const long now = done.load();
    perSecond.push_back(now - lastDone);
    lastDone = now;
    std::printf("{\"event\":\"progress\",\"seconds\":%.1f,\"done\":%ld}\n", Seconds(Clock::now() - t0), now);
    std::fflush(stdout);
    if (now >= o.count) return;  // the run ends with the last connection
    ticker.expires_after(std::chrono::seconds(1));
    ticker.async_wait(tick);
  };
  ticker.expires_after(std::chrono::seconds(1));
  ticker.async_wait(tick);

  PhaseResult result = RunBounded(ioc, o.count, o.concurrency, o.timeout, [&](long i) -> awaitable<void> {
    const std::size_t kind = static_cast<std::size_t>(i % 3);
    Stream s(ioc.get_executor());
    try {
      if (i % 7 == 6) {
        ++cut;
        const long stage = (i / 7) % 3;
        co_await s.Open(perKind[kind]);
        if (stage == 1) co_await s.SendOnly(requests[kind]);
        if (stage == 2) co_await s.SendAndReadHead(requests[kind]);
        s.Reset();
      } else {
        co_await s.Open(perKind[kind]);
        std::int64_t body = 0;
        ResponseHead r = co_await s.Exchange(requests[kind], body);
        s.Close();
        if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status));
      }
      ++done;
    } catch (const std::exception& e) {
      ++done;
      if (firstError.empty()) firstError = Describe(e);
      throw;
    }
  });
  ticker.cancel();
  const double seconds = Seconds(Clock::now() - t0);
  std::string series;
  for (long n : perSecond) series += (series.empty() ? "" : ",") + std::to_string(n);
  std::printf("{\"command\":\"soak\",\"connections\":%ld,\"cut\":%ld,\"failed\":%ld,\"timed_out\":%s,"
              "\"seconds\":%.3f,\"rate\":%.1f,\"per_second\":[%s],\"first_error\":\"%s\"}\n",
              o.count, cut, result.failed, result.timed_out ? "true" : "false", seconds, o.count / seconds,
              series.c_str(), JsonText(firstError).c_str());
  std::fflush(stdout);
  if (result.timed_out) std::_Exit(1);
  return result.failed == 0 ? 0 : 1;
}

// ---- idle ------------------------------------------------------------------------------------

// Connections that send nothing: each holds one descriptor in the proxy, which waits for a first
// request. They come from 127.0.0.2 onwards (--sources addresses in turn), so that tens of
// thousands of them to one proxy port do not use up the ephemeral ports of 127.0.0.1 that the
// measured traffic needs; the kernel picks each port at connect time (IP_BIND_ADDRESS_NO_PORT),
// so one port may serve several addresses.
int RunIdle(const Options& o) {
  if (o.via == Via::kDirect) Usage("idle needs a proxy");
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<tcp::socket>> socks(o.count);

  auto t0 = Clock::now();
  PhaseResult opened = RunBounded(ioc, o.count, o.concurrency, o.timeout, [&](long i) -> awaitable<void> {
    auto s = std::make_unique<tcp::socket>(ioc.get_executor());
    BindSource(*s, o, i);
    co_await s->async_connect(o.proxy, use_awaitable);
    socks[i] = std::move(s);
  });
  std::printf("{\"event\":\"ready\",\"open\":%ld,\"failed\":%ld,\"timed_out\":%s,\"seconds\":%.3f}\n",
              o.count - opened.failed, opened.failed, opened.timed_out ? "true" : "false", Seconds(Clock::now() - t0));
  std::fflush(stdout);
  if (opened.timed_out) std::_Exit(1);

  std::string line;
  while (std::getline(std::cin, line) && line == "check") {
    // Still open and silent: nothing to read yet. The proxy closed it: end of stream. It answered
    // (a refusal, say) or reset it: counted apart.
    long open = 0, closed = 0, answered = 0, broken = 0;
    for (auto& s : socks) {
      if (!s) continue;
      char byte;
      ssize_t n = ::recv(s->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) ++answered;
      else if (n == 0) ++closed;
      else if (errno == EAGAIN || errno == EWOULDBLOCK) ++open;
      else ++broken;
    }
    std::printf("{\"event\":\"checked\",\"open\":%ld,\"closed\":%ld,\"answered\":%ld,\"broken\":%ld}\n", open,
                closed, answered, broken);
    std::fflush(stdout);
  }
  t0 = Clock::now();
  socks.clear();
  std::printf("{\"event\":\"closed\",\"seconds\":%.3f}\n", Seconds(Clock::now() - t0));
  std::fflush(stdout);
  return 0;
}

// ---- open ------------------------------------------------------------------------------------

struct OpenStats {
  std::vector<std::uint32_t> first_byte_us;  // of connections started inside the measured window
  long started = 0;                          // started inside the window
  long errors = 0;
  long non200 = 0;
  double lag_max_ms = 0;  // how late the latest start was against its plan
  std::string first_error;
};

// One new connection: connect, the tunnel's handshake, one GET, the whole answer. Its time runs
// from the start of connect() to the first byte of the answer. A guard closes the stream after
// `timeout` seconds, so that a silent proxy cannot hold the run.
awaitable<void> OpenOne(const Options& o, const std::string& request, bool counted, double timeout, OpenStats& st) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Stream>(ex);
  asio::steady_timer guard(ex, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout)));
  guard.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->Close();
  });
  auto t0 = Clock::now();
  try {
    co_await s->Open(o);
    Clock::time_point t1 = co_await s->SendAndAwaitFirstByte(request);
    std::int64_t body = 0;
    ResponseHead r = co_await s->ReadResponse(body);
    guard.cancel();
    s->Close();
    if (!counted) co_return;
    if (r.status != 200) ++st.non200;
    else st.first_byte_us.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
  } catch (const std::exception& e) {
    guard.cancel();
    s->Close();
    if (counted) {
      ++st.errors;
      if (st.first_error.empty()) st.first_error = Describe(e);
    }
  }
}

int RunOpen(const Options& o) {
  if (o.via != Via::kConnect && o.via != Via::kSocks5) Usage("open needs --via connect or socks5");
  asio::io_context ioc(1);
  const std::vector<Options> per_port = PerProxy(o);
  Options closing = o;
  closing.close = true;
  const std::string request = BuildRequest(closing);
  // The ports take turns, so that the starts are evenly spaced over all ports as well as on each.
  const double gap_s = 1.0 / (o.rate * static_cast<double>(per_port.size()));
  auto at = [](Clock::time_point base, double seconds) {
    return base + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto measure_from = at(start, o.warmup);
  const auto stop_at = at(measure_from, o.duration);
  OpenStats st;

  auto mark = [](const char* event) {
    std::printf("{\"event\":\"%s\"}\n", event);
    std::fflush(stdout);
  };
  asio::steady_timer measuring(ioc, measure_from), stopped(ioc, stop_at);
  measuring.async_wait([&](boost::system::error_code) { mark("measuring"); });
  stopped.async_wait([&](boost::system::error_code) { mark("stopped"); });

  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer next(ex);
        for (long n = 0;; ++n) {
          auto due = at(start, static_cast<double>(n) * gap_s);
          if (due >= stop_at) break;
          next.expires_at(due);
          co_await next.async_wait(use_awaitable);
          st.lag_max_ms = std::max(st.lag_max_ms, Seconds(Clock::now() - due) * 1000.0);
          bool counted = due >= measure_from;
          if (counted) ++st.started;
          asio::co_spawn(ex, OpenOne(per_port[n % per_port.size()], request, counted, o.timeout, st), asio::detached);
        }
      },
      asio::detached);
  ioc.run();

  std::sort(st.first_byte_us.begin(), st.first_byte_us.end());
  auto pct = [&](double p) -> double {
    if (st.first_byte_us.empty()) return 0.0;
    std::size_t i = std::min(st.first_byte_us.size() - 1, static_cast<std::size_t>(p * st.first_byte_us.size()));
    return st.first_byte_us[i] / 1000.0;
  };
  std::printf(
      "{\"command\":\"open\",\"connections\":%ld,\"completed\":%zu,\"ports\":%zu,\"rate_per_port\":%.2f,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"errors\":%ld,\"non200\":%ld,\"lag_max_ms\":%.3f,"
      "\"first_error\":\"%s\"}\n",
      st.started, st.first_byte_us.size(), per_port.size(), o.rate, pct(0.50), pct(0.99), pct(1.0), st.errors,
      st.non200, st.lag_max_ms, JsonText(st.first_error).c_str());
  return 0;
}

// ---- relay -----------------------------------------------------------------------------------

// A node far away, on loopback. Every chunk read on one side is written to the other half a
// round trip (RTT/2) after it arrived, in order. A userspace relay cannot delay the TCP
// handshake (the kernel has completed it before accept), so the handshake's round trip is
// charged to the first bytes instead: bytes from the client go on to the node no sooner than
// RTT + RTT/2 after the connection was accepted, which is when they would reach a node whose
// handshake had taken a round trip. A client that connects and sends at once thus waits
// 2 RTT for its first answer, as over a real distance. An end of stream (half-close) is
// delayed like data; a reset ends both sides at once. The node connection is opened at accept.

std::atomic<std::int64_t> g_relay_rtt_us{0};  // for connections accepted from now on
std::atomic<long> g_relay_accepted{0};
std::atomic<long> g_relay_open{0};

// Bytes held in one direction before the relay stops reading that side: at most this much is
// in flight per connection and direction, as a TCP window would allow.
constexpr std::size_t kRelayHeldMax = 4 << 20;

struct HeldChunk {
  enum class Kind { kData, kEnd, kReset };
  Clock::time_point due;
  Kind kind;
  std::vector<char> bytes;
};

struct RelayDirection {
  explicit RelayDirection(const asio::any_io_executor& ex) : wake(ex), room(ex) {}
  std::deque<HeldChunk> queue;
  std::size_t held = 0;
  asio::steady_timer wake;  // the writer waits on it: for the front chunk's time, or for a chunk at all
  asio::steady_timer room;  // the reader waits on it while more than kRelayHeldMax is held
};

class RelayPair {
 public:
  RelayPair(tcp::socket client, Clock::time_point accepted, Clock::duration rtt)
      : client_(std::move(client)),
        node_(client_.get_executor()),
        up_(client_.get_executor()),
        down_(client_.get_executor()),
        half_(rtt / 2),
        first_due_(accepted + rtt + rtt / 2) {}

  static awaitable<void> Run(std::shared_ptr<RelayPair> p, tcp::endpoint to) {
    auto [ec] = co_await p->node_.async_connect(to, asio::as_tuple(use_awaitable));
    if (ec) {
      p->Close(false);
      co_return;
    }
    boost::system::error_code ignored;
    for (tcp::socket* s : {&p->client_, &p->node_}) {
      s->set_option(tcp::no_delay(true), ignored);
      s->non_blocking(true, ignored);
    }
    auto ex = p->client_.get_executor();
    asio::co_spawn(ex, Read(p, true), asio::detached);
    asio::co_spawn(ex, Read(p, false), asio::detached);
    asio::co_spawn(ex, Write(p, true), asio::detached);
    asio::co_spawn(ex, Write(p, false), asio::detached);
  }

 private:
  // Reads one side (the client's when `up`) and queues what it got for the other.
  static awaitable<void> Read(std::shared_ptr<RelayPair> p, bool up) {
    tcp::socket& from = up ? p->client_ : p->node_;
    RelayDirection& d = up ? p->up_ : p->down_;
    for (;;) {
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
      if (p->closed_) co_return;
      std::size_t n = 0;
      if (!ec) n = from.read_some(asio::buffer(g_sink), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      auto due = Clock::now() + p->half_;
      if (up) due = std::max(due, p->first_due_);
      auto kind = !ec ? HeldChunk::Kind::kData : ec == asio::error::eof ? HeldChunk::Kind::kEnd : HeldChunk::Kind::kReset;
      d.queue.push_back({due, kind, std::vector<char>(g_sink.data(), g_sink.data() + n)});
      d.held += n;
      if (d.queue.size() == 1) d.wake.cancel();
      if (kind != HeldChunk::Kind::kData) co_return;
      while (d.held > kRelayHeldMax) {
        d.room.expires_at(Clock::time_point::max());
        co_await d.room.async_wait(asio::as_tuple(use_awaitable));
        if (p->closed_) co_return;
      }
    }
  }

  // Writes each queued chunk to the other side when it is due.
  static awaitable<void> Write(std::shared_ptr<RelayPair> p, bool up) {
    tcp::socket& to = up ? p->node_ : p->client_;
    RelayDirection& d = up ? p->up_ : p->down_;
    for (;;) {
      if (p->closed_) co_return;
      if (d.queue.empty() || d.queue.front().due > Clock::now()) {
        d.wake.expires_at(d.queue.empty() ? Clock::time_point::max() : d.queue.front().due);
        co_await d.wake.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      HeldChunk& chunk = d.queue.front();
      if (chunk.kind == HeldChunk::Kind::kEnd) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (++p->ended_ == 2) p->Close(false);
        co_return;
      }
      if (chunk.kind == HeldChunk::Kind::kReset) {
        p->Close(true);
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes), asio::as_tuple(use_awaitable));
      if (p->closed_) co_return;
      if (ec) {
        p->Close(true);
        co_return;
      }
      d.held -= chunk.bytes.size();
      d.queue.pop_front();
      d.room.cancel();
    }
  }

  // Both sides go; with `reset`, by a reset, as the side that broke did.
  void Close(bool reset) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    for (tcp::socket* s : {&client_, &node_}) {
      if (reset && s->is_open()) s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    for (RelayDirection* d : {&up_, &down_}) {
      d->wake.cancel();
      d->room.cancel();
    }
    --g_relay_open;
  }

  tcp::socket client_, node_;
  RelayDirection up_, down_;  // client to node, node to client
  Clock::duration half_;
  Clock::time_point first_due_;
  int ended_ = 0;
  bool closed_ = false;
};

awaitable<void> RelayAccept(tcp::acceptor& acceptor, tcp::endpoint to) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    auto accepted = Clock::now();
    ++g_relay_accepted;
    ++g_relay_open;
    auto rtt = std::chrono::microseconds(g_relay_rtt_us.load());
    asio::co_spawn(ex, RelayPair::Run(std::make_shared<RelayPair>(std::move(sock), accepted, rtt), to), asio::detached);
  }
}

int RunRelay(const Options& o) {
  g_relay_rtt_us = std::llround(o.rtt_ms * 1000.0);
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::string ports;
  for (const auto& to : o.relay_to) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint here(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(here.protocol());
    acceptor->bind(here);
    acceptor->listen(4096);
    ports += (ports.empty() ? "" : ",") + std::to_string(acceptor->local_endpoint().port());
    asio::co_spawn(ioc, RelayAccept(*acceptor, to), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::printf("{\"event\":\"listening\",\"ports\":[%s]}\n", ports.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::printf("{\"event\":\"stats\",\"accepted\":%ld,\"open\":%ld,\"rtt_ms\":%.3f}\n", g_relay_accepted.load(),
                  g_relay_open.load(), g_relay_rtt_us.load() / 1000.0);
    } else if (line.rfind("rtt ", 0) == 0 && std::atof(line.c_str() + 4) >= 0) {
      g_relay_rtt_us = std::llround(std::atof(line.c_str() + 4) * 1000.0);
      std::printf("{\"event\":\"rtt\",\"rtt_ms\":%.3f}\n", g_relay_rtt_us.load() / 1000.0);
    } else {
      std::printf("{\"event\":\"error\",\"line\":\"%s\"}\n", JsonText(line).c_str());
    }
    std::fflush(stdout);
  }
  // Whatever is still relayed goes with the process.
  ioc.stop();
  io.join();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  try {
    if (o.command == "rps") return RunRate(o);
    if (o.command == "bulk") return RunBulk(o);
    if (o.command == "soak") return RunSoak(o);
    if (o.command == "idle") return RunIdle(o);
    if (o.command == "open") return RunOpen(o);
    if (o.command == "relay") return RunRelay(o);
    return RunHold(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
}
