// The command-line option parser: the input is split on NUL bytes into
// arguments.
#include "app/options.hpp"


#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next argument is
      // gathered.
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // The last argument has no NUL after it; pushing it even when empty keeps args.front() valid for
  // a zero-size input.
  args.push_back(std::move(current));
  vireo::app::StartOptions out;
  std::ostringstream err;
  (void)vireo::app::ParseStartOptions(args, out, err);
  (void)vireo::app::ParseInteger(args.front());
  return 0;
}
