// The choice of upstream node for an ordinary line, from its continent and country.
#include "lines/node_choice.hpp"

#include <algorithm>
#include <array>

namespace vireo::lines {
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

}  // namespace

const std::string& NodeFor(const Account& account, std::string_view continents, std::string_view country) {
  if (continents == "Asia") {
    return listed(kAsiaNodeExcluded, country) ? account.naProxyDomain : account.asProxyDomain;
  }
  if (continents == "Europe") {
    return listed(kEuropeNodeCountries, country) ? account.euProxyDomain : account.naProxyDomain;
  }
  return account.naProxyDomain;
}


}  // namespace vireo::lines
