// Addresses in text form: "host:port" split and checked, IPs parsed and
// printed, the addresses a dial failure names. No I/O here.
#pragma once

#include "base/errors.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vireo::upstream {

// Splits "host:port" ("[host]:port" when the host has colons) without looking
// at the port. Failures name the address and what is wrong with it.
struct HostPort {
  std::string_view host;
  std::string_view port;
  base::Error err;
};
HostPort SplitHostPort(std::string_view address);

// SplitHostPort plus a decimal port that must lie in 1..65535.
struct SplitResult {
  std::string_view host;
  int port = 0;
  base::Error err;
};
SplitResult ParseHostPort(std::string_view address);

// An address as a dial failure names it: an IP or else a name, and a port.
struct Addr {
  std::string Name;                          // set when the host is not an IP
  std::optional<boost::asio::ip::address> IP;  // empty when Name is used
  int Port = 0;

  // host:port, the IP in its canonical text, the host in brackets when it
  // contains a colon.
  std::string String() const;
};

// Parses an IP address in text form (dotted IPv4 or IPv6, no zone).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);
// The canonical text of an IP: dotted decimal for IPv4 and IPv4-mapped
// addresses, the compressed lower-case form for other IPv6 addresses.
std::string IPString(const boost::asio::ip::address& ip);

}  // namespace vireo::upstream
