// The program's log: one text file per local calendar day in the folder
// "vireoproxy_logs" under the working directory, one key=value line per call.
#pragma once

#include "base/errors.hpp"
#include "base/files.hpp"

#include <boost/system/error_code.hpp>

#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace vireo::base {

// Levels from the most to the least severe.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);

// Where the logger takes "now" from.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kLogFolder = "vireoproxy_logs";

// --- Message text: the values of one log call joined by single spaces. -----

inline void AppendLogValue(std::string& out, std::string_view text) { out.append(text); }
inline void AppendLogValue(std::string& out, const Error& error) { out.append(error.Text()); }
inline void AppendLogValue(std::string& out, const boost::system::error_code& ec) {
  out.append(ErrorText(ec));
}

template <class T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                     !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <LogInteger I>
void AppendLogValue(std::string& out, I value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

template <class... V>
std::string JoinLogValues(const V&... values) {
  std::string message;
  bool first = true;
  auto append = [&](const auto& value) {
    if (!first) message.push_back(' ');
    first = false;
    AppendLogValue(message, value);
  };
  (append(values), ...);
  return message;
}

// --- Line format. ----------------------------------------------------------

// A value as it appears after "key=": bare when it only holds ASCII letters,
// digits and "-./@^_+", otherwise double-quoted with escapes. Bytes that are
// not valid UTF-8 become \xNN. A non-ASCII character counts as printable
// unless it is a C1 control, a format character (soft hyphen, zero-width and
// bidirectional marks, byte-order mark, tags...), a space or separator other
// than the ASCII space, a private-use code point or a noncharacter; those are
// written as \uXXXX (\UXXXXXXXX above U+FFFF). Unassigned code points are not
// tracked and pass as printable.
std::string FormatLogValue(std::string_view value);

// One complete line, "\n" included: time="YYYY-MM-DD HH:MM:SS" level=L msg=M,
// the msg field left out when the message is empty.
std::string FormatLogLine(const std::tm& local_time, Level level, std::string_view message);

// --- The logger. -------------------------------------------------------------

// How many bytes of messages may wait for the writer by default.
inline constexpr std::size_t kLogQueueBytes = 4 << 20;

// The log's files live in one folder of this process's own (see
// OpenOwnFolder): a folder another user made or can write into is not used,
// and its reason is reported on standard error. The files are created 0600
// and never opened through a link.
//
// A call only queues its line: one writer thread of the log's own formats and
// writes the lines in the order they were queued, so no caller ever waits on
// the disk. When the queue is full a line is dropped and counted, and the
// writer says how many it lost, in a line of its own, once a second at most.
class Log {
 public:
  // An empty clock means the system clock. At most `queueBytes` bytes of
  // messages wait for the writer.
  explicit Log(LogClock clock = {}, std::size_t queueBytes = kLogQueueBytes);
  // Writes what is queued, then stops the writer.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... V>
  void Info(const V&... values) {
    Write(Level::kInfo, values...);
  }

  template <class... V>
  void Write(Level level, const V&... values) {
    static_assert(sizeof...(V) > 0, "a log call takes at least one value");
    if (!Enabled(level)) return;  // below the threshold: not even formatted
    WriteLine(level, JoinLogValues(values...));
  }

  bool Enabled(Level level) const { return level <= threshold_; }

  // Has the writer make the output the file of the current local date: it
  // opens one when no file is open (every call retries after a failure) or
  // when the open file belongs to another date.
  void EnsureOutput();

  // Keeps the daily files of the last `days` days besides today's and
  // removes older ones: now, and each time the log moves to a new day's file.
  // Only names of the log's own pattern (YYYY-MM-DD.log) are touched. 0, the
  // default, keeps every file. Returns once the writer has done it.
  void SetRetention(int days);

  // Waits until every line queued before the call has been written (or its
  // loss told), for at most `limit`. False when the time ran out first.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // For tests: replaces the clock (empty restores the system clock).
  void SetClockForTesting(LogClock clock);

 private:
  struct Item {
    enum class Kind { kLine, kEnsure, kRetention } kind = Kind::kLine;
    std::chrono::system_clock::time_point at{};
    Level level = Level::kInfo;
    std::string message;
    int days = 0;  // kRetention
  };

  void WriteLine(Level level, std::string message);
  void Push(Item item);
  std::chrono::system_clock::time_point Now() const;  // caller holds mu_

  // The writer's thread, and what only it touches.
  void Run();
  void Perform(const Item& item, std::string& pending);
  void WritePending(std::string& pending);
  // Opens the file of the date in `local`; on success it becomes the output and the
  // previous file is closed, on failure the logger has no output.
  void SwitchOutput(const std::tm& local);

  mutable std::mutex mu_;  // everything up to the writer's own state
  std::condition_variable wake_;     // the writer's
  std::condition_variable written_;  // Flush's
  LogClock clock_;
  const Level threshold_ = Level::kDebug;
  const std::size_t queueBytes_;
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t queued_ = 0;        // lines and requests ever queued
  std::uint64_t writtenUpTo_ = 0;   // of those, done by the writer
  std::uint64_t dropped_ = 0;       // lines lost since the last notice
  std::uint64_t noticesWritten_ = 0;
  bool noticeWanted_ = false;       // Flush wants the losses told now
  std::chrono::steady_clock::time_point nextNotice_{};
  bool writerWaiting_ = false;
  bool stopping_ = false;

  // The writer's own.
  UniqueFd output_;
  int output_date_ = 0;   // YYYYMMDD of the open file, 0 when none
  int attempt_date_ = 0;  // YYYYMMDD of the last open attempt
  int retention_days_ = 0;  // 0: keep every file

  std::thread writer_;  // last: started once the rest is built
};

// The date of a daily log file's name ("YYYY-MM-DD.log") as YYYYMMDD, or 0
// when the name is not one of the log's own.
int LogFileDate(std::string_view name);

// The process's shared logger, created on the first call (thread-safe) and
// never destroyed (threads may still log while the process exits); what it
// holds queued is written when the process exits through exit(), and before
// any other exit the caller flushes it. Every call makes sure the output is
// the file of the current local date; lines written on a reference kept from
// an earlier call also move to the new day's file.
Log& Logger();

}  // namespace vireo::base
