// The credentials a line is dialled with at its node: the composed user name, the hashed password, the version.
#pragma once

#include "lines/session.hpp"

#include <string>
#include <string_view>

namespace vireo::port {

// The upstream credentials of a session: the composed user name, and the SOCKS
// version its line is dialled with (6 for two-hour lines of use type 0).
std::string UpstreamUserName(const lines::Session& s, std::string_view userName);
int UpstreamVersion(const lines::Session& s);

// The MD5 of the account password, hashed once per thread.
const std::string& NodePassword();

// What a node checks when a connection signs in for a line, besides the
// password, which is the account's own (NodePassword) for every line.
struct NodeLogin {
  std::string node;  // "host:port"
  std::string user;
  int version = 5;
  bool operator==(const NodeLogin&) const = default;
};
NodeLogin LoginOf(const lines::Session& session);

}  // namespace vireo::port
