// The upstream SOCKS client: dials a destination through a SOCKS node with
// username/password authentication. It speaks standard SOCKS5 and the
// service's version-6 variant, which is the same exchange with version byte 6
// in the greeting, the method selection, the request and the reply (the
// username/password sub-negotiation keeps its own version 1).
#pragma once

#include "base/errors.hpp"
#include "upstream/node_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::upstream {

// A SOCKS command.
class Command {
 public:
  constexpr explicit Command(int value) : value_(value) {}
  constexpr int Value() const { return value_; }
  // "socks connect", "socks bind", or "socks <n>".
  std::string String() const;
  friend constexpr bool operator==(Command, Command) = default;

 private:
  int value_;
};

inline constexpr Command CmdConnect{1};
inline constexpr Command CmdBind{2};

// An authentication method, one byte on the wire.
using AuthMethod = std::uint8_t;
inline constexpr AuthMethod AuthMethodNotRequired = 0;
inline constexpr AuthMethod AuthMethodUsernamePassword = 2;
inline constexpr AuthMethod AuthMethodNoAcceptableMethods = 255;

// The reply code of a node's reply.
class Reply {
 public:
  constexpr explicit Reply(int code) : code_(code) {}
  constexpr int Code() const { return code_; }
  // "succeeded", "general SOCKS server failure", ... or "unknown code: <n>".
  std::string String() const;

 private:
  int code_;
};

// Failure causes of the exchange with a node.
inline constexpr std::string_view kUnexpectedVersion = "unexpected protocol version ";
inline constexpr std::string_view kUnknownError = "unknown error ";
inline constexpr std::string_view kNonZeroReserved = "non-zero reserved field";
inline constexpr std::string_view kUnknownAddressType = "unknown address type ";

// A SOCKS address: an IP or else a name, and a port.
struct Addr {
  std::string Name;                          // set when the host is not an IP
  std::optional<boost::asio::ip::address> IP;  // empty when Name is used
  int Port = 0;

  std::string_view Network() const { return "socks"; }
  // host:port, the host in brackets when it contains a colon.
  std::string String() const;
};

// The text of a possibly absent address: "<nil>" when there is none.
std::string String(const Addr* a);

// Parses an IP address in text form (dotted IPv4 or IPv6, no zone).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);
// The canonical text of an IP: dotted decimal for IPv4 and IPv4-mapped
// addresses, the compressed lower-case form for other IPv6 addresses.
std::string IPString(const boost::asio::ip::address& ip);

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

struct BoundResult {
  Addr bound;
  base::Error err;
  std::uint8_t nodeReply = 0;  // the node's reply code when it refused the request
};

// One step of reading a node's reply (V, rep, 0, atyp, the bound address,
// two port bytes) from the bytes received so far: either the reply is done
// (the bound address, or the failure with the node's code when it refused),
// or it needs `need` bytes in all, more than were received. The length comes
// from the reply's own fields, so nothing after it is ever read.
struct ReplyStep {
  std::size_t need = 0;
  bool done = false;
  BoundResult result;
};
ReplyStep ReadReply(std::span<const std::uint8_t> received, std::uint8_t version);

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
  boost::asio::awaitable<DialResult> dialNode(const Context& ctx) const;
  boost::asio::awaitable<DialResult> dialAndConnect(std::string_view network,
                                                    std::string_view address) const;
  boost::asio::awaitable<BoundResult> connect(const Context& ctx, tcp::socket& c,
                                              std::string_view address) const;
  boost::asio::awaitable<BoundResult> negotiate(const Context& ctx, tcp::socket& c,
                                                std::string_view host, int port) const;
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
