// What the control API reads from a request before any handler runs: the
// query parameters, percent-escapes, and the signs that a web page sent it.
// Pure functions over the request's text (no I/O).
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireo::control {

// The query parameters of one request, in the order they appear in the URL.
class QueryParams {
 public:
  QueryParams() = default;

  // Reads the text after '?' as a form: pairs split on '&', name and value on
  // the first '=', "%XX" escapes and '+' (a space) decoded in both. A pair
  // without '=' has an empty value; a pair with a broken escape is dropped.
  static QueryParams Parse(std::string_view rawQuery);

  // The first value of `name`; a parameter given with an empty value is
  // present (""), only a missing one is nullopt.
  std::optional<std::string> Get(std::string_view name) const;

  // The first value of `name` if present (even when empty), else `fallback`.
  std::string GetOr(std::string_view name, std::string_view fallback) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes "%XX" escapes (and '+' as a space when asked) into any bytes at
// all; nullopt when an escape is cut short or not hexadecimal.
std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace);

// Whether a Host field value "name[:port]" names this machine's loopback
// interface: 127.0.0.0/8 in dotted-quad form, "localhost" in any case, or
// "[::1]", with an optional decimal port.
bool IsLoopbackHost(std::string_view host);

// Whether a Referer value is an http or https URL whose host IsLoopbackHost.
bool IsLoopbackReferer(std::string_view referer);

// Whether a browser marks the request as made by a web page (see the .cpp).
bool FromWebPage(const boost::beast::http::fields& req);

}  // namespace vireo::control
