// The exit IP an IP-information page reports: the first-use request of a line
// fetches one through the line, and its answer names the address the
// destinations see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vireo::lines {

// The `ip` member of a JSON object answer when it holds an IP address, else
// the first IPv4 or IPv6 literal in the body; none when there is neither.
// IPv6 addresses come back in their canonical form.
std::optional<std::string> ExitIpOf(std::string_view body);

}  // namespace vireo::lines
