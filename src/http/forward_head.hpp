// A head on its way to the other side of the proxy: the hop-by-hop fields of
// one connection left behind, the destination's own request line and Host,
// and the proxy's own Connection field (RFC 9110 7.6.1, RFC 9112 3.2).
#pragma once

#include "http/framing.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vireo::http {

// How a head changes on its way.
struct HeadEdit {
  // The start line's bytes [cutBegin, cutEnd) are written as `cutWith`;
  // nothing is cut when cutEnd is 0.
  std::size_t cutBegin = 0;
  std::size_t cutEnd = 0;
  std::string_view cutWith;
  std::string_view host;        // every Host field carries this value instead; none when empty
  std::string_view connection;  // the Connection field sent; none when empty
  bool keepUpgrade = false;     // Upgrade passes: the connection becomes a tunnel
};

// Writes `head` (a whole head, with the fields its parser noted) to `out` as it
// goes on. Left behind: Connection, Keep-Alive, Proxy-Connection, TE, Upgrade
// unless kept, Proxy-Authorization (the proxy's own credentials), and every
// field a Connection field names, except the fields that frame the message
// (Content-Length, Transfer-Encoding) or name its destination (Host): the
// other side must frame the body as the proxy did. Every other byte stays as
// sent; the edit's Connection field goes last. Returns false, and writes
// nothing, when the head would go on unchanged.
bool WriteForwardHead(std::string_view head, const FieldLines& fields, const HeadEdit& edit, std::string& out);

// An absolute-form target of the http scheme ("http://authority/path?query",
// the scheme in any case) and the origin form it becomes.
struct AbsoluteHttpTarget {
  std::string_view authority;  // host[:port], without user information
  std::string_view rest;       // what follows the authority: path, query
  std::string origin;          // rest, with "/" before it unless it starts with one
};
std::optional<AbsoluteHttpTarget> ParseAbsoluteHttpTarget(std::string_view target);

}  // namespace vireo::http
