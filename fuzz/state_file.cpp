// The reader of the port table's state file: whatever the file holds, the
// lines it lets through keep to what a bind would have made.
#include "control/binding.hpp"
#include "control/state_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kNow = 1'700'000'000;
  const vireo::control::SavedTable table = vireo::control::ReadPortTable(text, "fuzz@example.com", kNow);
  if (!table.bad.empty() && !table.lines.empty()) std::abort();
  std::set<std::int64_t> ports;
  std::set<std::string> serials;
  for (const vireo::control::SavedLine& line : table.lines) {
    if (!vireo::control::InStartRange(line.port) || !ports.insert(line.port).second) std::abort();
    if (line.sn.empty() || line.server.empty() || !serials.insert(line.sn).second) std::abort();
    if (line.ipTime != "7200" && line.ipTime != "86400") std::abort();
    if (line.isStatic && (line.nodePort < 1 || line.nodePort > 65535)) std::abort();
    if (line.boundAt <= 0 || line.boundAt > kNow) std::abort();
    (void)line.ExpiredAt(line.boundAt);
    (void)line.ExpiredAt(INT64_MAX);
  }
  return 0;
}
