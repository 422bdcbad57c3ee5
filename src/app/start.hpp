// Start-up after option parsing: validation, sign-in and the control API.
#pragma once

#include "base/files.hpp"
#include "control/server.hpp"
#include "port/port_context.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::app {

// Printed on standard output, before exit status 1, when the start options
// cannot be used.
inline constexpr std::string_view kParameterError = "Startup parameter error";

// The folder the port table is kept in, and whether its lines are bound again at start.
struct PortTableFile {
  base::Folder folder;
  bool restore = true;
};

// Signs in, binds the saved lines again (before the control API answers its
// first call), and serves the control API on 127.0.0.1:apiPort for the rest of
// the process's life (and on `api`'s socket, with its token, when given).
// Every port follows `settings` and serves its clients on `workers`.
// Never returns: every way out ends the process with status 1, or 0 after a
// stop.
[[noreturn]] void SignInAndServe(const std::string& email, const std::string& pwd, std::int64_t apiPort,
                                 const std::string& local, PortTableFile table, control::ApiServerOptions api,
                                 port::PortSettings settings, port::ProxyWorkers& workers);

}  // namespace vireo::app
