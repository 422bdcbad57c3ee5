// Small files read whole and replaced whole, and folders of this process's own.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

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

// Reads what `fd` holds, stopping once more than `limit` bytes have come.
void ReadAll(int fd, std::size_t limit, FileText& out) {
  char chunk[4096];
  while (out.text.size() <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = std::strerror(errno);
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(chunk, static_cast<std::size_t>(n));
  }
}

bool OursOrRoot(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a file or folder with `info` is not this process's own, or empty.
std::string NotOursReason(const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return "is owned by uid " + std::to_string(info.st_uid) + ", not by this process's uid " +
           std::to_string(::geteuid());
  }
  if ((info.st_mode & kWritableByOthers) != 0) return "can be written by group or others (mode " + Octal(info.st_mode) + ")";
  return {};
}

// Why the symbolic link at `path` (its own status `link`) may not be
// followed to a folder of ours, or empty: a link that another user owns, or
// that sits in a folder another user owns or may write, can have been put
// there, or changed, by that user.
std::string UntrustedLinkReason(const std::string& path, const struct stat& link) {
  struct stat holder {};
  if (::stat(FolderOf(path).c_str(), &holder) != 0) return std::string(": ") + std::strerror(errno);
  if (!OursOrRoot(link.st_uid) || !OursOrRoot(holder.st_uid) || (holder.st_mode & kWritableByOthers) != 0) {
    return " is a symbolic link another user could have made or changed";
  }
  return {};
}

// The pid a lock holder wrote into its lock file, or 0 when it holds none (yet).
pid_t PidIn(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  std::string_view digits(text, static_cast<std::size_t>(n));
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string Folder::PathOf(std::string_view name) const {
  std::string out = path;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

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
  ReadAll(file.Get(), limit, out);
  return out;
}

OwnFolder OpenOwnFolder(const std::string& given) {
  OwnFolder out;
  std::string path = given;
  // A trailing slash would make the last name be followed whatever it is.
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  out.folder.path = path;
  const auto fail = [&out](std::string why) {
    out.folder.fd.Reset();
    out.failure = std::move(why);
    return std::move(out);
  };
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  bool made = false;
  UniqueFd fd(::open(path.c_str(), kFlags | O_NOFOLLOW));
  if (!fd && errno == ENOENT) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return fail(std::string(": ") + std::strerror(errno));
    }
    fd = UniqueFd(::open(path.c_str(), kFlags | O_NOFOLLOW));
  }
  // A link opened so fails with ELOOP, or ENOTDIR as O_DIRECTORY is checked first.
  struct stat named {};
  if (!fd && (errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
    if (std::string why = UntrustedLinkReason(path, named); !why.empty()) return fail(std::move(why));
    fd = UniqueFd(::open(path.c_str(), kFlags));
  }
  if (!fd) return fail(errno == ENOTDIR ? std::string(" is no folder") : std::string(": ") + std::strerror(errno));
  // Whatever the path did on the way, what counts is the folder now open.
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return fail(std::string(": ") + std::strerror(errno));
  if (std::string why = NotOursReason(info); !why.empty()) return fail(" " + why);
  // The process's umask may have narrowed the mode of a folder made here.
  if (made && ::fchmod(fd.Get(), 0700) != 0) return fail(std::string(": ") + std::strerror(errno));
  if (::faccessat(fd.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(std::string(" is not writable: ") + std::strerror(errno));
  }
  out.folder.fd = std::move(fd);
  return out;
}

FileText ReadOwnFile(const Folder& folder, std::string_view name, std::size_t limit) {
  FileText out;
  const std::string file_name(name);
  UniqueFd file(
      ::openat(folder.fd.Get(), file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file) {
    if (errno == ELOOP) {
      out.untrusted = "is a symbolic link";
    } else {
      out.missing = errno == ENOENT;
      out.failure = std::strerror(errno);
    }
    return out;
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    out.failure = std::strerror(errno);
    return out;
  }
  out.untrusted = S_ISREG(info.st_mode) ? NotOursReason(info) : "is no plain file";
  if (out.untrusted.empty()) ReadAll(file.Get(), limit, out);
  return out;
}

Error ReplaceFile(const Folder& folder, std::string_view name, std::string_view text, unsigned mode) {
  const int dir = folder.fd.Get();
  const std::string target(name);
  const std::string temporary = target + ".tmp";
  // A temporary file a crash left behind is stale: the file itself is whole.
  if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return SystemError("remove " + folder.PathOf(temporary), errno);
  }
  {
    UniqueFd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return SystemError("create " + folder.PathOf(temporary), errno);
    // The process's umask must not narrow the mode.
    if (::fchmod(file.Get(), mode) != 0) return SystemError("chmod " + folder.PathOf(temporary), errno);
    if (Error err = WriteAll(file.Get(), text)) return err.Prefixed(folder.PathOf(temporary) + ": ");
    if (::fsync(file.Get()) != 0) return SystemError("fsync " + folder.PathOf(temporary), errno);
  }
  if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    return SystemError("rename to " + folder.PathOf(target), err);
  }
  if (::fsync(dir) != 0) return SystemError("fsync " + folder.path, errno);
  return {};
}

FolderLock LockInFolder(const Folder& folder, std::string_view name) {
  FolderLock out;
  const std::string file_name(name);
  UniqueFd file(::openat(folder.fd.Get(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) {
    out.failure = errno == ELOOP ? std::string(" is a symbolic link") : std::string(": ") + std::strerror(errno);
    return out;
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    out.failure = std::string(": ") + std::strerror(errno);
    return out;
  }
  // Anyone who can open the file can hold the lock.
  if (std::string why = S_ISREG(info.st_mode) ? NotOursReason(info) : "is no plain file"; !why.empty()) {
    out.failure = " " + why;
    return out;
  }
  if (::fchmod(file.Get(), 0600) != 0) {
    out.failure = std::string(": ") + std::strerror(errno);
    return out;
  }

  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      out.failure = std::string(": ") + std::strerror(errno);
      return out;
    }
    // The holder writes its pid just after it took the lock: give it a moment.
    out.held = true;
    for (int tries = 0; tries < 50 && out.holder == 0; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out.holder = PidIn(file.Get());
    }
    return out;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.Get(), 0) != 0 || ::pwrite(file.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    out.failure = std::string(": ") + std::strerror(errno);
    return out;
  }
  out.fd = std::move(file);
  return out;
}

}  // namespace vireo::base
