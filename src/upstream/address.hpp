// SOCKS addresses and IP addresses in text form. No I/O here.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vireo::upstream {

// A SOCKS address: an IP or else a name, and a port.
struct Addr {
  std::string Name;                          // set when the host is not an IP
  std::optional<boost::asio::ip::address> IP;  // empty when Name is used
  int Port = 0;

  std::string_view Network() const { return "socks"; }
  // host:port, the host in brackets when it contains a colon.
  std::string String() const;
};

// The text of a possibly absent address: "<nil>" when there is none.
std::string String(const Addr* a);

// Parses an IP address in text form (dotted IPv4 or IPv6, no zone).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);
// The canonical text of an IP: dotted decimal for IPv4 and IPv4-mapped
// addresses, the compressed lower-case form for other IPv6 addresses.
std::string IPString(const boost::asio::ip::address& ip);

}  // namespace vireo::upstream
