// The ports' access settings from the start options.
#pragma once

#include "app/options.hpp"
#include "port/client_access.hpp"

#include <optional>
#include <string>

namespace vireo::app {

// The access settings of the ports from --listen, --allow and the port
// credentials (ResolvePortPassword first). The reason when they cannot be
// used: an address that is no IP literal, or a malformed rule.
std::optional<std::string> ResolveClientAccess(const StartOptions& options, port::ClientAccess& out);

}  // namespace vireo::app
