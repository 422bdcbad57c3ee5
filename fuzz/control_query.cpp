// What the control API reads before a handler runs: the query string of the
// target, the path's percent-escapes, and the web-page guard over the header
// fields. The input's first line is the target; each further line a field.
#include "control/request.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = text.find('\n');
  const std::string_view target = text.substr(0, lineEnd);
  text = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);

  const std::size_t mark = target.find('?');
  (void)vireo::control::Unescape(target.substr(0, mark), false);
  const auto query =
      vireo::control::QueryParams::Parse(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  for (const char* name : {"port", "num", "country", "ip_time", ""}) (void)query.GetOr(name, "-");

  boost::beast::http::fields fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    try {
      fields.insert(line.substr(0, colon), line.substr(colon + 1));
    } catch (const std::exception&) {
      continue;  // a field the header cannot hold
    }
    (void)vireo::control::IsLoopbackHost(line.substr(colon + 1));
  }
  (void)vireo::control::FromWebPage(fields);
  return 0;
}
