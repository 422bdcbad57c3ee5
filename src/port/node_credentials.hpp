// The credentials a line is dialled with at its node (the composed user name, the hashed password, the version), and the dialer that signs in with them.
#pragma once

#include "lines/account.hpp"
#include "lines/session.hpp"
#include "upstream/node_dialer.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vireo::port {

// The upstream credentials of a session: the composed user name, and the SOCKS
// version its line is dialled with (6 for two-hour lines of use type 0).
std::string UpstreamUserName(const lines::Session& s, std::string_view userName);
int UpstreamVersion(const lines::Session& s);

// The MD5 of the account password, hashed once per thread.
const std::string& NodePassword(const lines::Account& account);

// What a node checks when a connection signs in for a line (the password is
// the account's own, NodePassword, for every line), and how long a dial with
// it may take.
struct NodeLogin {
  std::string node;  // "host:port"
  std::string user;
  std::string password;
  int version = 5;
  std::chrono::milliseconds dialLimit{0};
  bool operator==(const NodeLogin&) const = default;
};
NodeLogin LoginOf(const lines::Session& session, const lines::Account& account, std::chrono::milliseconds dialLimit);

// The dialer of connections that sign in with `login`, bounded by its dial
// limit.
upstream::NodeDialer NodeDialer(const NodeLogin& login);

}  // namespace vireo::port
