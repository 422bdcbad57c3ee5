// The signed-in account: the credentials and node domains every line is dialled with.
#pragma once

#include <cstdint>
#include <string>

namespace vireo::lines {

// The node port of ordinary lines.
inline constexpr std::int64_t kNodePort = 80;

// The account as sign-in leaves it. Built once during start-up, before the
// control API listens, and only read afterwards: whoever needs it is handed a
// const reference (no locks needed).
struct Account {
  std::string email;
  std::string password;
  std::string intIp;           // the host the answers name the ports by, bracketed when IPv6
  std::string userName;
  std::string asProxyDomain;
  std::string euProxyDomain;
  std::string naProxyDomain;
  std::int64_t serverPort = 0;  // the node port of ordinary lines
};

}  // namespace vireo::lines
