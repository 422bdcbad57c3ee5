// The credentials a line is dialled with at its node (the composed user name, the hashed password, the version), and the dialer that signs in with them.
#include "port/node_credentials.hpp"

#include "base/md5.hpp"
#include "base/number.hpp"

#include <atomic>

namespace vireo::port {
namespace {

constexpr std::int64_t kTwoHourLine = 7200;

}  // namespace

// The node password is the MD5 of the account password, which is set once at
// start; each worker thread hashes it once, not once per connection.
const std::string& NodePassword(const lines::Account& account) {
  thread_local std::string from;
  thread_local std::string hashed;
  if (hashed.empty() || from != account.password) {
    hashed = base::Md5(account.password);
    from = account.password;
  }
  return hashed;
}

std::string UpstreamUserName(const lines::Session& s, std::string_view userName) {
  std::string name(userName);
  name.reserve(160);
  for (const std::string* field :
       {&s.Country, &s.City, &s.Sn, &s.Server, &s.SessionId, &s.IpTime, &s.Deduction, &s.Ip}) {
    name += '-';
    name += *field;
  }
  if (s.Deduction == "2") {
    name += '-';
    name += s.MacAdd;
    name += '-';
    name += std::to_string(s.MacTime);
  }
  name += '-';
  name += s.Extend;
  name += '-';
  name += std::to_string(s.ClientType);
  name += '-';
  name += std::to_string(s.UseType);
  return name;
}

NodeLogin LoginOf(const lines::Session& s, const lines::Account& account, std::chrono::milliseconds dialLimit) {
  return NodeLogin{s.ForwardIp + ":" + std::to_string(s.ForwardPort), UpstreamUserName(s, account.userName),
                   NodePassword(account), UpstreamVersion(s), dialLimit};
}

int UpstreamVersion(const lines::Session& s) {
  return base::ParseNumber(s.IpTime) == kTwoHourLine && s.UseType == 0 ? 6 : 5;
}

upstream::NodeDialer NodeDialer(const NodeLogin& login) {
  return upstream::NodeDialer{login.node, login.user, login.password, static_cast<std::uint8_t>(login.version),
                              login.dialLimit};
}

}  // namespace vireo::port
