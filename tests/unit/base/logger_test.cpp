// Tests of the log.
#include "base/logger.hpp"


#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo::base {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Runs the log against a clock moved by hand and checks the exact bytes in its daily files, its
// reports on standard error and its removal of old files. LogDir enters an empty folder before a
// log is used, because the log places vireoproxy_logs in the working directory. Times are built as
// local time, so the expected dates hold in every time zone. Tests that change process-wide state,
// such as the umask, standard error, the file-size limit or the shared logger's clock, put it back
// before they end.
TimePoint LocalTimePoint(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // Lets mktime work out whether summer time applies on that date; a fixed 0 would shift summer
  // times by an hour in zones that use it.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs each test in a fresh empty working directory and restores the old one.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be saved before the move below, since TearDown has no other way to find it.
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vireo-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it; otherwise the process would sit in a removed directory
    // and the next current_path call would fail.
    fs::current_path(old_cwd_);
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Builds an absolute path, so it holds even when a test changes the working directory again.
  fs::path LogFile(std::string_view date) const { return dir_ / "vireoproxy_logs" / (std::string(date) + ".log"); }

  // A clock the test moves by hand.
  LogClock ManualClock() {
    // The clock refers to this fixture, so a log that outlives the test must have its clock
    // replaced before the fixture goes away.
    return [this] { return TimePoint(std::chrono::system_clock::duration(now_.load())); };
  }
  void SetNow(TimePoint t) { now_ = t.time_since_epoch().count(); }

  fs::path old_cwd_;
  fs::path dir_;
  // Atomic because writer threads can read the clock at the same time; it holds the bare tick
  // count, which ManualClock turns back into a time point.
  std::atomic<std::chrono::system_clock::rep> now_{0};
};

TEST(LogValue, QuotesOnlyWhenNeededAndEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"InitProxy--1", "InitProxy--1"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"Proxy start 30000", "\"Proxy start 30000\""},
      {"GetProxyDomainErr:", "\"GetProxyDomainErr:\""},
      {"", "\"\""},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
      {"a\nb\rc\td\ae\bf\fg\vh", "\"a\\nb\\rc\\td\\ae\\bf\\fg\\vh\""},
      {std::string("\x01\x1f\x7f\0z", 5), "\"\\x01\\x1f\\x7f\\x00z\""},
      // Printable non-ASCII passes through.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                                 // cut sequence
      {"\xc3(", "\"\\xc3(\""},                                 // bad continuation
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                          // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                 // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},        // above U+10FFFF
      // Non-printable non-ASCII.
      {"\xc2\x85", "\"\\u0085\""},                    // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                    // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                // zero-width space
      {"\xe2\x80\xae", "\"\\u202e\""},                // right-to-left override
      {"\xef\xbb\xbf", "\"\\ufeff\""},                // byte-order mark
      {"\xef\xbf\xbf", "\"\\uffff\""},                // noncharacter
      {"\xee\x80\x80", "\"\\ue000\""},                // private use
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},        // private-use plane
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},        // language tag
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogValue(c.in), c.out) << "input: " << c.in;
}

TEST(LogLine, FormatsTimeLevelAndMessage) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 31;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(FormatLogLine(t, Level::kInfo, "main start"), "time=\"2024-05-31 04:03:07\" level=info msg=\"main start\"\n");
  EXPECT_EQ(FormatLogLine(t, Level::kInfo, "InitProxy--1"), "time=\"2024-05-31 04:03:07\" level=info msg=InitProxy--1\n");
  EXPECT_EQ(FormatLogLine(t, Level::kWarning, ""), "time=\"2024-05-31 04:03:07\" level=warning\n");
  EXPECT_EQ(FormatLogLine(t, Level::kInfo, "two\nlines"),
            "time=\"2024-05-31 04:03:07\" level=info msg=\"two\\nlines\"\n");
}

