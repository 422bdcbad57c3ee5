#include "lib/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace vireo::lib {
namespace {

// The C library's UTF-8 locale carries Unicode's one-to-one case mappings.
// It is opened once; without it only ASCII letters change.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::pair<std::optional<char32_t>, std::size_t> DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t least;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (text.size() < length) return {std::nullopt, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, length};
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
      out.push_back(text.front());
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


// Copies `text`, putting U+FFFD in place of each
// maximal subpart of an ill-formed UTF-8 sequence (the Unicode "substitution
// of maximal subparts"): a byte that cannot start a sequence is one subpart;
// a lead byte with the continuation bytes that fit it, cut short by a byte
// that does not fit or by the end, is one subpart, and the unfitting byte is
// read afresh. Well-formed text, with its own U+FFFD, passes unchanged.
// Which second bytes fit a lead is the table of well-formed sequences:
// E0 needs A0..BF (no overlong forms), ED 80..9F (no surrogates), F0 90..BF,
// F4 80..8F (nothing above U+10FFFF).
std::string ReplaceInvalidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t tail = 0;  // continuation bytes the lead announces
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t end = i + 1;
    for (std::size_t k = 0; k < tail && end < text.size(); ++k, ++end) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
    }
    if (tail > 0 && end - i == tail + 1) {
      out.append(text.substr(i, end - i));
    } else {
      out.append(kReplacement);
    }
    i = end;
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

}  // namespace vireo::lib
