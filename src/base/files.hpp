// Small files read whole and replaced whole: a password file, the state file.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vireo::base {

// Owns a file descriptor and closes it when dropped or replaced.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// What reading a file gave.
struct FileText {
  std::string text;     // more than `limit` bytes only when the file is longer
  std::string failure;  // the system's reason when it could not be read; empty on success
  bool missing = false; // there is no such file
};

// Reads the file at `path` whole, stopping once more than `limit` bytes have
// come. Opened without blocking: a FIFO named by mistake must not hang the
// caller (it reads as far as it has been written).
FileText ReadFileText(const std::string& path, std::size_t limit);

// Replaces the file at `path` by one holding `text`, with mode `mode`, so that
// a crash at any moment leaves the old file or the new one, never a mix: the
// text goes to "<path>.tmp" (created afresh, never through a link), is synced,
// renamed over `path`, and the folder is synced.
Error ReplaceFile(const std::string& path, std::string_view text, unsigned mode);

}  // namespace vireo::base
