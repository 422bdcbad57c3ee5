// The signed-in account: the credentials and node domains every line is dialled with.
#pragma once

#include <cstdint>
#include <string>

namespace vireo::lines {

// Account state: written during start-up, before the control API listens,
// and only read afterwards (no locks needed).
inline std::string Email;
inline std::string Pwd;
inline std::string IntIp;
inline std::string UserName;
inline std::string AsProxyDomain;
inline std::string EuProxyDomain;
inline std::string NaProxyDomain;
inline std::int64_t ServerPort = 0;

// The node port of ordinary lines.
inline constexpr std::int64_t kNodePort = 80;

}  // namespace vireo::lines
