// Who may use the ports: the address rules, the port credentials, and the
// count and log of the clients refused.
#include "port/client_access.hpp"

#include "base/counters.hpp"
#include "base/immortal.hpp"
#include "base/limited_lines.hpp"
#include "base/text.hpp"
#include "port/refusals.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vireo::port {
namespace {

namespace ip = boost::asio::ip;

constexpr int kMappedPrefix = 96;  // the bits before an IPv4 address in its mapped form

MappedAddress MappedV4(const ip::address_v4::bytes_type& v4) {
  MappedAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4.data(), 4);
  return out;
}

bool SamePrefix(const MappedAddress& a, const MappedAddress& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Also keeps prefix 128 inside the array: there `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

MappedAddress ClearHostBits(MappedAddress a, int prefix) {
  for (int bit = prefix; bit < 128; ++bit) a[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  return a;
}

// The fixed ranges of the default rules.
constexpr std::string_view kLoopbackRanges = "127.0.0.0/8,::1/128";
constexpr std::string_view kPrivateRanges =
    "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,100.64.0.0/10,169.254.0.0/16,fc00::/7,fe80::/10";

// The refused clients of one port that a line tells: the count by reason and
// the last of them.
struct DenialTally {
  std::int64_t port = 0;
  std::uint64_t byAddress = 0;
  std::uint64_t byCredentials = 0;
  std::string client;
  Denial why = Denial::kAddress;

  std::string Line(std::uint64_t) const {
    return base::JoinLogValues("Access: port", port, "refused", byAddress, "clients by address and", byCredentials,
                               "by credentials since the last line; the last,", client + ":",
                               why == Denial::kAddress ? kAddressNotAllowed : kCredentialsRequired);
  }
};

// Refused clients of each port, told at most once a second.
base::LimitedLines<DenialTally>& Denials() {
  static base::Immortal<base::LimitedLines<DenialTally>> lines;
  return *lines;
}

}  // namespace

MappedAddress Mapped(const ip::address& address) {
  if (address.is_v4()) return MappedV4(address.to_v4().to_bytes());
  return address.to_v6().to_bytes();
}

// The length is checked against the family's own structure before its fields are read; another
// family or a short address gives nullopt. The address bytes are already in network order and are
// copied as they stand.
std::optional<MappedAddress> Mapped(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return MappedV4(bytes);
  }
  if (address.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    MappedAddress out;
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// Reads one address with an optional prefix length; without a slash the range is that single
// address. `error` is written only on failure.
std::optional<AddressRules::Range> AddressRules::ParseRange(std::string_view text, std::string& error) {
  const std::string item(base::TrimSpaces(text));
  const auto slash = item.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(item.substr(0, slash), ec);
  if (ec || item.empty()) {
    error = "\"" + item + "\" is no IPv4 or IPv6 address or CIDR";
    return std::nullopt;
  }
  const int bits = address.is_v4() ? 32 : 128;
  int prefix = bits;
  if (slash != std::string::npos) {
    const std::string length = item.substr(slash + 1);
    const bool digits = !length.empty() && length.size() <= 3 &&
                        length.find_first_not_of("0123456789") == std::string::npos;
    // Three digits at most keep stoi from overflowing; malformed lengths become bits + 1, so they
    // fail the same check as one too large.
    prefix = digits ? std::stoi(length) : bits + 1;
    if (prefix > bits) {
      error = "\"" + item + "\" has no prefix length of 0 to " + std::to_string(bits);
      return std::nullopt;
    }
  }
  if (address.is_v4()) prefix += kMappedPrefix;
  return Range{ClearHostBits(Mapped(address), prefix), prefix, item};
}

// One bad item rejects the whole list. "any" is accepted only as the entire text, and an empty
// item, as after a trailing comma, is an error.
std::optional<AddressRules> AddressRules::Parse(std::string_view text, std::string& error) {
  AddressRules rules;
  if (base::TrimSpaces(text) == "any") {
    // With prefix 0, SamePrefix compares no bits and accepts every address.
    rules.ranges_.push_back(Range{MappedAddress{}, 0, "any"});
    return rules;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::optional<Range> range = ParseRange(item, error);
    if (!range) return std::nullopt;
    rules.ranges_.push_back(std::move(*range));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return rules;
}

AddressRules AddressRules::DefaultFor(const ip::address& listen) {
  std::string ignored;
  std::string ranges(kLoopbackRanges);
  if (!listen.is_loopback()) ranges += "," + std::string(kPrivateRanges);
  // Dereferenced unchecked: the text is built only from the constants above, which must therefore
  // always parse.
  return *Parse(ranges, ignored);
}

// The first matching range decides; with no ranges at all, nobody is allowed.
bool AddressRules::Allows(const MappedAddress& client) const {
  for (const Range& r : ranges_) {
    if (SamePrefix(client, r.base, r.prefix)) return true;
  }
  return false;
}

std::string AddressRules::Describe() const {
  std::string out;
  for (const Range& r : ranges_) {
    if (!out.empty()) out += ", ";
    out += r.text;
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the other holds.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start; otherwise the zero padding below would
  // make a text equal to itself with a zero byte appended.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= x ^ y;
  }
  return diff == 0;
}

// Compares the token in its encoded form, without decoding it. The scheme's case is ignored, the
// token's is not.
bool ProxyAuthorizationMatches(std::string_view value, const PortCredentials& credentials) {
  value = base::TrimSpaces(value);
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !base::EqualsIgnoringAsciiCase(value.substr(0, space), "basic")) {
    return false;
  }
  return SameSecret(base::TrimSpaces(value.substr(space + 1)), credentials.basicToken);
}

void NoteDenial(std::int64_t port, Denial why, std::string_view client) {
  base::Traffic& traffic = base::PortTraffic(port);
  (why == Denial::kAddress ? traffic.deniedAddress : traffic.deniedCredentials)
      .fetch_add(1, std::memory_order_relaxed);
  Denials().Note({port, {}}, [&](DenialTally& tally) {
    tally.port = port;
    ++(why == Denial::kAddress ? tally.byAddress : tally.byCredentials);
    tally.client = client;
    tally.why = why;
  });
}

}  // namespace vireo::port
