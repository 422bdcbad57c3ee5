// Sign-in: asks the service for the account's user name and node domains.
#pragma once

#include "lines/account.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vireo::app {

// Sign-in results.
inline constexpr std::string_view kSignInOk = "success";
inline constexpr std::string_view kSignInFailed = "Failed to obtain user node domain name interface";
inline constexpr std::string_view kSignInJsonFailed =
    "Obtaining user node domain name result JSON parsing failed:";

// Signs in with the account's e-mail and password. On success fills its user
// name, its three node domains and its node port, and returns
// (true, "success"); otherwise returns false with the reason and leaves the
// account as it was.
std::pair<bool, std::string> GetProxyDomain(lines::Account& account);

// GetProxyDomain against another base URL (scheme and host), for tests.
std::pair<bool, std::string> GetProxyDomainAt(std::string_view apiBase, lines::Account& account);

}  // namespace vireo::app
