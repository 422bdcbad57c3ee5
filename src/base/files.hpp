// Small files read whole and replaced whole (a password file, the state
// file), and folders of this process's own, held open and locked.
#pragma once

#include "base/errors.hpp"

#include <sys/types.h>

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
  std::string text;       // more than `limit` bytes only when the file is longer
  std::string failure;    // the system's reason when it could not be read; empty on success
  std::string untrusted;  // why the file was not read although it could be: it is not ours
  bool missing = false;   // there is no such file
};

// Reads the file at `path` whole, stopping once more than `limit` bytes have
// come. Opened without blocking: a FIFO named by mistake must not hang the
// caller (it reads as far as it has been written).
FileText ReadFileText(const std::string& path, std::size_t limit);

// A folder held open. The files in it are named relative to the descriptor,
// so that a rename of the folder, or a link put in its place, changes nothing
// once it is open; `path` names it in messages.
struct Folder {
  UniqueFd fd;
  std::string path;

  std::string PathOf(std::string_view name) const;
};

// What opening a folder of this process's own gave.
struct OwnFolder {
  Folder folder;        // open when `failure` is empty
  std::string failure;  // why it cannot be used, to follow its name: ": <system reason>" or " is ..."
};

// Opens the folder at `path` for files of this process's own, and makes it,
// with mode 0700, when it is missing (its parent must exist). A folder that
// exists already must be owned by this process's user, writable by nobody
// else, and no symbolic link; a link is followed only where nobody but root or
// this user can have made it or changed it (as the links systemd makes for a
// unit's own folders are).
OwnFolder OpenOwnFolder(const std::string& path);

// Reads the file `name` in `folder` whole, as ReadFileText does, but only a
// file of this process's own: a symbolic link, anything but a plain file, a
// file another user owns or one that others may write is not read, and
// `untrusted` says why.
FileText ReadOwnFile(const Folder& folder, std::string_view name, std::size_t limit);

// Replaces the file `name` in `folder` by one holding `text`, with mode
// `mode`, so that a crash at any moment leaves the old file or the new one,
// never a mix: the text goes to "<name>.tmp" (created afresh, never through a
// link), is synced, renamed over `name`, and the folder is synced.
Error ReplaceFile(const Folder& folder, std::string_view name, std::string_view text, unsigned mode);

// An exclusive lock on a file in a folder, held while `fd` is open.
struct FolderLock {
  UniqueFd fd;          // open once the lock is taken
  bool held = false;    // another process holds the lock
  pid_t holder = 0;     // the pid that process wrote; 0 when it wrote none
  std::string failure;  // why else it was not taken, to follow the file's name: ": <system reason>" or " is ..."
};

// Takes an exclusive lock (flock) on the file `name` in `folder`, made with
// mode 0600 when it is missing, and writes this process's pid into it for a
// second comer to name. Does not wait for the lock: when another process
// holds it, `held` is set and `holder` is the pid that process wrote. A file
// of another user's, or one that others may write, is not used.
FolderLock LockInFolder(const Folder& folder, std::string_view name);

}  // namespace vireo::base
