// Tests of the status page and its Content-Security-Policy.
#include "control/status_page.hpp"

#include "service/cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace vireo::control {
namespace {

// Returns the text between the two marks, or the marker "<not once>" if the opening one is absent
// or occurs twice. The policy test relies on this: with a second script block, one hash would no
// longer cover the page.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos || text.find(open, start + 1) != std::string::npos) return "<not once>";
  const std::size_t end = text.find(close, start);
  return text.substr(start + open.size(), end - start - open.size());
}

// Builds a hash source as a Content-Security-Policy spells it: the raw digest in Base64, not in
// hex, inside single quotes. Passing the length n keeps zero bytes of the digest from cutting the
// string short.
std::string Sha256Source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return "'sha256-" + service::Base64Encode(std::string(reinterpret_cast<char*>(digest), n)) + "'";
}

TEST(UiPage, PolicyAllowsExactlyItsOwnScriptAndStyle) {
  const std::string& page = UiPage();
  const std::string& policy = UiContentSecurityPolicy();
  // The hash covers every byte between the tags, line breaks included, so any edit to the script
  // or style must change the policy with it.
  const std::string script = Between(page, "<script>", "</script>");
  const std::string style = Between(page, "<style>", "</style>");
  ASSERT_NE(script, "<not once>");
  ASSERT_NE(style, "<not once>");
  const std::vector<std::string> directives = {"default-src 'none'",
                                                "script-src " + Sha256Source(script),
                                                "style-src " + Sha256Source(style),
                                                "connect-src 'self'",
                                                "img-src 'self' data:",
                                                "frame-ancestors 'none'",
                                                "base-uri 'none'",
                                                "form-action 'none'"};
  for (const std::string& directive : directives) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // Nothing is loaded from elsewhere, and no markup holds inline handlers or
  // style attributes, which the policy would block.
  for (const std::string_view outside : {"src=", "https:", "style=", "onclick", "innerHTML"}) {
    // Searches the raw text of the whole page, script and comments included, so even a mere
    // mention of one of these words fails the test.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
}  // namespace vireo::control
