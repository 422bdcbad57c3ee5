// vireoproxy: signs in to the proxy service and serves the control API and the
// local proxy ports.
#include "app/access.hpp"
#include "app/options.hpp"
#include "app/start.hpp"
#include "app/stop.hpp"
#include "base/logger.hpp"
#include "port/workers.hpp"
#include "settings.hpp"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// A proxy holds two descriptors per connection: take every descriptor the
// system allows rather than the small default soft limit.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts: SIGTERM and SIGINT are the stop watcher's.
  vireo::app::BlockStopSignals();
  RaiseFileLimit();

  vireo::base::Logger().Info("main start");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vireo::app::StartOptions opts;
  switch (vireo::app::ParseStartOptions(args, opts, std::cerr)) {
    case vireo::app::ParseOutcome::kHelp:
      return 0;
    case vireo::app::ParseOutcome::kError:
      return 2;
    case vireo::app::ParseOutcome::kOk:
      break;
  }
  if (opts.version) {
    std::cout << "vireoproxy " << vireo::settings::kVersion << std::endl;
    return 0;
  }
  vireo::port::ClientAccess access;
  // Checked in this order (a braced list is evaluated so); the first reason
  // wins. The state folder comes last: it is made and locked, which only a
  // start that goes on should do.
  std::optional<std::string> refused;
  for (auto reason : {vireo::app::CheckNumbers(opts), vireo::app::ResolvePassword(opts),
                      vireo::app::ResolvePortPassword(opts), vireo::app::ResolveApiToken(opts),
                      vireo::app::ResolveClientAccess(opts, access)}) {
    if (reason && !refused) refused = std::move(reason);
  }
  // Held until the process ends: its lock keeps a second process off the folder.
  vireo::app::StateFolderHold state;
  if (!refused) refused = vireo::app::OpenStateFolder(opts, state);
  if (refused) {
    std::cout << vireo::app::kParameterError << std::endl;
    std::cerr << *refused << std::endl;
    return 1;
  }
  // Before any port listens.
  if (!access.listen.is_loopback()) {
    vireo::base::Logger().Info("Access: ports listen on", access.listen.to_string(), "and serve clients from",
                               access.rules.Describe(), access.credentials.Required()
                                                            ? "with the port credentials"
                                                            : "without credentials");
  }
  vireo::port::PortSettings ports;
  ports.access = std::move(access);
  ports.warm.max = static_cast<int>(opts.warm_max);
  vireo::base::Logger().SetRetention(static_cast<int>(opts.log_days));
  vireo::port::ProxyWorkers& workers = vireo::port::ProxyWorkers::Start(vireo::app::WorkerCount(opts));
  vireo::app::WatchStopSignals(std::chrono::seconds(opts.drain_s), workers);
  vireo::control::ApiServerOptions api;
  if (!opts.api_token.empty()) api.token = vireo::control::ApiToken(opts.api_token);
  api.socketPath = opts.api_socket;
  vireo::app::SignInAndServe(opts.email, opts.pwd, opts.api_port, opts.local,
                             vireo::app::PortTableFile{std::move(state.folder), !opts.no_restore}, std::move(api),
                             std::move(ports), workers);
}
