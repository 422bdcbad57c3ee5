// Start-up after option parsing: validation, sign-in, the control routes and the API server.
#include "app/start.hpp"
#include "app/stop.hpp"

#include "app/sign_in.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "control/handlers.hpp"
#include "control/port_listing.hpp"
#include "control/renewal.hpp"
#include "control/state_file.hpp"
#include "control/status_page.hpp"
#include "control/request.hpp"
#include "control/server.hpp"
#include "lines/account.hpp"
#include "port/port_context.hpp"
#include "service/service_client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vireo::app {
namespace {

constexpr std::string_view kStarted = "Successfully started";
constexpr std::string_view kApiUrlPrefix = "ApiUrl: http://127.0.0.1:";

// Standard output is written directly, one line per call, with no buffering.
void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The log's queued lines are written first.
[[noreturn]] void Exit(int status) {
  base::Logger().Flush();
  std::_Exit(status);
}

boost::asio::awaitable<control::RouteReply> UiRoute(const control::QueryParams&) {
  control::RouteReply reply{control::UiPage(), std::string(control::kHtmlContentType), {}};
  reply.fields = {{"Content-Security-Policy", control::UiContentSecurityPolicy()},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"},
                  {"Cache-Control", "no-store"}};
  co_return reply;
}

// The control routes, over the ports of `ports`; `balances` is get_ip's.
void RegisterRoutes(control::ApiServer& server, const port::PortContext& ports, control::BalanceCache& balances) {
  const control::ApiEnv& env = control::DefaultApiEnv();
  server.Get("/api/get_ip", [&ports, &env, &balances](const control::QueryParams& query) {
    return control::GetIp(query, ports, env, balances);
  });
  server.Get("/api/port_free", [&ports](const control::QueryParams& query) -> boost::asio::awaitable<std::string> {
    co_return control::PortFree(ports, query);
  });
  server.Get("/api/static", [&ports, &env](const control::QueryParams& query) {
    return control::Static(query, ports, env);
  });
  server.GetReply("/api/ports", [&ports](const control::QueryParams&) -> boost::asio::awaitable<control::RouteReply> {
    co_return control::RouteReply{control::PortsJson(control::PortRows(ports.table)),
                                  std::string(control::kJsonContentType), {}};
  });
  server.GetReply("/metrics", [&ports](const control::QueryParams&) -> boost::asio::awaitable<control::RouteReply> {
    co_return control::RouteReply{control::MetricsText(control::GatherMetrics(ports.table)),
                                  std::string(control::kMetricsContentType), {}};
  });
  server.GetReply("/ui", UiRoute);
  // The calls that spend the balance.
  server.LogCallersOf("/api/get_ip");
  server.LogCallersOf("/api/static");
}

}  // namespace

void SignInAndServe(const std::string& email, const std::string& pwd, std::int64_t apiPort,
                    const std::string& local, PortTableFile table, control::ApiServerOptions api,
                    port::PortSettings settings, port::ProxyWorkers& workers) {
  auto& log = base::Logger();
  log.Info(email + "_" + local);  // the password is never logged

  if (email.empty() || pwd.empty() || apiPort == 0 || local.empty()) {
    PrintLine(kParameterError);
    Exit(1);
  }
  lines::Account signingIn;
  signingIn.email = email;
  signingIn.password = pwd;
  base::Logger().Info("InitProxy--1");
  signingIn.intIp = base::BracketedHost(local);  // an IPv6 literal stands in brackets before ":port"

  auto [ok, reason] = app::GetProxyDomain(signingIn);
  if (!ok) {
    base::Logger().Info("GetProxyDomainErr:", reason);
    PrintLine(reason);
    Exit(1);
  }
  // From here on the account and the settings are only read. They, the port
  // table, the ports' context and the balance cache live in this frame, which
  // never returns: the process ends in Exit.
  const lines::Account account = std::move(signingIn);
  lines::PortTable portTable(control::PortTableHooks(account, settings.limits.nodeDial));
  const port::PortContext ports{account, portTable, settings, workers};
  control::BalanceCache balances;
  control::ApiServer server(std::move(api));
  // Renewals run on the control API's thread, as its calls do; a port tells
  // them of a dead line before any port serves.
  control::Renewals renewals(server.Executor(), ports, control::DefaultApiEnv(), balances);
  portTable.OnLineDied([&renewals](std::int64_t) { renewals.Wake(); });
  renewals.Start();

  // The saved lines are bound again before the control API listens: its first
  // call already finds them. Nothing here calls the service.
  if (table.restore) control::RestorePortTable(ports, table.folder, email, control::DefaultApiEnv().now());
  control::StartStateWriter(portTable, std::move(table.folder), email);

  RegisterRoutes(server, ports, balances);
  SetStoppableApi(&server);
  PrintLine(kStarted);
  PrintLine(std::string(kApiUrlPrefix) + std::to_string(apiPort));

  base::Error err = server.ListenAndServe(apiPort);
  // Closed for a stop: the stop watcher ends the process once the ports drained.
  while (Stopping()) ::pause();
  base::Logger().Info("RunApiPortErr:", err.Text());
  Exit(1);
}

}  // namespace vireo::app
