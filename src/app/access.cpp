// The ports' access settings from the start options.
#include "app/access.hpp"

#include "service/cipher.hpp"

namespace vireo::app {

std::optional<std::string> ResolveClientAccess(const StartOptions& options, port::ClientAccess& out) {
  boost::system::error_code ec;
  // The overload with an error code reports a bad literal through ec instead of throwing. The
  // address is set first because the default rules below depend on it.
  out.listen = boost::asio::ip::make_address(options.listen, ec);
  if (ec) return "-listen \"" + options.listen + "\" is no IPv4 or IPv6 address";
  if (options.allow.empty()) {
    out.rules = port::AddressRules::DefaultFor(out.listen);
  } else {
    std::string why;
    std::optional<port::AddressRules> rules = port::AddressRules::Parse(options.allow, why);
    if (!rules) return "-allow: " + why;
    out.rules = std::move(*rules);
  }
  // Cleared first, so that without a port user no earlier credentials survive in out. The token
  // joins user and password as the Basic scheme does.
  out.credentials = {};
  if (!options.port_user.empty()) {
    out.credentials.user = options.port_user;
    out.credentials.password = options.port_pwd;
    out.credentials.basicToken = service::Base64Encode(options.port_user + ":" + options.port_pwd);
  }
  return std::nullopt;
}

}  // namespace vireo::app
