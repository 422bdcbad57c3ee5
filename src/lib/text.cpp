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


}  // namespace vireo::lib
