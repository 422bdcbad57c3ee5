// Who may use the ports: the address the listeners bind, the client address
// rules, and the optional credentials of the ports themselves.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::port {

// An address in the IPv6 form: an IPv4 address is written IPv4-mapped
// (::ffff:a.b.c.d), so that one comparison serves both families and a client
// that reaches a dual-stack listener over IPv4 is read as what it is.
using MappedAddress = std::array<std::uint8_t, 16>;

MappedAddress Mapped(const boost::asio::ip::address& address);
// The address of a socket address of either family; nullopt for any other family.
std::optional<MappedAddress> Mapped(const sockaddr_storage& address, socklen_t length);

// The client address rules: a list of ranges, any of which lets a client in.
class AddressRules {
 public:
  // "any", or a comma-separated list of CIDRs (an address alone is a range of
  // one), IPv4 and IPv6. Spaces around an item are allowed; host bits beyond
  // the prefix are ignored. On failure, nullopt and the reason in `error`.
  static std::optional<AddressRules> Parse(std::string_view text, std::string& error);

  // The rules when none are given: loopback only for a listener on a loopback
  // address; otherwise loopback and the private and local ranges too
  // (10/8, 172.16/12, 192.168/16, 100.64/10, 169.254/16, fc00::/7, fe80::/10).
  static AddressRules DefaultFor(const boost::asio::ip::address& listen);

  bool Allows(const MappedAddress& client) const;
  bool Allows(const boost::asio::ip::address& client) const { return Allows(Mapped(client)); }

  // The ranges as given, comma-separated ("any" for every address).
  std::string Describe() const;

 private:
  struct Range {
    MappedAddress base{};  // host bits cleared
    int prefix = 0;        // of the 128 bits
    std::string text;
  };
  static std::optional<Range> ParseRange(std::string_view text, std::string& error);

  std::vector<Range> ranges_;
};

// The credentials a port asks of its clients, when it asks for any.
struct PortCredentials {
  std::string user;
  std::string password;
  std::string basicToken;  // Base64 of "user:password", as a Basic Proxy-Authorization carries it

  bool Required() const { return !user.empty(); }
};

// The access settings every port follows (PortSettings::access).
struct ClientAccess {
  boost::asio::ip::address listen = boost::asio::ip::address_v4::loopback();
  AddressRules rules = AddressRules::DefaultFor(boost::asio::ip::address_v4::loopback());
  PortCredentials credentials;
};

// Whether a Proxy-Authorization value carries the port's credentials (the
// Basic scheme; the token compared in constant time).
bool ProxyAuthorizationMatches(std::string_view value, const PortCredentials& credentials);

// Whether two texts are equal, in a time that does not tell where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// Why a client was refused.
enum class Denial { kAddress, kCredentials };

// Counts a refused client of `port` and logs it, one line a second per port
// at most, with the count since the line before.
void NoteDenial(std::int64_t port, Denial why, std::string_view client);

}  // namespace vireo::port
