// The request rules of a proxy port over any head a client could send: the
// verdict is the same whoever asks, credentials are judged right after the
// framing, and a request that passes names a destination the dialler can
// split, and is resent only when it is safe to.
#include "http/framing.hpp"
#include "http/request_policy.hpp"
#include "upstream/address.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::pair<std::string_view, std::string_view> Split(std::string_view address) {
  const vireo::upstream::HostPort split = vireo::upstream::SplitHostPort(address);
  return {split.host, split.port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vireo::http::RequestFault;
  vireo::http::RequestParser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.Put({data, size}, ec);
  if (!parser.is_header_done()) return 0;
  const std::string_view after(reinterpret_cast<const char*>(data) + used, size - used);

  const vireo::http::RequestVerdict verdict = vireo::http::JudgeRequest(parser, after, {8080, true, &Split});
  const vireo::http::RequestVerdict refused = vireo::http::JudgeRequest(parser, after, {8080, false, &Split});
  if (verdict.fault == RequestFault::kCredentials) std::abort();
  const RequestFault first =
      verdict.fault == RequestFault::kFraming ? RequestFault::kFraming : RequestFault::kCredentials;
  if (refused.fault != first) std::abort();
  if (verdict.fault != RequestFault::kNone) {
    if (verdict.resendable) std::abort();
    return 0;
  }
  const std::string_view method = parser.Info().method;
  if (verdict.resendable && (!parser.is_done() || !vireo::http::MayResend(method, false))) std::abort();
  if (verdict.answered.head != (method == "HEAD")) std::abort();
  if (!verdict.connect && Split(verdict.destination).first.empty()) std::abort();
  return 0;
}
