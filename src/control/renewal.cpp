// Renewal of a dead or expiring line on its own port.
#include "control/renewal.hpp"

#include "base/counters.hpp"
#include "base/logger.hpp"
#include "lines/renewal_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <string>

namespace vireo::control {
namespace {

namespace asio = boost::asio;

// The log's words.
constexpr std::string_view kRenewLog = "Renew: port";
constexpr std::string_view kDead = "(dead)";
constexpr std::string_view kExpiring = "(expiring)";
constexpr std::string_view kRenewFailed = "renewal failed:";
constexpr std::string_view kNoLineBound = "no line bound";
constexpr std::string_view kRenewEnded = "renewal ended: the port was released or bound again meanwhile";
constexpr std::string_view kNextTry = "; next try in";
constexpr std::string_view kOverBudget = "renewals in the last hour already; the port stays as it is until";

constexpr auto kLookEvery = std::chrono::seconds(1);

enum class Why { kDead, kExpiring };

}  // namespace

struct Renewals::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, const port::PortContext& p, const ApiEnv& e, BalanceCache& b)
      : timer(executor), ports(p), env(e), balances(b) {}

  asio::steady_timer timer;
  const port::PortContext& ports;
  const ApiEnv& env;
  BalanceCache& balances;
  std::map<std::int64_t, lines::RenewalBudget> budgets;  // touched on the executor only
  bool stopped = false;

  asio::awaitable<void> Loop() {
    auto self = shared_from_this();
    while (!stopped) {
      timer.expires_after(kLookEvery);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped) break;
      Look(env.now());
    }
  }

  // Starts the renewals that are due, within their budgets.
  void Look(std::int64_t now) {
    for (auto& [port, line] : ports.table.Entries()) {
      if (!line.Renew || line.Static) continue;
      const std::optional<std::int64_t> ends = lines::ExpiresAt(line.BoundAt, line.IpTime, line.Static);
      const lines::LineState state = line.Health ? line.Health->Read(now, ends).state : lines::LineState::kUnknown;
      Why why;
      if (state == lines::LineState::kDead) {
        why = Why::kDead;
      } else if (ends && now >= *ends - kRenewBeforeEnd) {
        why = Why::kExpiring;
      } else {
        continue;
      }
      lines::RenewalBudget& budget = budgets[port];
      const lines::RenewalBudget::Verdict verdict = budget.TryStart(now);
      // The port's clients wait for a replacement only while one is coming.
      if (line.Health && verdict != lines::RenewalBudget::Verdict::kStart &&
          verdict != lines::RenewalBudget::Verdict::kUnderWay) {
        line.Health->SetReplacing(false);
      }
      switch (verdict) {
        case lines::RenewalBudget::Verdict::kStart:
          if (line.Health && why == Why::kDead) line.Health->SetReplacing(true);
          asio::co_spawn(timer.get_executor(), Renew(port, std::move(line), why), asio::detached);
          break;
        case lines::RenewalBudget::Verdict::kOverBudget:
          if (budget.FirstRefusal()) {
            base::Logger().Info(kRenewLog, port, line.Ip + ":", lines::RenewalBudget::kRenewalsPerHour, kOverBudget,
                                budget.NotBefore(now));
          }
          break;
        case lines::RenewalBudget::Verdict::kUnderWay:
        case lines::RenewalBudget::Verdict::kBackingOff: break;
      }
    }
  }

  asio::awaitable<void> Renew(std::int64_t port, lines::Session old, Why why) {
    auto self = shared_from_this();
    lines::PortTable& table = ports.table;
    // Released, or bound again without renewing, while the service was asked:
    // the line granted is then not bound.
    auto stillWanted = [&table, port, sn = old.Sn] {
      const std::optional<lines::Session> now = table.Load(port);
      return now && now->Sn == sn && now->Renew.has_value();
    };
    std::string answer;
    try {
      answer = co_await RenewLine(port, *old.Renew, stillWanted, ports, env, balances);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    // Whatever came of it, the old line's clients wait no longer.
    if (old.Health) old.Health->SetReplacing(false);
    lines::RenewalBudget& budget = budgets[port];
    const std::string bound = ":" + std::to_string(port) + "\r\n";
    const std::optional<lines::Session> now = table.Load(port);
    if (answer.ends_with(bound) && now && now->Sn != old.Sn) {
      budget.Succeeded();
      base::Traffic& traffic = base::PortTraffic(port);
      (why == Why::kDead ? traffic.renewedDead : traffic.renewedExpiring).fetch_add(1, std::memory_order_relaxed);
      base::Logger().Info(kRenewLog, port, old.Ip, "->", now->Ip, why == Why::kDead ? kDead : kExpiring);
      co_return;
    }
    const std::int64_t at = env.now();
    budget.Failed(at);
    if (!stillWanted()) {
      // The port was released, or bound again without renewing, meanwhile: a
      // line granted for it is not bound.
      base::Logger().Info(kRenewLog, port, old.Ip, kRenewEnded);
      co_return;
    }
    const std::string told = answer.empty() ? std::string(kNoLineBound) : answer;
    base::Logger().Info(kRenewLog, port, old.Ip, kRenewFailed, told + std::string(kNextTry),
                        std::to_string(budget.NotBefore(at) - at) + "s");
  }
};

Renewals::Renewals(asio::any_io_executor executor, const port::PortContext& ports, const ApiEnv& env,
                   BalanceCache& balances)
    : state_(std::make_shared<State>(std::move(executor), ports, env, balances)) {}

Renewals::~Renewals() {
  asio::post(state_->timer.get_executor(), [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

void Renewals::Start() { asio::co_spawn(state_->timer.get_executor(), state_->Loop(), asio::detached); }

void Renewals::Wake() {
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace vireo::control
