// The program's log: one text file per local calendar day in the folder
// "vireoproxy_logs" under the working directory, one key=value line per call.
#pragma once

#include "base/errors.hpp"
#include "base/files.hpp"

#include <boost/system/error_code.hpp>

#include <charconv>
#include <chrono>
#include <concepts>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

class Log {
 public:
  // An empty clock means the system clock.
  explicit Log(LogClock clock = {});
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

  // Makes the output the file of the current local date: opens it when no
  // file is open (every call retries after a failure) or when the open file
  // belongs to another date.
  void EnsureOutput();

  // Keeps the daily files of the last `days` days besides today's and
  // removes older ones: now, and each time the log moves to a new day's file.
  // Only names of the log's own pattern (YYYY-MM-DD.log) are touched. 0, the
  // default, keeps every file.
  void SetRetention(int days);

  // For tests: replaces the clock (empty restores the system clock).
  void SetClockForTesting(LogClock clock);

 private:
  void WriteLine(Level level, std::string_view message);
  std::chrono::system_clock::time_point Now() const;
  // Opens the file of the date in `local`; on success it becomes the output and the
  // previous file is closed, on failure the logger has no output. Caller
  // holds mu_.
  void SwitchOutput(const std::tm& local);
  // Removes the files older than the retention allows. Caller holds mu_.
  void RemoveOldFiles(const std::tm& local);

  mutable std::mutex mu_;
  LogClock clock_;
  const Level threshold_ = Level::kDebug;
  UniqueFd output_;
  int output_date_ = 0;   // YYYYMMDD of the open file, 0 when none
  int attempt_date_ = 0;  // YYYYMMDD of the last open attempt
  int retention_days_ = 0;  // 0: keep every file
};

// The date of a daily log file's name ("YYYY-MM-DD.log") as YYYYMMDD, or 0
// when the name is not one of the log's own.
int LogFileDate(std::string_view name);

// The process's shared logger, created on the first call (thread-safe) and
// never destroyed (threads may still log while the process exits). Every call
// makes sure the output is the file of the current local date; lines written
// on a reference kept from an earlier call also move to the new day's file.
Log& Logger();

}  // namespace vireo::base
