// The error reply written to a proxy client when its connection is given up on.
#pragma once

#include <string>
#include <string_view>

namespace vireo::lib {

inline constexpr int StatusForbidden = 403;

// The standard reason phrase of an HTTP status ("" for a code it does not know).
std::string_view StatusText(int code);

// The reply's bytes: an HTTP-shaped text with LF line ends, a space after the
// reason phrase, and nothing after the message.
std::string ErrorReplyText(int httpCode, std::string_view tag, std::string_view msg);

}  // namespace vireo::lib
