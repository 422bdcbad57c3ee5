// Start-up, account state and the service client.
#pragma once

#include <cstdint>
#include <string>

namespace vireo::Proxy {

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

}  // namespace vireo::Proxy
