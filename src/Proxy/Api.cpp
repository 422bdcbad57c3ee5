#include "Proxy/Api.hpp"

#include "Proxy/Center.hpp"
#include "lib/cipher.hpp"
#include "lib/lib.hpp"
#include "lib/number.hpp"
#include "settings.hpp"

#include <algorithm>
#include <array>

namespace vireo::Proxy {

// ---------------------------------------------------------------------------
// Port sessions and node choice
// ---------------------------------------------------------------------------

namespace {

// Countries the Europe node serves; any other European country goes to the
// North America node.
constexpr std::array<std::string_view, 11> kEuropeNodeCountries = {"gb", "fr", "de", "it", "nl", "es",
                                                                   "pl", "ch", "be", "pt", "lt"};
// Asian countries the Asia node does not serve; they go to the North America
// node.
constexpr std::array<std::string_view, 12> kAsiaNodeExcluded = {"jp", "kr", "au", "nz", "cy", "il",
                                                                "iq", "jo", "lb", "ps", "sy", "tr"};

// Lower-cases `text` for a lookup in the country lists. Besides A-Z, the two
// letters whose Unicode lower case is an ASCII letter are mapped too: U+0130
// (capital I with dot) to "i" and U+212A (Kelvin sign) to "k". All other bytes
// stay as they are; no list entry can match them.
std::string lowerForLookup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view country) {
  const std::string lower = lowerForLookup(country);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// The upstream node of an ordinary line. Continent names match exactly, case
// included.
const std::string& nodeFor(std::string_view continents, std::string_view country) {
  if (continents == "Asia") return listed(kAsiaNodeExcluded, country) ? NaProxyDomain : AsProxyDomain;
  if (continents == "Europe") return listed(kEuropeNodeCountries, country) ? EuProxyDomain : NaProxyDomain;
  return NaProxyDomain;
}

}  // namespace

std::pair<bool, std::string> PortAutoIp(std::int64_t port, std::string_view sn, std::string_view server,
                                        std::string_view country, std::string_view city,
                                        std::string_view continents, std::string_view ipTime,
                                        std::string_view User, std::string_view ip, std::int64_t ipType,
                                        std::string_view staticServerPort) {
  std::string sessionId = lib::Md5(std::string(User) + std::string(ip));

  Session session = kSessionTemplate;
  if (ipType == 1) {
    session.ForwardIp = nodeFor(continents, country);
    session.ForwardPort = ServerPort;
  } else {
    // A static line names its own node; its port arrives enciphered.
    const std::string portText = lib::MdDecode(staticServerPort, settings::kCipherKey13);
    if (portText.empty()) return {false, sessionId};
    session.ForwardIp = server;
    session.ForwardPort = lib::ParseNumber(portText);
  }
  session.Sn = sn;
  session.Server = server;
  session.Country = country;
  session.City = city;
  session.SessionId = sessionId;
  session.IpTime = ipTime;
  session.Deduction = "1";
  session.Ip = ip;

  // Replacing the port's entry and taking the line off every other port is one
  // step under the table's lock: a connection never finds a bound port empty,
  // and overlapping binds of one line still leave it on exactly one port.
  SessionPortMap.StoreAndDeleteOthers(port, std::move(session),
                                      [sn](std::int64_t, const Session& other) { return other.Sn == sn; });

  DeductionTrigger(port);
  return {true, sessionId};
}

void DeductionTrigger(std::int64_t port) {
  lib::ProxyGetDetached(settings::kFirstUseUrl, "127.0.0.1:" + std::to_string(port));
}

}  // namespace vireo::Proxy
