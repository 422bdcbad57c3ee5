#include "control/api_token.hpp"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vireo::control {
namespace {

namespace http = boost::beast::http;

http::fields With(const std::vector<std::pair<http::field, std::string>>& fields) {
  http::fields out;
  for (const auto& [name, value] : fields) out.insert(name, value);
  return out;
}

TEST(ApiToken, AdmitsOnlyTheWholeTokenInTheBearerFieldOrTheCookie) {
  const std::string token = "s3cret token with ; and \"quotes\"";
  const ApiToken guard(token);
  const struct {
    std::vector<std::pair<http::field, std::string>> fields;
    bool admitted;
  } cases[] = {
      {{}, false},
      {{{http::field::authorization, "Bearer " + token}}, true},
      {{{http::field::authorization, "bearer   " + token}}, true},
      {{{http::field::authorization, "Bearer " + token.substr(0, token.size() - 1)}}, false},
      {{{http::field::authorization, "Bearer " + token + "x"}}, false},
      {{{http::field::authorization, "Basic " + token}}, false},
      {{{http::field::authorization, "Bearer"}}, false},
      {{{http::field::authorization, "Bearer wrong"}, {http::field::authorization, "Bearer " + token}}, true},
      {{{http::field::cookie, ApiToken::CookieFor(token).substr(0, ApiToken::CookieFor(token).find(';'))}}, true},
      {{{http::field::cookie, "a=b; vireoproxy_token=s3cret"}}, false},
      {{{http::field::cookie, "xvireoproxy_token=" + token}}, false},
  };
  for (const auto& c : cases) {
    const http::fields req = With(c.fields);
    EXPECT_EQ(guard.Admits(req), c.admitted) << (c.fields.empty() ? "(none)" : c.fields.back().second);
  }
  EXPECT_TRUE(ApiToken().Admits(http::fields{}));  // no token: every caller passes
  EXPECT_FALSE(guard.Matches(""));
}

TEST(ApiToken, TheCookieCarriesAnyTokenEscapedAndReadsBack) {
  const std::string token = "a b;c=d%e\x01\xff-._~Z9";
  const std::string cookie = ApiToken::CookieFor(token);
  EXPECT_EQ(cookie, "vireoproxy_token=a%20b%3Bc%3Dd%25e%01%FF-._~Z9; HttpOnly; SameSite=Strict; Path=/");
  const http::fields req = With({{http::field::cookie, "theme=dark; " + cookie.substr(0, cookie.find("; "))}});
  EXPECT_EQ(CookieValue(req, kTokenCookie), token);
  EXPECT_EQ(CookieValue(With({{http::field::cookie, "vireoproxy_token=%zz"}}), kTokenCookie), std::nullopt);
}

}  // namespace
}  // namespace vireo::control
