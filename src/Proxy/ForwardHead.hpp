// The first bytes of a plain-HTTP proxy request, made fit for the destination:
// absolute-form request lines of GET, POST and OPTIONS turned into origin form,
// and the client's proxy credentials removed.
#pragma once

#include <string>
#include <string_view>

namespace vireo::Proxy {

// Result of a rewriter: `ret` is true exactly when `Buf` holds a rewritten head.
struct Rewrite {
  bool ret = false;
  std::string Buf;
};

Rewrite SetHttpGet(std::string_view HeadBuf);
Rewrite SetHttpPOST(std::string_view HeadBuf);
Rewrite SetHttpOPTIONS(std::string_view HeadBuf);

// Removes every header line named Proxy-Authorization (any case, spaces around the
// name allowed), with the lines that continue it, before the blank line that ends
// the header block. Every other byte
// passes unchanged: nothing is added, a partial last line stays as it is, and
// nothing after the header block is looked at.
std::string FilterProxyAuthorization(std::string_view head);

// What the port sends ahead of the relay: the head rewritten by the first
// rewriter that matches (GET, then POST, then OPTIONS), or unchanged, and in
// both cases without proxy credentials.
struct ForwardHead {
  std::string bytes;
  bool rewritten = false;
};
ForwardHead PrepareForwardHead(std::string_view head);

}  // namespace vireo::Proxy
