// The status page (GET /ui) and the Content-Security-Policy it is served under.
#include "control/status_page.hpp"

#include "service/cipher.hpp"
#include "web_assets.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace vireo::control {
namespace {

// 'sha256-...' of `text`, as a Content-Security-Policy source.
std::string HashSource(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return "'sha256-" + service::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";
}

// The text of the page's one element `tag`, between its start and end tags.
std::string_view ElementText(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = page.find(open);
  const std::size_t end = page.find(close, start);
  if (start == std::string_view::npos || end == std::string_view::npos)
    throw std::logic_error("the status page has no <" + std::string(tag) + "> element");
  return page.substr(start + open.size(), end - start - open.size());
}

}  // namespace

const std::string& UiPage() {
  static const std::string page(kStatusPage);
  return page;
}

const std::string& UiContentSecurityPolicy() {
  // The hashes are taken from the embedded page itself, so they always match
  // what is served.
  static const std::string policy = "default-src 'none'; script-src " +
                                    HashSource(ElementText(kStatusPage, "script")) +
                                    "; style-src " + HashSource(ElementText(kStatusPage, "style")) +
                                    "; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                                    "base-uri 'none'; form-action 'none'";
  return policy;
}

}  // namespace vireo::control
