// Renewal: a port marked to renew replaces its line by itself, on the same
// port, once the line dies or a minute before it expires. Each renewal buys a
// line as get_ip does, so it is never on by default, and a budget keeps a
// line that dies at once every time from draining the balance.
#pragma once

#include "control/handlers.hpp"
#include "port/port_context.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace vireo::control {

// How long before its end an expiring line is replaced.
inline constexpr std::int64_t kRenewBeforeEnd = 60;

class Renewals {
 public:
  // Works on `executor` (the control API's I/O thread, which the line calls
  // need); `ports`, `env` and `balances` outlive it.
  Renewals(boost::asio::any_io_executor executor, const port::PortContext& ports, const ApiEnv& env,
           BalanceCache& balances);
  ~Renewals();
  Renewals(const Renewals&) = delete;
  Renewals& operator=(const Renewals&) = delete;

  // Looks at the renewing ports once a second from now on.
  void Start();
  // From any thread: look at once (a line has just died).
  void Wake();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vireo::control
