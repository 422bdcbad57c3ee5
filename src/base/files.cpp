// Small files read whole and replaced whole.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireo::base {
namespace {

Error SystemError(std::string_view step, int err) {
  return Error(std::string(step) + ": " + std::strerror(err));
}

// Returns an empty Error once every byte is written; a call cut short by a signal is repeated.
Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", errno);
    // write may take only part of the text, so the next round starts at the first unwritten byte.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "state" gives ".", "/state" gives "/", and "/var/state" gives "/var".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object empty, so a later Reset or the destructor does not close the same number
  // twice.
  fd_ = -1;
}

FileText ReadFileText(const std::string& path, std::size_t limit) {
  FileText out;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    out.missing = errno == ENOENT;
    out.failure = std::strerror(errno);
    return out;
  }
  char chunk[4096];
  // The limit is checked between chunks, so the text can overshoot it: with limit 100, a 5000-byte
  // file yields 4096 bytes. Callers detect an overlong file by the size.
  while (out.text.size() <= limit) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = std::strerror(errno);
      // A failed read leaves no partial text beside the failure.
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Error ReplaceFile(const std::string& path, std::string_view text, unsigned mode) {
  // Sits in the same folder as the target, which keeps the rename within one file system.
  const std::string temporary = path + ".tmp";
  // A temporary file a crash left behind is stale: the file itself is whole.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return SystemError("remove " + temporary, errno);
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return SystemError("create " + temporary, errno);
    // The process's umask must not narrow the mode.
    if (::fchmod(file.Get(), mode) != 0) return SystemError("chmod " + temporary, errno);
    if (Error err = WriteAll(file.Get(), text)) return err.Prefixed(temporary + ": ");
    // Must precede the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(file.Get()) != 0) return SystemError("fsync " + temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temporary.c_str());
    return SystemError("rename to " + path, err);
  }
  // The rename is a change to the folder, so the folder needs its own sync to survive a crash. An
  // error from here on means `path` already holds the new text.
  const std::string folder = FolderOf(path);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return SystemError("open " + folder, errno);
  if (::fsync(dir.Get()) != 0) return SystemError("fsync " + folder, errno);
  return {};
}

}  // namespace vireo::base
