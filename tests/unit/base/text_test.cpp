// Tests of the text helpers.
#include "base/text.hpp"


#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Each view lies in a heap block of exactly its size, so that a read past
// either end is caught by the sanitizers.
struct Exact {
  explicit Exact(std::string_view text) : bytes(new char[text.size()]), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::string_view View() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

TEST(EqualsIgnoringAsciiCase, FoldsAsciiLettersOnlyAndStaysInsideTheViews) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"localhost", "LOCALHOST", true},  // differs in case up to the last byte
      {"Same-Origin", "same-origin", true},
      {"none", "nonE", true},
      {"none", "nonx", false},
      {"none", "non", false},
      {"", "", true},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"[", "{", false},                // 0x5B and 0x7B differ by 0x20 but are no letters
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    const Exact a(c.a), b(c.b);
    EXPECT_EQ(vireo::base::EqualsIgnoringAsciiCase(a.View(), b.View()), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
