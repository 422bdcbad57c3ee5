/*
 * Starts the proxy: checks the start parameters, stores them in the shared Email, Pwd and IntIp,
 * fetches the proxy domain, then serves the control API until that fails. InitProxy drives these
 * steps in order and ends the process with status 1 when one of them fails. The monitoring routes
 * wrap the text builders of the monitor code in replies with their content types.
 */
#include "Proxy/Start.hpp"

#include "Proxy/Api.hpp"
#include "Proxy/Center.hpp"
#include "Proxy/Monitor.hpp"
#include "Proxy/Server.hpp"
#include "lib/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vireo::Proxy {
namespace {

constexpr std::string_view kStarted = "Successfully started";
constexpr std::string_view kApiUrlPrefix = "ApiUrl: http://127.0.0.1:";

// Standard output is written directly, one line per call, with no buffering.
void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  // write may take only part of the text, so the rest is offered again; an error drops what
  // remains.
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// _Exit runs no exit handlers or static destructors and need not flush streams; PrintLine holds
// nothing back, so its lines are already out.
[[noreturn]] void Exit(int status) { std::_Exit(status); }

boost::asio::awaitable<RouteReply> PortsRoute(const QueryParams&) {
  co_return RouteReply{PortsJson(PortRows()), std::string(kJsonContentType), {}};
}

boost::asio::awaitable<RouteReply> MetricsRoute(const QueryParams&) {
  co_return RouteReply{MetricsText(GatherMetrics()), std::string(kMetricsContentType), {}};
}

boost::asio::awaitable<RouteReply> UiRoute(const QueryParams&) {
  RouteReply reply{UiPage(), std::string(kHtmlContentType), {}};
  // The policy carries hashes of the page's own style and script, so page and policy have to go
  // out together.
  reply.fields = {{"Content-Security-Policy", UiContentSecurityPolicy()},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"},
                  {"Cache-Control", "no-store"}};
  co_return reply;
}

// The control routes.
void RegisterRoutes(ApiServer& server) {
  server.Get("/api/get_ip", GetIp);
  server.Get("/api/port_free", [](const QueryParams& query) -> boost::asio::awaitable<std::string> {
    co_return PortFree(query);
  });
  server.Get("/api/static", Static);
  server.GetReply("/api/ports", PortsRoute);
  server.GetReply("/metrics", MetricsRoute);
  server.GetReply("/ui", UiRoute);
}

}  // namespace

void InitProxy(const std::string& email, const std::string& pwd, std::int64_t apiPort,
               const std::string& local) {
  auto& log = lib::Logger();
  log.Info(email + "_" + local);  // the password is never logged

  // Checked before the shared settings are written, so a refused start leaves them as they were.
  if (email.empty() || pwd.empty() || apiPort == 0 || local.empty()) {
    PrintLine(kParameterError);
    Exit(1);
  }
  Email = email;
  Pwd = pwd;
  lib::Logger().Info("InitProxy--1");
  IntIp = local;

  auto [ok, reason] = GetProxyDomain();
  if (!ok) {
    lib::Logger().Info("GetProxyDomainErr:", reason);
    PrintLine(reason);
    Exit(1);
  }

  ApiServer server;
  RegisterRoutes(server);
  // Both lines must go out before ListenAndServe, because once it returns the process ends.
  PrintLine(kStarted);
  PrintLine(std::string(kApiUrlPrefix) + std::to_string(apiPort));

  lib::Error err = server.ListenAndServe(apiPort);
  lib::Logger().Info("RunApiPortErr:", err.Text());
  Exit(1);
}

}  // namespace vireo::Proxy
