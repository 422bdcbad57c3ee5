// The Session model: one line as it is bound to a port and dialled through its node.
#pragma once

#include "lines/line_health.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vireo::lines {

// What a renewing port asks the service for when it replaces its line: the
// filters of the get_ip call that bound it ("" is no filter).
struct RenewPlan {
  std::string country;
  std::string state;
  std::string city;
  std::string zip;
  std::string isp;
  std::int64_t ipTime = 1;  // 1: two-hour lines, 2: one-day lines

  bool operator==(const RenewPlan&) const = default;
};

// The health of one bound line, shared by every copy of its session (the
// connections' copies record their dials in it). It is no part of what the
// line is: sessions compare equal whatever it holds.
struct SharedHealth {
  std::shared_ptr<LineHealth> p;
  LineHealth* operator->() const { return p.get(); }
  explicit operator bool() const { return static_cast<bool>(p); }
  bool operator==(const SharedHealth&) const { return true; }
};

// One bound line. Readers always work on their own copy.
struct Session {
  std::string Sn;           // the line's serial; one line lives on at most one port
  std::string Server;
  std::string Country;      // letter case as the service sent it
  std::string City;
  std::string Continent;    // an ordinary line's, spaces removed: chooses its node
  std::string SessionId;    // Md5(user name + exit IP), lower-case hex
  std::string IpTime;       // line life in seconds: "7200" or "86400"
  std::string ForwardIp;    // upstream node host
  std::int64_t ForwardPort = 0;
  std::string Deduction;
  std::string Ip;           // exit IP exactly as the service sent it
  std::string MacAdd;
  std::int64_t MacTime = 0;
  std::string Extend;
  std::int64_t ClientType = 0;
  std::int64_t UseType = 0;
  // Shown in the port listing only; none of these reaches the node.
  std::string State;         // as the service sent them
  std::string Isp;
  bool Static = false;       // a static line (its IpTime reads as a one-day line)
  std::int64_t BoundAt = 0;  // Unix second at which the line was bound to the port
  // Set when the port replaces the line by itself once it dies or nears its
  // end, with the filters to ask for the next one.
  std::optional<RenewPlan> Renew;
  SharedHealth Health;  // made when the line is bound to a port

  bool operator==(const Session&) const = default;
};

// The fields every bound line shares; `PortAutoIp` starts from a copy.
inline const Session kSessionTemplate = [] {
  Session s;
  s.MacAdd = "";
  s.MacTime = 0;
  s.Extend = "api_";
  s.ClientType = 2;
  s.UseType = 0;
  return s;
}();

}  // namespace vireo::lines