TEST(LogMessage, JoinsValuesWithSingleSpaces) {
  EXPECT_EQ(JoinLogValues("Proxy start", 30000), "Proxy start 30000");
  EXPECT_EQ(JoinLogValues(std::string("RunApiPortErr:"), Error("listen tcp: address already in use")),
            "RunApiPortErr: listen tcp: address already in use");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal. Together with UINT64_MAX it shows that neither signedness is squeezed
  // into the other.
  EXPECT_EQ(JoinLogValues(std::string_view("a"), std::int64_t{-9223372036854775807 - 1}, UINT64_MAX),
            "a -9223372036854775808 18446744073709551615");
  // An error code is joined by its text from ErrorText, hence EOF and not a category and number.
  EXPECT_EQ(JoinLogValues("Proxy Error", boost::system::error_code(boost::asio::error::eof)), "Proxy Error EOF");
}

TEST_F(LogDir, WritesTheDaysFileWithModes) {
  mode_t old_mask = ::umask(0);  // the modes are the log's own, whatever the umask
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  {
    Log log(ManualClock());
    log.EnsureOutput();
    log.Info("main start");
    log.Info("user@example.com_127.0.0.1");
  }
  ::umask(old_mask);

  EXPECT_EQ(ReadFile(LogFile("2024-05-31")),
            "time=\"2024-05-31 14:03:07\" level=info msg=\"main start\"\n"
            "time=\"2024-05-31 14:03:07\" level=info msg=user@example.com_127.0.0.1\n");
  struct stat st{};
  ASSERT_EQ(::stat("vireoproxy_logs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(LogFile("2024-05-31").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A log folder that another user made, or can write into, or that leads
// elsewhere, is not used: nothing is written in it or through it, and the
// reason is reported.
TEST_F(LogDir, FoldersOthersControlAreNotUsed) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    bool needsRoot = false;
  };
  const std::string me = std::to_string(::geteuid());
  const Case cases[] = {
      // A link in a working folder that others may write to can be theirs.
      {"link",
       [] {
         ::chmod(".", 0777);
         fs::create_directory("elsewhere");
         fs::create_directory_symlink("elsewhere", "vireoproxy_logs");
       },
       " is a symbolic link another user could have made or changed"},
      {"others may write", [] { fs::create_directory("vireoproxy_logs"); ::chmod("vireoproxy_logs", 0777); },
       " can be written by group or others (mode 0777)"},
      {"the group may write", [] { fs::create_directory("vireoproxy_logs"); ::chmod("vireoproxy_logs", 02770); },
       " can be written by group or others (mode 2770)"},
      {"another user's",
       [] {
         fs::create_directory("vireoproxy_logs");
         ::chmod("vireoproxy_logs", 0700);
         ASSERT_EQ(::chown("vireoproxy_logs", 65534, 65534), 0);
       },
       " is owned by uid 65534, not by this process's uid " + me, true},
  };
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    const fs::path run = dir_ / c.name;
    fs::create_directory(run);
    fs::current_path(run);
    c.plant();
    ::testing::internal::CaptureStderr();
    {
      Log log(ManualClock());
      log.EnsureOutput();
      log.Info("account e-mail");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "2024/05/31 14:03:07 open " + (run / "vireoproxy_logs").string() + c.reason + "\n")
        << c.name;
    EXPECT_TRUE(fs::is_empty(run / "vireoproxy_logs")) << c.name;
  }
}

TEST_F(LogDir, TheDaysFileIsNeverOpenedThroughALink) {
  fs::create_directory("vireoproxy_logs", dir_);
  ::chmod("vireoproxy_logs", 0700);
  std::ofstream(dir_ / "victim") << "root's own\n";
  fs::create_symlink(dir_ / "victim", LogFile("2024-05-31"));
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));

  ::testing::internal::CaptureStderr();
  {
    Log log(ManualClock());
    log.EnsureOutput();
    log.Info("appended?");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2024/05/31 14:03:07 open " + LogFile("2024-05-31").string() + ": Too many levels of symbolic links\n");
  EXPECT_EQ(ReadFile(dir_ / "victim"), "root's own\n");
}

