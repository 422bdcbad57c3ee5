// What the control API reads from a request before any handler runs.
#include "control/request.hpp"

#include "base/text.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace vireo::control {
namespace {

namespace http = boost::beast::http;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A dotted-quad IPv4 literal in 127.0.0.0/8.
bool IsLoopbackIPv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const std::string_view digits = part == 3 ? text : text.substr(0, dot);
    if ((part < 3 && dot == std::string_view::npos) || digits.size() > 3 || !AllDigits(digits)) {
      return false;
    }
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value > 255 || (part == 0 && value != 127)) return false;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

// Decodes "%XX" escapes (and '+' as a space when asked) into any bytes at
// all; nullopt when an escape is cut short or not hexadecimal.
std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace) {
  const auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plusIsSpace;
  return escaped->decode(options);
}

// Host field value "name[:port]" naming this machine's loopback interface.
bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || port.size() > 6 || !AllDigits(port.substr(1)))) {
    return false;
  }
  return name == "[::1]" || base::EqualsIgnoringAsciiCase(name, "localhost") || IsLoopbackIPv4(name);
}

bool IsLoopbackReferer(std::string_view referer) {
  const std::size_t schemeEnd = referer.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string_view scheme = referer.substr(0, schemeEnd);
  if (!base::EqualsIgnoringAsciiCase(scheme, "http") && !base::EqualsIgnoringAsciiCase(scheme, "https")) return false;
  std::string_view authority = referer.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return IsLoopbackHost(authority);
}

// A browser marks requests that a web page makes: an Origin field, a Referer
// that is not a loopback page, a Sec-Fetch-Site other than "none" (typed by
// the user) or "same-origin", or the page's own host in Host (DNS rebinding).
// Tools send none of these, so refusing them keeps web pages away from the
// control API.
bool FromWebPage(const http::fields& req) {
  if (req.find(http::field::origin) != req.end()) return true;
  // A page that sends neither Origin nor fetch metadata still names itself
  // in Referer, unless its policy forbids it.
  for (auto [it, end] = req.equal_range(http::field::referer); it != end; ++it) {
    if (!IsLoopbackReferer(it->value())) return true;
  }
  for (auto [it, end] = req.equal_range("Sec-Fetch-Site"); it != end; ++it) {
    const std::string_view site = it->value();
    if (!base::EqualsIgnoringAsciiCase(site, "none") && !base::EqualsIgnoringAsciiCase(site, "same-origin")) return true;
  }
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
    if (!IsLoopbackHost(it->value())) return true;
  }
  return false;
}

QueryParams QueryParams::Parse(std::string_view rawQuery) {
  QueryParams params;
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    params.pairs_.emplace_back(std::move(*name), std::move(*value));
  }
  return params;
}

std::optional<std::string> QueryParams::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string QueryParams::GetOr(std::string_view name, std::string_view fallback) const {
  auto value = Get(name);
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace vireo::control
