// The program's log: daily files of key=value lines.
#include "base/logger.hpp"

#include "base/files.hpp"
#include "base/immortal.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo::base {
namespace {

constexpr std::string_view kWriteFailed = "Failed to write to log, ";
constexpr char kHexDigits[] = "0123456789abcdef";

std::string SystemErrorText(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes all of `text` to `fd` with as few write(2) calls as the kernel allows
// (one, short of a partial write). Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::tm LocalTime(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

int DateKey(const std::tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; }

// "YYYY<sep>MM<sep>DD HH:MM:SS"
std::string FormatTime(const std::tm& t, char date_sep) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", t.tm_year + 1900, date_sep,
                        t.tm_mon + 1, date_sep, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A failure of the log itself, reported on standard error outside the log
// format: "YYYY/MM/DD HH:MM:SS open <path>: <reason>", or "... open <path> is
// <why not>" for a folder that is not this process's own.
void ReportOpenFailure(const std::tm& local, const std::string& path, std::string_view failure) {
  std::string line = FormatTime(local, '/');
  line.append(" open ");
  line.append(path);
  line.append(failure);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

// <working directory>/vireoproxy_logs, or empty without a working directory.
std::string LogFolderPath() {
  std::string folder;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    folder = cwd;
    if (folder.back() != '/') folder.push_back('/');
    folder.append(kLogFolder);
  }
  return folder;
}

// The calendar date of a YYYYMMDD number (not checked).
std::chrono::year_month_day DateOf(int date) {
  using namespace std::chrono;
  return {year(date / 10000), month(static_cast<unsigned>(date / 100 % 100)), day(static_cast<unsigned>(date % 100))};
}

// Days since 1970-01-01 of a YYYYMMDD date.
std::int64_t DayNumber(int date) { return std::chrono::sys_days(DateOf(date)).time_since_epoch().count(); }

// The log folder, made when missing; with `report`, a folder that cannot be
// made or is not this process's own is reported on standard error.
Folder OpenLogFolder(const std::tm& local, bool report) {
  // With no working directory the path stays empty and the open fails on it.
  OwnFolder open = OpenOwnFolder(LogFolderPath());
  if (!open.failure.empty() && report) ReportOpenFailure(local, open.folder.path, open.failure);
  return std::move(open.folder);
}

std::string DayFileName(const std::tm& local) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return name;
}

// Opens the file of the local date in `local` in `folder` for appending,
// creating it 0600 as needed, never through a link. A failure is reported on
// standard error.
UniqueFd OpenDayFile(const Folder& folder, const std::tm& local) {
  constexpr mode_t kFileMode = 0600;
  const std::string name = DayFileName(local);
  UniqueFd file(::openat(folder.fd.Get(), name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode));
  if (!file) {
    ReportOpenFailure(local, folder.PathOf(name), ": " + SystemErrorText(errno));
    return file;
  }
  // A file that an earlier version left readable by others is narrowed too.
  struct stat st {};
  if (::fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) {
    ::fchmod(file.Get(), kFileMode);
  }
  return file;
}

// Removes the daily files of `folder` older than `days` days before the date
// in `local`.
void RemoveOldFiles(const Folder& folder, const std::tm& local, int days) {
  const int listed = ::dup(folder.fd.Get());
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  ::rewinddir(dir);  // a duplicate shares the position of the descriptor it copies
  const std::int64_t oldestKept = DayNumber(DateKey(local)) - days;
  std::vector<std::string> old;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_DIR) continue;  // a folder of such a name is none of the log's
    const int date = LogFileDate(entry->d_name);
    if (date != 0 && DayNumber(date) < oldestKept) old.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : old) {
    if (::unlinkat(folder.fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      const int err = errno;
      WriteAll(STDERR_FILENO, "log: cannot remove " + folder.PathOf(name) + ": " + SystemErrorText(err) + "\n");
    }
  }
}

// The writer's line about the lines it lost.
std::string DroppedNotice(std::uint64_t lines) {
  return JoinLogValues("Log:", lines, "lines dropped since the last line: they came faster than they could be written");
}

constexpr auto kNoticeEvery = std::chrono::seconds(1);
// The writer hands the kernel this much at a time at most.
constexpr std::size_t kWriteChunk = 64 << 10;

// Non-ASCII code points written escaped: controls, format characters,
// separators, private use and noncharacters.
bool IsPrintableNonAscii(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},  // C1 controls, no-break space
      {0x00AD, 0x00AD},  // soft hyphen
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},  // spaces, zero-width and direction marks
      {0x2028, 0x202F},  // line/paragraph separators, embeddings, narrow no-break space
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},  // surrogates, private use
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},  // private-use planes
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& r : kHidden) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatLogValue(std::string_view value) {
  bool bare = !value.empty();
  for (char c : value) bare = bare && IsBareChar(static_cast<unsigned char>(c));
  if (bare) return std::string(value);

  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  while (!value.empty()) {
    const auto [decoded, len] = DecodeUtf8(value);
    if (!decoded) {  // not valid UTF-8: the byte itself
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(value[0]), 2);
      value.remove_prefix(1);
      continue;
    }
    const char32_t cp = *decoded;
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          AppendHex(out, cp, 2);
        } else if (cp < 0x80 || IsPrintableNonAscii(cp)) {
          out.append(value.substr(0, len));
        } else if (cp <= 0xFFFF) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
    }
    value.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string FormatLogLine(const std::tm& local_time, Level level, std::string_view message) {
  std::string line = "time=\"" + FormatTime(local_time, '-') + "\" level=";
  line.append(LevelName(level));
  if (!message.empty()) {
    line.append(" msg=");
    line.append(FormatLogValue(message));
  }
  line.push_back('\n');
  return line;
}

