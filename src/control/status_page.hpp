// The status page (GET /ui) and the Content-Security-Policy it is served under.
#pragma once

#include <string>
#include <string_view>

namespace vireo::control {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// The ports page: one self-contained HTML document, its script and style
// inline, and the Content-Security-Policy that allows exactly those two (by
// their SHA-256 hashes), requests to its own origin and nothing else.
const std::string& UiPage();
const std::string& UiContentSecurityPolicy();

}  // namespace vireo::control
