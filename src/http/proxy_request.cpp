// The HTTP proxy request parser: method, target and destination of a request head.
#include "http/proxy_request.hpp"

#include "base/text.hpp"


#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace vireo::http {
namespace {

constexpr std::string_view kLineError = "http decoder data line err:";
constexpr std::string_view kRequestLineError = "malformed request line: method or target missing";
constexpr std::size_t kExcerpt = 50;

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The first two white-space separated words of a line (empty when missing).
std::pair<std::string_view, std::string_view> FirstTwoWords(std::string_view line) {
  std::string_view words[2];
  std::size_t i = 0;
  for (auto& word : words) {
    while (i < line.size()) {
      auto [cp, len] = base::DecodeUtf8(line.substr(i));
      if (!cp || !IsUnicodeSpace(*cp)) break;
      i += len;
    }
    std::size_t start = i;
    while (i < line.size()) {
      auto [cp, len] = base::DecodeUtf8(line.substr(i));
      if (cp && IsUnicodeSpace(*cp)) break;
      i += len;
    }
    word = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

}  // namespace

std::string SubStr(std::string_view head) {
  if (head.size() > kExcerpt) return std::string(head.substr(0, kExcerpt));
  if (head.empty()) return {};
  return std::string(head.substr(0, head.size() - 1));
}

base::Error ParseRequestHead(HTTPRequest& req) {
  std::string_view head = req.HeadBuf;
  std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos) return base::Error(std::string(kLineError) + SubStr(head));
  auto [method, target] = FirstTwoWords(head.substr(0, lf));
  req.Method = std::string(method);
  req.hostOrURL = std::string(target);
  if (req.Method.empty() || req.hostOrURL.empty()) return base::Error(std::string(kRequestLineError));
  req.Method = Upper(req.Method);
  return req.IsHTTPS() ? req.ResolveConnect() : req.ResolveForward();
}

base::Error HTTPRequest::ResolveConnect() {
  Host = hostOrURL;
  AddDefaultPort();
  return {};
}

namespace {

// The authority of "scheme://authority[/path][?query][#fragment]", or nothing
// when url does not begin with a scheme and "//".
std::optional<std::string_view> AuthorityOf(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::all_of(scheme.begin(), scheme.end(), schemeChar)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

template <class View>
void TakeHost(const View& u, std::string& host) {
  host.clear();
  if (u.host_type() == boost::urls::host_type::name) {
    host = u.host();  // a registered name, percent-decoded
  } else {
    host = std::string(u.encoded_host());  // IP literals keep their brackets
  }
  if (u.has_port()) host += ":" + std::string(u.port());
}

}  // namespace

bool IsAbsoluteForm(std::string_view target) { return AuthorityOf(target).has_value(); }

base::Error HTTPRequest::ResolveForward() {
  URL = AbsoluteUrl();
  // Only the destination is taken from the URL, so only its authority must be
  // valid: the path and query go on as the client sent them, with whatever
  // bytes clients send raw there.
  if (std::optional<std::string_view> authority = AuthorityOf(URL)) {
    auto parsed = boost::urls::parse_authority(*authority);
    if (!parsed) return base::Error("parse \"" + URL + "\": " + parsed.error().message());
    TakeHost(*parsed, Host);
  } else {
    auto parsed = boost::urls::parse_uri_reference(URL);
    if (!parsed) return base::Error("parse \"" + URL + "\": " + parsed.error().message());
    Host.clear();
    if (parsed->has_authority()) TakeHost(parsed->authority(), Host);
  }
  AddDefaultPort();
  return {};
}

std::string HTTPRequest::AbsoluteUrl() const {
  if (hostOrURL.empty() || hostOrURL.front() != '/') return hostOrURL;
  std::string host = Header("host");
  if (host.empty()) return {};
  return "http://" + host + hostOrURL;
}

std::string HTTPRequest::Header(std::string_view key) const {
  const std::string wanted = Upper(key);
  std::string_view rest = HeadBuf;
  for (;;) {
    std::size_t end = rest.find("\r\n");
    std::string_view piece = Trim(rest.substr(0, end), "\r\n ");
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && Upper(Trim(piece.substr(0, colon), " ")) == wanted) {
      return std::string(Trim(piece.substr(colon + 1), " "));
    }
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 2);
  }
}

void HTTPRequest::AddDefaultPort() {
  const std::string_view port = IsHTTPS() ? "443" : "80";
  const bool bracketed = !Host.empty() && Host.front() == '[';
  const bool needs_port = bracketed ? Host.back() == ']' : Host.find(':') == std::string::npos;
  if (needs_port) {
    Host += ':';
    Host += port;
  }
}

}  // namespace vireo::http
