// The control API's handlers: get_ip, static and port_free.
#pragma once

#include "base/concurrent_map.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace vireo::control {

// "<user>-<ip_time>" -> Unix second until which a zero balance is remembered.
// The control side keeps one for the process and hands it to GetIp; requests
// under way at once share it.
using BalanceCache = base::ConcurrentMap<std::string, std::int64_t>;

// ---------------------------------------------------------------------------
// Control handlers. Each gives the whole plain-text body of a 200 answer.
// GetIp and Static are coroutines on the control API's I/O thread: their
// service calls (up to 30 s each) suspend them, and no other request waits
// for them. They log nothing themselves; each port listener they start logs
// its start.
// ---------------------------------------------------------------------------

class QueryParams;

// Where the handlers reach the service, and their clock.
struct ApiEnv {
  std::string accountApi;              // scheme and host of the account API
  std::string resourceApi;             // scheme and host of the resource API
  std::function<std::int64_t()> now;   // Unix time in whole seconds
};

// The service's own hosts over HTTPS and the system clock.
const ApiEnv& DefaultApiEnv();

// GET /api/get_ip: checks the balance, asks for lines of the ports' account
// and binds each usable one to the next local port this process can serve,
// from "port" up. Answers one "IntIp:port\r\n" per bound port, or a fixed
// failure text. A zero balance is remembered a few seconds in `balances`.
// `query`, `ports`, `env` and `balances` must outlive the coroutine.
boost::asio::awaitable<std::string> GetIp(const QueryParams& query, const port::PortContext& ports, const ApiEnv& env,
                                          BalanceCache& balances);
// Asks for one line with `plan`'s filters, as get_ip does (balance, then the
// line list), and binds it to `port` in place of the port's line, marked to
// renew with the same plan. `stillWanted` is asked before the bind. Answers
// as get_ip does: the port's line on success, else a failure text or "".
boost::asio::awaitable<std::string> RenewLine(std::int64_t port, const lines::RenewPlan& plan,
                                              std::function<bool()> stillWanted, const port::PortContext& ports,
                                              const ApiEnv& env, BalanceCache& balances);
// GET /api/static: binds the account's static lines the same way.
boost::asio::awaitable<std::string> Static(const QueryParams& query, const port::PortContext& ports,
                                           const ApiEnv& env);
// GET /api/port_free: releases one port's line, or every port's when "port"
// reads as 0. Listeners stay. Always "Success". Never waits.
std::string PortFree(const port::PortContext& ports, const QueryParams& query);

}  // namespace vireo::control
