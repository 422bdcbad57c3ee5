// The control API's token: the secret every caller over TCP must show, in an
// `Authorization: Bearer` field or in the cookie the status page is given.
// Compared in constant time; never logged or shown.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::control {

// The cookie that carries the token for a browser, and the realm of the
// refusal.
inline constexpr std::string_view kTokenCookie = "vireoproxy_token";
inline constexpr std::string_view kTokenRealm = "vireoproxy";
// The token's length bounds, in bytes.
inline constexpr std::size_t kTokenShortest = 16;
inline constexpr std::size_t kTokenLongest = 4096;

class ApiToken {
 public:
  // No token: every caller passes.
  ApiToken() = default;
  explicit ApiToken(std::string_view token);

  explicit operator bool() const { return set_; }

  // Whether `given` is the token. The time taken does not depend on where
  // `given` first differs, nor on its length.
  bool Matches(std::string_view given) const;

  // Whether the request carries the token: `Authorization: Bearer <token>`,
  // or the cookie. Always true with no token.
  bool Admits(const boost::beast::http::fields& req) const;

  // The Set-Cookie value that hands `given` (already matched) to a browser.
  static std::string CookieFor(std::string_view given);

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest DigestOf(std::string_view text);

  bool set_ = false;
  Digest digest_{};
};

// The value of cookie `name` in Cookie field values ("a=b; name=value"),
// with %XX escapes decoded; none when absent or broken.
std::optional<std::string> CookieValue(const boost::beast::http::fields& req, std::string_view name);

}  // namespace vireo::control
