// Text helpers over UTF-8 bytes that may not be well-formed.
#include "base/text.hpp"


#include <locale.h>
#include <wctype.h>

namespace vireo::base {
namespace {

// The C library's UTF-8 locale carries Unicode's one-to-one case mappings.
// It is opened once; without it only ASCII letters change.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Well-formed sequences by the Unicode table: the lead byte says how many
// continuation bytes follow (80..BF each), and the second byte's range is
// narrower after E0 (no overlong forms), ED (no surrogates), F0 (no overlong
// forms) and F4 (nothing above U+10FFFF).
std::pair<std::optional<char32_t>, std::size_t> DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t tail;  // continuation bytes the lead announces
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t used = 1;
  for (; used <= tail && used < text.size(); ++used) {
    if (byte(used) < low || byte(used) > high) break;
    cp = (cp << 6) | (byte(used) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  if (used == tail + 1) return {cp, used};
  return {std::nullopt, used};  // the maximal subpart; the byte that broke it is read afresh
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string UnicodeUpper(std::string_view text) {
  const locale_t locale = Utf8Locale();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [cp, used] = DecodeUtf8(text);
    if (!cp) {
      out.append(text.substr(0, used));
    } else if (*cp >= 'a' && *cp <= 'z') {
      out.push_back(static_cast<char>(*cp - 'a' + 'A'));
    } else if (*cp < 0x80 || locale == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(0, used));
    } else {
      const wint_t upper = towupper_l(static_cast<wint_t>(*cp), locale);
      const auto mapped = static_cast<char32_t>(upper);
      if (mapped == *cp || mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) {
        out.append(text.substr(0, used));
      } else {
        AppendUtf8(out, mapped);
      }
    }
    text.remove_prefix(used);
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [cp, used] = DecodeUtf8(text);
    out.append(cp ? text.substr(0, used) : kReplacement);
    text.remove_prefix(used);
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string BracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  return "[" + std::string(host) + "]";
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  return BracketedHost(host) + ":" + std::to_string(port);
}

}  // namespace vireo::base
