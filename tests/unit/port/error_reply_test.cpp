// Tests of the error reply.
#include "port/error_reply.hpp"


#include <gtest/gtest.h>

namespace vireo::port {
namespace {

// Pins the 403 reply byte for byte: bare line feeds, a space after Forbidden, a quoted realm even
// when empty, and the errorMsg prefix even with no message behind it.
TEST(ErrorReplyText, ExactBytes) {
  EXPECT_EQ(ErrorReplyText(StatusForbidden, "", "No IP selected for this port"),
            "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\n"
            "Proxy-Authenticate: Basic realm=\"\"\n\nerrorMsg: No IP selected for this port");
  EXPECT_EQ(ErrorReplyText(403, "t", ""),
            "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\n"
            "Proxy-Authenticate: Basic realm=\"t\"\n\nerrorMsg: ");
}

}  // namespace
}  // namespace vireo::port
