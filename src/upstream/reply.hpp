// The codes of the exchange with a node, and the reader of its reply. No I/O here.
#pragma once

#include "base/errors.hpp"
#include "upstream/address.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

struct BoundResult {
  Addr bound;
  base::Error err;
  std::uint8_t nodeReply = 0;  // the node's reply code when it refused the request
  // The request could not be sent, or the connection ended before the first
  // byte of a reply: the node refused nothing.
  bool beforeReply = false;
  // Bytes the destination sent that came in the same receive as the reply,
  // behind it: the first of the tunnel's data, for the caller to pass on.
  std::string early;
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
  std::size_t length = 0;  // of the whole reply, once it is done and granted
};
ReplyStep ReadReply(std::span<const std::uint8_t> received, std::uint8_t version);

}  // namespace vireo::upstream
