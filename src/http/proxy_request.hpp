// Where a plain-HTTP proxy request goes, from the request line and Host field
// its parser reported, and the refusal texts of a request line that does not
// parse.
#pragma once

#include "base/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vireo::http {

// Whether a method is CONNECT, in any case.
bool IsConnect(std::string_view method);

// The destination "host:port" of a request: a CONNECT target as sent, the
// authority of an absolute-form target, or else the Host field; the port is
// 443 for CONNECT and 80 otherwise when none is given. An IP literal keeps its
// brackets, a registered name is percent-decoded. The host is empty when the
// request names none (OPTIONS *, an empty Host). Fails when the authority does
// not parse.
base::Error ResolveDestination(bool connect, std::string_view target, std::string_view host, std::string& destination);

// The authority of an absolute target "scheme://authority[/path][?query]",
// or nothing when the target does not begin with a scheme and "//".
std::optional<std::string_view> AuthorityOf(std::string_view target);
// Whether a request target names its destination: "scheme://authority...".
inline bool IsAbsoluteForm(std::string_view target) { return AuthorityOf(target).has_value(); }

// The refusal text for a head the framing parser refused, when its fault is
// in the request line: no line end yet ("http decoder data line err:" and the
// head's start), or a method or target missing. Empty otherwise.
std::string RequestLineFault(std::string_view head);

}  // namespace vireo::http
