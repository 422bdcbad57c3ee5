// Failures carried as values across module boundaries, and the texts of the
// stream failures that peers and clients get to see.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace vireo::base {

// An error value: either "no error" or a failure with its text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }

  // A new error whose text is `prefix` followed directly by this error's text.
  Error Prefixed(std::string_view prefix) const { return Error(std::string(prefix) + text_); }

 private:
  std::string text_;
  bool set_ = false;
};

inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kTimeout = "i/o timeout";

// The text of a socket failure: end of stream reads "EOF", a missed deadline
// "i/o timeout", anything else the system's own message.
std::string ErrorText(const boost::system::error_code& ec);

inline Error FromCode(const boost::system::error_code& ec) {
  return ec ? Error(ErrorText(ec)) : Error();
}

}  // namespace vireo::base