// A writer that cannot write (here: stuck opening a FIFO nobody reads) costs
// the callers nothing: lines beyond the queue's room are dropped, counted,
// and the count is told after the lines that made it.
TEST_F(LogDir, LinesBeyondTheQueueAreDroppedAndCounted) {
  fs::create_directory("vireoproxy_logs");
  ::chmod("vireoproxy_logs", 0700);
  ASSERT_EQ(::mkfifo(LogFile("2024-05-31").c_str(), 0600), 0);
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  constexpr int kLines = 100;
  std::string written;
  {
    Log log(ManualClock(), 4096);
    log.EnsureOutput();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) log.Info("line", i, std::string(100, 'x'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The writer is let go; what it writes fits the pipe.
    const int reader = ::open(LogFile("2024-05-31").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(log.Flush());
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
  }
  // Every line is one of those logged, in their order, or a count of those
  // dropped just where they would have stood.
  std::istringstream lines(written);
  const std::string prefix = "time=\"2024-05-31 14:03:07\" level=info msg=\"";
  const std::string notice = " lines dropped since the last line: they came faster than they could be written\"";
  int next = 0, kept = 0, dropped = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string msg = line.substr(prefix.size());
    if (msg.starts_with("Log: ")) {
      const int n = std::stoi(msg.substr(5));
      EXPECT_EQ(msg, "Log: " + std::to_string(n) + notice);
      next += n;
      dropped += n;
    } else {
      EXPECT_EQ(msg, "line " + std::to_string(next) + " " + std::string(100, 'x') + "\"");
      ++next;
      ++kept;
    }
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
}

TEST_F(LogDir, LaterRunsAppendToTheSameDay) {
  SetNow(LocalTimePoint(2024, 5, 31, 9, 0, 0));
  fs::create_directory("vireoproxy_logs");
  std::ofstream(LogFile("2024-05-31")) << "earlier line\n";
  ::chmod(LogFile("2024-05-31").c_str(), 0644);  // as an earlier version made it
  for (const char* run : {"first", "second"}) {
    Log log(ManualClock());
    log.EnsureOutput();
    log.Info(run);
  }
  EXPECT_EQ(ReadFile(LogFile("2024-05-31")),
            "earlier line\n"
            "time=\"2024-05-31 09:00:00\" level=info msg=first\n"
            "time=\"2024-05-31 09:00:00\" level=info msg=second\n");
  struct stat st{};
  ASSERT_EQ(::stat(LogFile("2024-05-31").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// True while this process holds a descriptor open on `path`.
bool HoldsOpen(const fs::path& path) {
  // The links under /proc/self/fd show resolved paths, so a temporary folder reached through a
  // symbolic link would not match without this. It throws if the path does not exist.
  fs::path target = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Errors are skipped because a descriptor can be closed between listing and reading its link.
    fs::path linked = fs::read_symlink(entry.path(), ec);
    if (!ec && linked == target) return true;
  }
  return false;
}

TEST_F(LogDir, SwitchesFilesAtMidnightOnAKeptReference) {
  SetNow(LocalTimePoint(2024, 5, 31, 23, 59, 59));
  Log log(ManualClock());
  log.EnsureOutput();
  log.Info("before");
  log.Flush();
  ASSERT_TRUE(HoldsOpen(LogFile("2024-05-31")));

  SetNow(LocalTimePoint(2024, 6, 1, 0, 0, 1));
  log.Info("after");  // no EnsureOutput in between
  log.Flush();

  EXPECT_EQ(ReadFile(LogFile("2024-05-31")), "time=\"2024-05-31 23:59:59\" level=info msg=before\n");
  EXPECT_EQ(ReadFile(LogFile("2024-06-01")), "time=\"2024-06-01 00:00:01\" level=info msg=after\n");
  EXPECT_FALSE(HoldsOpen(LogFile("2024-05-31")));
  EXPECT_TRUE(HoldsOpen(LogFile("2024-06-01")));
}

TEST(LogFileName, OnlyTheLogsOwnPatternHasADate) {
  // The date is packed as year*10000 + month*100 + day, so 2024-05-31 gives 20240531 and dates
  // compare as plain integers; 0 means not a daily file. The day must exist: 29 February passes in
  // 2024 but not in 2023. A sign in place of a digit, as in +1, is refused.
  const std::pair<std::string_view, int> cases[] = {
      {"2024-05-31.log", 20240531}, {"2024-02-29.log", 20240229}, {"2023-02-29.log", 0},
      {"2024-13-01.log", 0},        {"2024-5-31.log", 0},         {"2024-05-31.log.gz", 0},
      {"2024-05-31.txt", 0},        {"x2024-05-31.log", 0},       {"2024-05-+1.log", 0},
      {"notes.log", 0},             {"", 0},                      {".", 0}};
  for (const auto& [name, date] : cases) EXPECT_EQ(LogFileDate(name), date) << name;
}

// Daily files older than the retention go at start and at each day change;
// other names, and files inside the window, stay.
TEST_F(LogDir, RetentionRemovesOnlyOldDailyFiles) {
  const fs::path folder = dir_ / "vireoproxy_logs";
  fs::create_directories(folder / "2024-01-01.log");  // a folder, not a log file
  for (const char* name : {"2024-05-01.log", "2024-05-28.log", "2024-05-29.log", "2024-05-30.log", "notes.txt",
                           "2024-05-01.log.gz", "2024-5-1.log"}) {
    std::ofstream(folder / name) << "x";
  }
  auto present = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  SetNow(LocalTimePoint(2024, 5, 31, 23, 59, 59));
  Log log(ManualClock());
  log.EnsureOutput();
  log.SetRetention(2);  // keeps 2024-05-29 and later
  EXPECT_EQ(present(), (std::vector<std::string>{"2024-01-01.log", "2024-05-01.log.gz", "2024-05-29.log",
                                                 "2024-05-30.log", "2024-05-31.log", "2024-5-1.log", "notes.txt"}));

  SetNow(LocalTimePoint(2024, 6, 1, 0, 0, 1));
  log.Info("next day");
  log.Flush();
  EXPECT_EQ(present(), (std::vector<std::string>{"2024-01-01.log", "2024-05-01.log.gz", "2024-05-30.log",
                                                 "2024-05-31.log", "2024-06-01.log", "2024-5-1.log", "notes.txt"}));

  log.SetRetention(0);  // keeps everything from now on
  SetNow(LocalTimePoint(2024, 6, 9, 0, 0, 1));
  log.Info("a week later");
  log.Flush();
  EXPECT_TRUE(fs::exists(folder / "2024-05-30.log"));
}

TEST_F(LogDir, SharedLoggerOpensTheCurrentDateOnEveryCall) {
  Log& shared = Logger();
  SetNow(LocalTimePoint(2031, 3, 4, 10, 0, 0));
  shared.SetClockForTesting(ManualClock());
  EXPECT_EQ(&Logger(), &shared);
  shared.Flush();
  EXPECT_TRUE(fs::exists(LogFile("2031-03-04")));
  Logger().Info("main start");

  SetNow(LocalTimePoint(2031, 3, 5, 0, 0, 0));
  Logger();  // the date check alone opens the new day's file
  shared.Flush();
  EXPECT_TRUE(HoldsOpen(LogFile("2031-03-05")));
  EXPECT_FALSE(HoldsOpen(LogFile("2031-03-04")));
  shared.SetClockForTesting({});
  Logger().Flush();  // back to today's file before this folder goes

  EXPECT_EQ(ReadFile(LogFile("2031-03-04")), "time=\"2031-03-04 10:00:00\" level=info msg=\"main start\"\n");
}

TEST_F(LogDir, RegularFileInPlaceOfTheFolderIsReportedAndLinesDropped) {
  std::ofstream("vireoproxy_logs") << "not a folder";
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  Log log(ManualClock());

  ::testing::internal::CaptureStderr();
  log.EnsureOutput();
  log.Info("lost one");
  log.EnsureOutput();
  log.Info("lost two");
  log.Flush();
  std::string reports = ::testing::internal::GetCapturedStderr();

  // One report per attempt (the two EnsureOutput calls); the lines do not
  // retry within the same day.
  const std::string report = "2024/05/31 14:03:07 open " + (dir_ / "vireoproxy_logs").string() + " is no folder\n";
  EXPECT_EQ(reports, report + report);
  EXPECT_EQ(ReadFile("vireoproxy_logs"), "not a folder");

  // Once the obstacle is gone the next attempt restores the output.
  fs::remove("vireoproxy_logs");
  log.EnsureOutput();
  log.Info("kept");
  log.Flush();
  EXPECT_EQ(ReadFile(LogFile("2024-05-31")), "time=\"2024-05-31 14:03:07\" level=info msg=kept\n");
}

TEST_F(LogDir, RemovedWorkingDirectoryIsReported) {
  fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  Log log(ManualClock());

  ::testing::internal::CaptureStderr();
  log.EnsureOutput();
  log.Info("lost");
  log.Flush();
  std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reports.starts_with("2024/05/31 14:03:07 open ") &&
              reports.ends_with(": No such file or directory\n") &&
              reports.find('\n') == reports.size() - 1)
      << reports;
}

TEST_F(LogDir, WriteFailureIsReportedAndTheLineLost) {
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  Log log(ManualClock());
  log.EnsureOutput();
  log.Info("stored");
  log.Flush();
  const auto size = fs::file_size(LogFile("2024-05-31"));

  // Standard error goes to a pipe (not limited by the file-size limit) while
  // the log file may not grow: the next write fails with EFBIG.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = size;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  log.Info("lost");
  log.Flush();

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(pipe_fds[1]);
  char buf[256];
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);

  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "Failed to write to log, File too large\n");
  log.Info("stored again");
  log.Flush();
  EXPECT_EQ(ReadFile(LogFile("2024-05-31")),
            "time=\"2024-05-31 14:03:07\" level=info msg=stored\n"
            "time=\"2024-05-31 14:03:07\" level=info msg=\"stored again\"\n");
}

TEST_F(LogDir, ConcurrentWritersNeverMixLines) {
  SetNow(LocalTimePoint(2024, 5, 31, 12, 0, 0));
  Log log(ManualClock(), 64 << 20);  // room for every line: none is dropped
  log.EnsureOutput();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        // Long lines, far above a pipe's atomic size, so a split write would show.
        const std::string body(5000 + t * 700, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Info(t, i, body);
      });
    }
  }
  log.Flush();

  // Every line must be whole: prefix, "<thread> <index> <body>", closing quote.
  std::ifstream in(LogFile("2024-05-31"));
  const std::string prefix = "time=\"2024-05-31 12:00:00\" level=info msg=\"";
  std::map<int, int> next_per_thread;
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\"")) << line.substr(0, 120);
    std::istringstream fields(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    int t = -1, i = -1;
    std::string body, rest;
    fields >> t >> i >> body;
    ASSERT_TRUE(t >= 0 && t < kThreads && !(fields >> rest)) << line.substr(0, 120);
    EXPECT_EQ(i, next_per_thread[t]++);  // each thread's lines in its own order
    EXPECT_EQ(body, std::string(5000 + t * 700, static_cast<char>('a' + t)));
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace vireo::base
