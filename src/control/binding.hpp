// Binding a line to a local port, and the first-use request through the port.
#pragma once

#include "lines/account.hpp"
#include "lines/session.hpp"
#include "port/port_context.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::control {

// The start ports callers may ask for; a saved line is restored only on a
// port in the same range.
inline constexpr std::int64_t kFirstStartPort = 1026;
inline constexpr std::int64_t kLastStartPort = 65534;

inline bool InStartRange(std::int64_t port) { return port >= kFirstStartPort && port <= kLastStartPort; }
// The highest port a line is ever bound to.
inline constexpr std::int64_t kLastPort = 65535;

// The lives the service grants, in seconds, as a line's IpTime holds them.
inline constexpr std::string_view kTwoHourLife = "7200";
inline constexpr std::string_view kOneDayLife = "86400";

// What the port listing shows of a line beyond what it is dialled with.
struct LineFacts {
  std::string_view state;
  std::string_view isp;
  std::int64_t boundAt = 0;  // Unix second of the bind
  // The filters to renew an ordinary line with, when its port renews it.
  const lines::RenewPlan* renew = nullptr;
};

// Binds a line of the ports' account to local `port`: chooses its upstream
// node, binds its session to the port in the ports' table (which takes the
// same line off every other port), and starts the first-use request through
// the port.
// `ipType` 1 is an ordinary line, node chosen from `continents` and `country`;
// any other is a static line, dialled at `server` on the port that
// `staticServerPort` (enciphered) holds. Returns (false, id) and changes
// nothing when that port deciphers to empty text, else (true, id); id is the
// session id.
std::pair<bool, std::string> PortAutoIp(const port::PortContext& ports, std::int64_t port, std::string_view sn,
                                        std::string_view server, std::string_view country, std::string_view city,
                                        std::string_view continents, std::string_view ipTime, std::string_view ip,
                                        std::int64_t ipType, std::string_view staticServerPort,
                                        const LineFacts& facts = {});

// The session of a line of `account`: an ordinary line (`isStatic` false) is
// dialled at the node `continents` and `country` choose, a static one at
// `server` on `staticNodePort`. The session id joins the account's user name
// and `ip`.
lines::Session NewSession(const lines::Account& account, std::string_view sn, std::string_view server,
                          std::string_view country, std::string_view city, std::string_view continents,
                          std::string_view ipTime, std::string_view ip, bool isStatic, std::int64_t staticNodePort,
                          const LineFacts& facts);

// Starts one GET of the first-use page through the local port, as a client
// `access` lets in, and returns at once. The exit IP its answer reports goes
// to `health` (when given); the rest of the answer, and any failure, are
// dropped.
void DeductionTrigger(const port::ClientAccess& access, std::int64_t port,
                      std::shared_ptr<lines::LineHealth> health = nullptr);

}  // namespace vireo::control