Log::Log(LogClock clock, std::size_t queueBytes)
    : clock_(std::move(clock)), queueBytes_(queueBytes), writer_([this] { Run(); }) {}

Log::~Log() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

std::chrono::system_clock::time_point Log::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Log::SetClockForTesting(LogClock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Log::EnsureOutput() {
  Item item;
  item.kind = Item::Kind::kEnsure;
  Push(std::move(item));
}

void Log::WriteLine(Level level, std::string message) {
  Item item;
  item.level = level;
  item.message = std::move(message);
  Push(std::move(item));
}

void Log::Push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    item.at = Now();
    const std::size_t cost = sizeof(Item) + item.message.size();
    if (queuedBytes_ + cost > queueBytes_ && item.kind != Item::Kind::kRetention) {
      if (item.kind == Item::Kind::kLine) ++dropped_;
      return;
    }
    queuedBytes_ += cost;
    queue_.push_back(std::move(item));
    ++queued_;
    wake = std::exchange(writerWaiting_, false);
  }
  if (wake) wake_.notify_one();
}

bool Log::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  const bool notice = dropped_ > 0;
  const std::uint64_t notices = noticesWritten_ + (notice ? 1 : 0);
  if (notice) noticeWanted_ = true;
  if (std::exchange(writerWaiting_, false)) wake_.notify_one();
  return written_.wait_for(lock, limit, [&] { return writtenUpTo_ >= target && noticesWritten_ >= notices; });
}

void Log::Run() {
  std::string pending;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool noticeDue = dropped_ > 0 && (stopping_ || noticeWanted_ || now >= nextNotice_);
    if (queue_.empty() && !noticeDue) {
      if (stopping_) return;
      writerWaiting_ = true;
      if (dropped_ > 0) {
        wake_.wait_until(lock, nextNotice_);
      } else {
        wake_.wait(lock);
      }
      writerWaiting_ = false;
      continue;
    }
    std::deque<Item> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    const std::uint64_t through = queued_;
    Item notice;
    if (noticeDue) {
      notice.at = Now();
      notice.message = DroppedNotice(std::exchange(dropped_, 0));
      noticeWanted_ = false;
      nextNotice_ = now + kNoticeEvery;
    }
    lock.unlock();

    for (const Item& item : batch) Perform(item, pending);
    if (noticeDue) Perform(notice, pending);
    WritePending(pending);

    lock.lock();
    writtenUpTo_ = through;
    if (noticeDue) ++noticesWritten_;
    written_.notify_all();
  }
}

void Log::Perform(const Item& item, std::string& pending) {
  const std::tm local = LocalTime(item.at);
  switch (item.kind) {
    case Item::Kind::kEnsure:
      if (!output_ || output_date_ != DateKey(local)) {
        WritePending(pending);
        SwitchOutput(local);
      }
      return;
    case Item::Kind::kRetention:
      retention_days_ = item.days > 0 ? item.days : 0;
      if (retention_days_ > 0) {
        if (const Folder folder = OpenLogFolder(local, false); folder.fd) RemoveOldFiles(folder, local, retention_days_);
      }
      return;
    case Item::Kind::kLine:
      // A reference kept across midnight moves to the new day's file here.
      // With no output, a line only retries the open when the date differs
      // from the last attempt; Logger() retries on every call, so one
      // Logger().Info(...) reports a failure once.
      if (DateKey(local) != attempt_date_) {
        WritePending(pending);
        SwitchOutput(local);
      }
      if (!output_) return;  // no file: the line is lost
      pending += FormatLogLine(local, item.level, item.message);
      if (pending.size() >= kWriteChunk) WritePending(pending);
      return;
  }
}

void Log::WritePending(std::string& pending) {
  if (pending.empty()) return;
  if (int err = WriteAll(output_.Get(), pending)) {
    std::string report(kWriteFailed);
    report.append(SystemErrorText(err));
    report.push_back('\n');
    WriteAll(STDERR_FILENO, report);
  }
  pending.clear();
}

int LogFileDate(std::string_view name) {
  // Exactly "YYYY-MM-DD.log", a real date.
  if (name.size() != 14 || !name.ends_with(".log") || name[4] != '-' || name[7] != '-') return 0;
  int date = 0;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return 0;
    date = date * 10 + (name[i] - '0');
  }
  return DateOf(date).ok() ? date : 0;
}

void Log::SetRetention(int days) {
  Item item;
  item.kind = Item::Kind::kRetention;
  item.days = days;
  Push(std::move(item));
  Flush();
}

void Log::SwitchOutput(const std::tm& local) {
  const bool newDay = DateKey(local) != attempt_date_;
  attempt_date_ = DateKey(local);
  UniqueFd file;
  if (const Folder folder = OpenLogFolder(local, true); folder.fd) {
    if (newDay && retention_days_ > 0) RemoveOldFiles(folder, local, retention_days_);
    file = OpenDayFile(folder, local);
  }
  // The new file (or none, after a failure) becomes the output first; the
  // previous one is closed when `previous` goes out of scope.
  UniqueFd previous = std::exchange(output_, std::move(file));
  output_date_ = output_ ? attempt_date_ : 0;
}

Log& Logger() {
  static Immortal<Log> shared;
  // What is still queued when the process exits is written first.
  static const int flushedAtExit = std::atexit([] { shared->Flush(); });
  (void)flushedAtExit;
  shared->EnsureOutput();
  return *shared;
}

}  // namespace vireo::base
