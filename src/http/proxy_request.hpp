// The HTTP proxy request parser: method, target and destination of a client's
// first request, taken from one read of its head.
#pragma once

#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace vireo::http {

inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

struct HTTPRequest {
  std::string HeadBuf;    // the bytes of the single read
  std::string Host;       // destination host and port joined by ":"
  std::string Method;     // first word of the request line, upper-cased
  std::string URL;        // absolute URL of a non-CONNECT request
  std::string hostOrURL;  // second word of the request line, as sent

  bool IsHTTPS() const { return Method == "CONNECT"; }

  // Completes a non-CONNECT request (URL and Host); fails when the URL does not parse.
  base::Error ResolveForward();
  // Completes a CONNECT request (Host); never fails.
  base::Error ResolveConnect();

  std::string AbsoluteUrl() const;
  std::string Header(std::string_view key) const;
  void AddDefaultPort();
};

// Parses a head that has already been read (everything after the read itself).
// On failure the request is returned as far as it was filled in.
base::Error ParseRequestHead(HTTPRequest& req);

// Whether a request target names its destination: "scheme://authority...".
bool IsAbsoluteForm(std::string_view target);

// The start of a head without a line end, as quoted in the failure text.
std::string SubStr(std::string_view head);

}  // namespace vireo::http
