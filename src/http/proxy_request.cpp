// Where a plain-HTTP proxy request goes.
#include "http/proxy_request.hpp"

#include "base/text.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace vireo::http {
namespace {

constexpr std::string_view kLineError = "http decoder data line err:";
constexpr std::string_view kRequestLineError = "malformed request line: method or target missing";
constexpr std::size_t kExcerpt = 50;

// The start of a head without a line end, as quoted in the failure text.
std::string Excerpt(std::string_view head) {
  if (head.size() > kExcerpt) return std::string(head.substr(0, kExcerpt));
  // The empty head returns here because size() - 1 below would wrap around.
  if (head.empty()) return {};
  return std::string(head.substr(0, head.size() - 1));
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
  // The index carries on from word to word, so the second round begins where the first stopped:
  // "GET /a HTTP/1.1" gives "GET" and "/a". Bytes that do not decode count as part of a word.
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

void AddDefaultPort(std::string& hostPort, std::string_view port) {
  // An IPv6 literal has colons of its own, so a bracketed host is judged by its last character:
  // with port 443, "[::1]" becomes "[::1]:443" while "[::1]:8080" stays.
  const bool bracketed = !hostPort.empty() && hostPort.front() == '[';
  const bool needsPort = bracketed ? hostPort.back() == ']' : hostPort.find(':') == std::string::npos;
  if (needsPort) {
    hostPort += ':';
    hostPort += port;
  }
}

// host[:port] of a parsed authority: a registered name percent-decoded, an IP
// literal with its brackets.
std::string HostOf(const boost::urls::authority_view& a) {
  std::string host;
  // host() decodes percent escapes, "a%2Db" becoming "a-b"; encoded_host() keeps an IPv6 literal's
  // brackets, which AddDefaultPort relies on. User information is not copied.
  if (a.host_type() == boost::urls::host_type::name) {
    host = a.host();
  } else {
    host = std::string(a.encoded_host());
  }
  if (a.has_port()) host += ":" + std::string(a.port());
  return host;
}

}  // namespace

bool IsConnect(std::string_view method) { return base::EqualsIgnoringAsciiCase(method, "CONNECT"); }

std::optional<std::string_view> AuthorityOf(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}


base::Error ResolveDestination(bool connect, std::string_view target, std::string_view host,
                               std::string& destination) {
  destination.clear();
  if (connect) {
    destination = std::string(target);
    AddDefaultPort(destination, "443");
    return {};
  }
  // Only the destination is taken from the target, so only its authority
  // must be valid: the path and query go on as the client sent them.
  std::string url;
  std::string_view authority;
  // The target's own authority wins over the Host field. The url string serves the error text and
  // marks that an authority was found; the parser is given the authority alone.
  if (const std::optional<std::string_view> a = AuthorityOf(target)) {
    url = std::string(target);
    authority = *a;
  } else if (!target.empty() && target.front() == '/' && !host.empty()) {
    url = "http://" + std::string(host) + std::string(target);
    authority = host;
  }
  if (!url.empty()) {
    auto parsed = boost::urls::parse_authority(authority);
    // On this failure the destination stays empty, as cleared at the top.
    if (!parsed) return base::Error("parse \"" + url + "\": " + parsed.error().message());
    destination = HostOf(*parsed);
  }
  // When no authority was found, as for "*", the result is ":80".
  AddDefaultPort(destination, "80");
  return {};
}

std::string RequestLineFault(std::string_view head) {
  const std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos) return std::string(kLineError) + Excerpt(head);
  // The CR counts as white space, so "GET\r\n" has a method but no target.
  auto [method, target] = FirstTwoWords(head.substr(0, lf));
  if (method.empty() || target.empty()) return std::string(kRequestLineError);
  return {};
}

}  // namespace vireo::http
