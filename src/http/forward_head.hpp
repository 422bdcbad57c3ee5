// A head on its way to the other side of the proxy: the hop-by-hop fields of
// one connection left behind, the destination's own request line and Host, one
// Content-Length, and the proxy's own Connection field (RFC 9110 7.6.1, 8.6,
// RFC 9112 3.2).
#pragma once

#include "http/framing.hpp"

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
  // The one Host field sent, when not empty: the first Host field carries it
  // in its place, any other is left behind, and one is added after the start
  // line when the head has none.
  std::string_view host;
  std::string_view connection;  // the Connection field sent; none when empty
  bool keepUpgrade = false;     // Upgrade passes: the connection becomes a tunnel
};

// Writes `head` (a whole head, with the fields its parser noted) to `out` as it
// goes on. Left behind: Connection, Keep-Alive, Proxy-Connection, TE, Upgrade
// unless kept, Proxy-Authorization (the proxy's own credentials), and every
// field a Connection field names, except the fields that frame the message
// (Content-Length, Transfer-Encoding) or name its destination (Host): the
// other side must frame the body as the proxy did. Content-Length goes on as
// one field with one value: a list of one repeated value, or the same value in
// several fields (which the parser has checked agree), becomes its first
// value in the first field's place (RFC 9110 8.6). Every other byte stays as
// sent; the edit's Connection field goes last. Returns false, and writes
// nothing, when the head would go on unchanged.
bool WriteForwardHead(std::string_view head, const FieldLines& fields, const HeadEdit& edit, std::string& out);

// The head of a request (whole, as `parser` took it) as it goes to its
// destination: an absolute-form target of the http scheme becomes origin form
// ("/path?query", "/" when the path is empty), with one Host field that
// carries the target's authority without user information, added when the
// client sent none (RFC 9112 3.2.1, 3.2.2); a fragment ("#...") of any target
// stays behind, as it names a part of the answer, not of the request; the
// hop-by-hop fields stay behind as WriteForwardHead says, Upgrade passing
// only when the client asked to switch protocols; and the proxy's own
// Connection field says what the destination's connection is for: "upgrade",
// "close" when the client's connection ends after this request, "keep-alive"
// for HTTP/1.0 that keeps it, none otherwise. Replaces `out` with it; returns
// whether the target was rewritten.
bool WriteRequestHead(std::string_view head, const RequestParser& parser, std::string& out);

}  // namespace vireo::http
