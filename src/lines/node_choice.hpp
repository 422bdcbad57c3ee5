// The choice of upstream node for an ordinary line, from its continent and country.
#pragma once

#include "lines/account.hpp"

#include <string>
#include <string_view>

namespace vireo::lines {

// One of the account's three node domains. Continent names match exactly, case
// included; countries are compared without regard to ASCII case.
const std::string& NodeFor(const Account& account, std::string_view continents, std::string_view country);

}  // namespace vireo::lines
