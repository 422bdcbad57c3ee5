// The control API's token.
#include "control/api_token.hpp"

#include "base/text.hpp"
#include "control/request.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vireo::control {

namespace http = boost::beast::http;

ApiToken::ApiToken(std::string_view token) : set_(true), digest_(DigestOf(token)) {}

ApiToken::Digest ApiToken::DigestOf(std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  // Digests of equal size are what is compared, so a token's length shows in
  // no timing; SHA-256 of one block of text cannot fail.
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

bool ApiToken::Matches(std::string_view given) const {
  if (!set_) return true;
  const Digest digest = DigestOf(given);
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

bool ApiToken::Admits(const http::fields& req) const {
  if (!set_) return true;
  for (auto [it, end] = req.equal_range(http::field::authorization); it != end; ++it) {
    std::string_view value = it->value();
    constexpr std::string_view kScheme = "Bearer ";
    if (value.size() < kScheme.size() || !base::EqualsIgnoringAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
      continue;
    }
    value.remove_prefix(kScheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (Matches(value)) return true;
  }
  const std::optional<std::string> cookie = CookieValue(req, kTokenCookie);
  return cookie && Matches(*cookie);
}

std::string ApiToken::CookieFor(std::string_view given) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  for (const char c : given) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      value += c;
    } else {
      value += '%';
      value += kHex[byte >> 4];
      value += kHex[byte & 0x0f];
    }
  }
  return std::string(kTokenCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
}

std::optional<std::string> CookieValue(const http::fields& req, std::string_view name) {
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      return Unescape(pair.substr(eq + 1), false);
    }
  }
  return std::nullopt;
}

}  // namespace vireo::control
