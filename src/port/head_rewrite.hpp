// The first bytes of a plain-HTTP proxy request, made fit for the destination:
// absolute-form request lines of GET, POST and OPTIONS turned into origin form,
// and the client's proxy credentials removed.
#pragma once

#include <string>
#include <string_view>

namespace vireo::port {

// Result of a rewriter: `rewritten` is true exactly when `head` holds a rewritten head.
struct Rewrite {
  bool rewritten = false;
  std::string head;
};

Rewrite RewriteGet(std::string_view head);
Rewrite RewritePost(std::string_view head);
Rewrite RewriteOptions(std::string_view head);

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

}  // namespace vireo::port
