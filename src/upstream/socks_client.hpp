// The upstream SOCKS client: dials a destination through a SOCKS node with
// username/password authentication. It speaks standard SOCKS5 and the
// service's version-6 variant, which is the same exchange with version byte 6
// in the greeting, the method selection, the request and the reply (the
// username/password sub-negotiation keeps its own version 1).
#pragma once

#include "base/errors.hpp"
#include "upstream/address.hpp"
#include "upstream/node_io.hpp"
#include "upstream/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::upstream {

// Splits "host:port" ("[host]:port" when the host has colons) without looking
// at the port. Failures name the address and what is wrong with it.
struct HostPort {
  std::string_view host;
  std::string_view port;
  base::Error err;
};
HostPort SplitHostPort(std::string_view address);

// SplitHostPort plus a decimal port that must lie in 1..65535.
struct SplitResult {
  std::string_view host;
  int port = 0;
  base::Error err;
};
SplitResult splitHostPort(std::string_view address);

// The record every dial failure is wrapped in.
struct OpError {
  std::string Op;               // the command text
  std::string Net;              // the network asked for
  std::optional<Addr> Source;   // the node
  std::optional<Addr> Dest;     // the destination
  base::Error Err;               // the cause

  // "<op> <net> <source>-><dest>: <cause>", leaving out what is absent.
  std::string Text() const;
  base::Error ToError() const { return base::Error(Text()); }
};

// A caller's handle on a dial: it may carry a deadline and may be cancelled,
// from any thread. A default-constructed Context is no context at all ("nil");
// Background() never ends. Copies share one state.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background();
  static Context WithCancel();
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(Clock::duration timeout);

  explicit operator bool() const { return state_ != nullptr || background_; }
  bool IsBackground() const { return background_; }
  std::optional<Clock::time_point> Deadline() const;

  // Ends the context with "context canceled". Safe from any thread.
  void Cancel() const;
  // Why the context ended, or empty while it runs.
  base::Error Err() const;
  // Completes when the context ends, with Err(). Must be awaited on a
  // single-threaded executor, as all of ours are.
  boost::asio::awaitable<base::Error> Done() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool background_ = false;
};

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

// Username/password authentication.
struct UsernamePassword {
  std::string Username;
  std::string Password;

  // Method 0 succeeds at once; method 2 runs the sub-negotiation on `rw`.
  boost::asio::awaitable<base::Error> Authenticate(const Context& ctx, tcp::socket& rw,
                                                  AuthMethod auth) const;
};

// A dialled node connection and the address the node reported as bound.
struct Conn {
  tcp::socket conn;
  std::optional<Addr> boundAddr;

  // The bound address, or nullptr when there is none.
  const Addr* BoundAddr() const { return boundAddr ? &*boundAddr : nullptr; }
};

struct ConnResult {
  Conn conn;
  base::Error err;
};

using ProxyDialFunc = std::function<boost::asio::awaitable<DialResult>(
    const Context& ctx, std::string_view network, std::string_view address)>;
using AuthenticateFunc = std::function<boost::asio::awaitable<base::Error>(
    const Context& ctx, tcp::socket& rw, AuthMethod auth)>;

// A SOCKS client for one node. Read-only once built; may serve several tasks
// at once. The string arguments of its operations must outlive the awaited
// operation.
struct Dialer {
  Command cmd = CmdConnect;
  std::string proxyNetwork;   // how the node is reached: "tcp"
  std::string proxyAddress;   // the node, "host:port"
  ProxyDialFunc ProxyDial;    // opens the node connection; TCP dial when absent
  std::vector<AuthMethod> AuthMethods;
  AuthenticateFunc Authenticate;
  std::uint8_t version = 5;   // 5, or 6 for the service's variant
  // Bounds Dial from the node connect to the end of the reply, so that a node
  // that accepts and then stays silent cannot hold a connection. Zero: no bound.
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(30);

  // Connects to `address` through the node; on success the node connection
  // itself, now carrying the destination's bytes.
  boost::asio::awaitable<DialResult> Dial(std::string_view network, std::string_view address) const;
  // The first half of Dial, done ahead of need: opens the node connection,
  // greets the node and signs in, within DialTimeout. On success the
  // connection waits for one request.
  boost::asio::awaitable<DialResult> DialSignedIn() const;
  // The second half: sends the request for `address` on `signedIn`, a
  // connection from DialSignedIn, and reads the reply within DialTimeout.
  // Fails as Dial does; `beforeReply` tells a connection found closed.
  boost::asio::awaitable<DialResult> RequestOn(tcp::socket signedIn, std::string_view network,
                                               std::string_view address) const;
  // Runs the handshake on `c`, which the caller opened and keeps owning (also
  // on failure); on success the address the node bound.
  boost::asio::awaitable<BoundResult> DialWithConn(const Context& ctx, tcp::socket& c,
                                                   std::string_view network,
                                                   std::string_view address) const;
  // Like Dial, under `ctx`: when it ends, the dial fails at once.
  boost::asio::awaitable<ConnResult> DialContext(const Context& ctx, std::string_view network,
                                                 std::string_view address) const;

 private:
  base::Error validateTarget(std::string_view network, std::string_view address) const;
  base::Error opError(std::string_view network, std::string_view address, base::Error cause) const;
  // The greeting that opens the exchange, or why none can be made.
  struct Greeting {
    std::array<std::uint8_t, 2 + 255> bytes;
    std::size_t n = 0;
    base::Error err;
  };
  Greeting greeting() const;
  // Opens the node connection. Without ProxyDial the greeting goes out as
  // part of the dial, and `greeted` tells so.
  boost::asio::awaitable<DialResult> dialNode(const Context& ctx, bool& greeted) const;
  boost::asio::awaitable<DialResult> dialAndConnect(std::string_view network,
                                                    std::string_view address) const;
  boost::asio::awaitable<BoundResult> dialWithConn(const Context& ctx, tcp::socket& c, std::string_view network,
                                                   std::string_view address, bool greeted) const;
  boost::asio::awaitable<BoundResult> connect(const Context& ctx, tcp::socket& c,
                                              std::string_view address, bool greeted) const;
  boost::asio::awaitable<BoundResult> negotiate(const Context& ctx, tcp::socket& c,
                                                std::string_view host, int port, bool greeted) const;
  boost::asio::awaitable<base::Error> signIn(const Context& ctx, tcp::socket& c, bool greeted) const;
  boost::asio::awaitable<BoundResult> request(tcp::socket& c, std::string_view host, int port) const;
  boost::asio::awaitable<DialResult> dialSignedIn() const;
  boost::asio::awaitable<DialResult> requestOn(tcp::socket& c, std::string_view network,
                                               std::string_view address) const;
  // The failure of a dial whose DialTimeout ran out.
  DialResult timedOut(const boost::asio::any_io_executor& ex, std::string_view network,
                      std::string_view address) const;
  // `work` raced against DialTimeout; the loser is cancelled.
  boost::asio::awaitable<DialResult> withinLimit(boost::asio::awaitable<DialResult> work,
                                                 std::string_view network, std::string_view address) const;
};

// A CONNECT dialer for the node at `address`, reached over `network`.
Dialer NewDialer(std::string_view network, std::string_view address);

// The node's and the destination's addresses for an operation error; err is
// set when either does not split.
struct PathAddrs {
  Addr proxy;
  Addr dst;
  base::Error err;
};
PathAddrs pathAddrs(std::string_view proxyAddress, std::string_view address);

}  // namespace vireo::upstream
