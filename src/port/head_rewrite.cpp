// The rewrite of a plain-HTTP request head for its destination.
#include "port/head_rewrite.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <optional>

namespace vireo::port {
namespace {

constexpr std::size_t kMinHead = 10;
constexpr std::string_view kScheme = "http://";
constexpr std::string_view kProxyAuthorization = "PROXY-AUTHORIZATION";

// `s` without the bytes of `set` at either end.
std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Where "METHOD http://host[:port][/path][?query] ..." becomes
// "METHOD /path?query ...": the target's place in the head, its authority, and
// what of it stays. Every method but CONNECT is rewritten (RFC 9112 3.2.1);
// the method keeps the client's spelling; the scheme matches in any case; a
// target without a path gets "/"; origin-form targets and anything that is
// not plain http are left alone.
struct AbsoluteTarget {
  std::size_t begin = 0;       // of the target
  std::size_t end = 0;         // of the target
  std::string_view authority;  // host[:port], without user information
  std::string_view path;       // what follows the authority
  bool slash = false;          // a "/" goes before path
};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<AbsoluteTarget> FindAbsoluteTarget(std::string_view head) {
  if (head.size() < kMinHead) return std::nullopt;
  const std::size_t m = head.find(' ');
  if (m == 0 || m == std::string_view::npos || !std::all_of(head.begin(), head.begin() + m, IsTokenChar)) {
    return std::nullopt;
  }
  if (base::EqualsIgnoringAsciiCase(head.substr(0, m), "CONNECT")) return std::nullopt;

  const std::size_t target_begin = m + 1;
  std::size_t target_end = head.find_first_of(" \r\n", target_begin);
  if (target_end == std::string_view::npos) target_end = head.size();
  std::string_view target = head.substr(target_begin, target_end - target_begin);
  if (target.empty() || target.front() == '/') return std::nullopt;

  // Only the first "h" of the target is tried as the start of the scheme.
  std::size_t h = target.find_first_of("hH");
  if (h == std::string_view::npos || target.size() - h < kScheme.size()) return std::nullopt;
  if (!base::EqualsIgnoringAsciiCase(target.substr(h, 4), kScheme.substr(0, 4)) ||
      target.substr(h + 4, 3) != kScheme.substr(4)) {
    return std::nullopt;
  }
  std::string_view after_scheme = target.substr(h + kScheme.size());
  const std::size_t path = after_scheme.find_first_of("/?#");
  std::string_view authority = after_scheme.substr(0, path);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view after_authority =
      path == std::string_view::npos ? std::string_view() : after_scheme.substr(path);
  return AbsoluteTarget{target_begin, target_end, authority, after_authority,
                        after_authority.empty() || after_authority.front() != '/'};
}

// The request line up to the target's end, rewritten.
void AppendRewrittenStart(std::string_view head, const AbsoluteTarget& t, std::string& out) {
  out.append(head.substr(0, t.begin));
  if (t.slash) out.push_back('/');
  out.append(t.path);
}

// Whether a field line's name, spaces around it allowed, is `name`.
bool IsFieldLine(std::string_view line, std::string_view name) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return base::EqualsIgnoringAsciiCase(Trim(line.substr(0, colon), " "), name);
}


// FilterProxyAuthorization's work, appended to `out`; without request_line,
// head starts with the header block's first line. With a `host`, every Host
// field whose value differs from it is written with that value instead, under
// the client's spelling of the name and with its line end.
void AppendFiltered(std::string_view head, bool request_line, std::string& out,
                    std::optional<std::string_view> host = std::nullopt) {
  std::size_t pos = 0;
  bool after_field = false;  // a field line came before this one
  bool dropping = false;     // the field line before was a removed or replaced one
  for (;;) {
    std::size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) break;  // a partial last line passes as it is
    std::string_view line = head.substr(pos, lf + 1 - pos);
    std::string_view content = line.substr(0, line.size() - 1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    pos = lf + 1;
    if (!request_line && content.empty()) {
      out.append(line);  // the blank line ends the header block; the body is not touched
      break;
    }
    // A line that starts with white space continues the field before it
    // (obsolete line folding), and goes with it.
    const bool continuation = after_field && (content.front() == ' ' || content.front() == '\t');
    if (!continuation) {
      dropping = !request_line && IsFieldLine(content, kProxyAuthorization);
      if (!request_line && host && IsFieldLine(content, "Host")) {
        const std::size_t colon = content.find(':');
        const std::string_view value = Trim(content.substr(colon + 1), " \t");
        const bool folded = head.size() > pos && (head[pos] == ' ' || head[pos] == '\t');
        if (value != *host || folded) {
          out.append(content.substr(0, colon + 1));
          out.push_back(' ');
          out.append(*host);
          out.append(line.substr(content.size()));  // the line end as sent
          dropping = true;  // what continues it goes with the old value
        }
      }
    }
    if (!dropping) out.append(line);
    after_field = !request_line;
    request_line = false;
  }
  out.append(head.substr(pos));
}

}  // namespace

std::string FilterProxyAuthorization(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  AppendFiltered(head, true, out);
  return out;
}

ForwardHead PrepareForwardHead(std::string_view head) {
  // The rewritten request line and the filtered fields are written into one
  // buffer, without the rewritten head in between.
  ForwardHead out;
  out.bytes.reserve(head.size() + 1);
  const std::optional<AbsoluteTarget> t = FindAbsoluteTarget(head);
  if (!t) {
    AppendFiltered(head, true, out.bytes);
    return out;
  }
  out.rewritten = true;
  AppendRewrittenStart(head, *t, out.bytes);
  // The rest of the request line; the target holds no line end.
  std::string_view rest = head.substr(t->end);
  const std::size_t lf = rest.find('\n');
  const std::size_t line = lf == std::string_view::npos ? rest.size() : lf + 1;
  out.bytes.append(rest.substr(0, line));
  AppendFiltered(rest.substr(line), false, out.bytes, t->authority);
  return out;
}

}  // namespace vireo::port
