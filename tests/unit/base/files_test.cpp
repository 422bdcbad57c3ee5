// Tests of whole-file reads and crash-safe replacement.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vireo::base {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own, held in two forms: dir_ is the path the checks look
// through, and folder_ is the opened folder handed to ReplaceFile.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set before the folder is opened, so TearDown still removes it if the next assertion fails.
    dir_ = pattern;
    OwnFolder open = OpenOwnFolder(pattern);
    ASSERT_EQ(open.failure, "");
    folder_ = std::move(open.folder);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  Folder folder_;
};

TEST_F(FilesTest, ReplaceWritesTheWholeTextWithTheModeWhateverTheUmask) {
  const std::string path = (dir_ / "table.json").string();
  // Under this mask a plain create with 0600 would give 0600 & ~0277 = 0400. The mask belongs to
  // the whole process, so it is put back before an assertion can leave the test.
  const mode_t old = ::umask(0277);  // would leave the owner no write right
  const Error first = ReplaceFile(folder_, "table.json", "first", 0600);
  ::umask(old);
  ASSERT_FALSE(first) << first.Text();
  ASSERT_FALSE(ReplaceFile(folder_, "table.json", std::string(100000, 'x'), 0600));
  EXPECT_EQ(Contents(path), std::string(100000, 'x'));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(FilesTest, ReplaceNeverWritesThroughALeftoverTemporaryFile) {
  // A crash left the temporary name behind; someone pointed it elsewhere.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const std::string path = (dir_ / "table.json").string();
  fs::create_symlink(victim, path + ".tmp");
  ASSERT_FALSE(ReplaceFile(folder_, "table.json", "new", 0600));
  EXPECT_EQ(Contents(path), "new");
  EXPECT_EQ(Contents(victim), "keep");
  // Contents follows links, so this check shows that the name itself is now a file and not the
  // planted link.
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(FilesTest, ReplaceInAFolderGoneFailsWithTheReason) {
  // folder_ was opened in SetUp and outlives the folder's name, so the failure comes from creating
  // the temporary file.
  fs::remove_all(dir_);
  const Error err = ReplaceFile(folder_, "table.json", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "create " + (dir_ / "table.json.tmp").string() + ": No such file or directory");
}

TEST_F(FilesTest, ReadTellsTextMissingAndFailures) {
  const fs::path file = dir_ / "f";
  std::ofstream(file) << "hello";
  const FileText read = ReadFileText(file.string(), 100);
  EXPECT_EQ(read.text, "hello");
  EXPECT_TRUE(read.failure.empty());

  // Stops soon after the limit: a huge file is not read whole.
  std::ofstream(file) << std::string(1 << 20, 'y');
  // The file has 1048576 bytes; the bound lets a read overshoot the limit of 10 by a block.
  EXPECT_LT(ReadFileText(file.string(), 10).text.size(), 10000u);

  const FileText missing = ReadFileText((dir_ / "none").string(), 100);
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.failure.empty());

  const FileText folder = ReadFileText(dir_.string(), 100);
  // A folder exists but has no text, so it fails without counting as missing.
  EXPECT_FALSE(folder.missing);
  EXPECT_EQ(folder.failure, "Is a directory");
}

}  // namespace
}  // namespace vireo::base
