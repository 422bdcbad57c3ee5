// The error reply written to a proxy client when its connection is given up on.
#include "port/error_reply.hpp"

#include "base/immortal.hpp"
#include "base/limited_lines.hpp"

namespace vireo::port {
namespace {

base::LimitedLines<base::LastText>& RefusalLines() {
  static base::Immortal<base::LimitedLines<base::LastText>> lines;
  return *lines;
}

}  // namespace

void LogRefusal(std::int64_t port, std::string_view msg) {
  RefusalLines().Note({port, std::string(base::KindOfText(msg))}, [&](base::LastText& last) {
    last.text = "HttpTagError ";
    last.text += msg;
    last.what = "refusals like it on port " + std::to_string(port);
  });
}

// Each result views a string literal, so it stays valid for the whole run and callers may keep it
// without copying.
std::string_view StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code still gives a status line: 418 becomes "HTTP/1.1 418 " with nothing after
    // the space.
    default: return "";
  }
}

std::string ErrorReplyText(int httpCode, std::string_view tag, std::string_view msg) {
  std::string out = "HTTP/1.1 " + std::to_string(httpCode) + " ";
  out += StatusText(httpCode);
  out += " \nContent-Type: text/plain; charset=utf-8\nProxy-Authenticate: Basic realm=\"";
  out += tag;
  // The second LF makes the blank line that ends the header; no length is given, so only the
  // connection's close marks the message's end.
  out += "\"\n\nerrorMsg: ";
  out += msg;
  return out;
}

std::string GatewayReplyText(int httpCode, std::string_view msg) {
  // Built before the header because Content-Length counts the prefix too: "timeout" gives 10 + 7 =
  // 17 bytes.
  const std::string body = "errorMsg: " + std::string(msg);
  std::string out = "HTTP/1.1 " + std::to_string(httpCode) + " ";
  out += StatusText(httpCode);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace vireo::port
