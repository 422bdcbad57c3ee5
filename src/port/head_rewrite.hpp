// The first bytes of a plain-HTTP proxy request, made fit for the destination:
// an absolute-form request line turned into origin form, its Host carrying the
// target's authority, and the client's proxy credentials removed.
#pragma once

#include <string>
#include <string_view>

namespace vireo::port {

// Removes every header line named Proxy-Authorization (any case, spaces around the
// name allowed), with the lines that continue it, before the blank line that ends
// the header block. Every other byte
// passes unchanged: nothing is added, a partial last line stays as it is, and
// nothing after the header block is looked at.
std::string FilterProxyAuthorization(std::string_view head);

// What the port sends upstream for a request head: without proxy credentials
// in any case, and for an absolute-form target of any method but CONNECT
// ("http://authority/path?query", the scheme in any case) the origin form
// ("/path?query", "/" when the path is empty), with every Host field that
// differs from the target's authority (user information left out) carrying it
// instead (RFC 9112 3.2.1 and 3.2.2). Every other byte stays as sent; nothing
// is added.
struct ForwardHead {
  std::string bytes;
  bool rewritten = false;
};
ForwardHead PrepareForwardHead(std::string_view head);

}  // namespace vireo::port
