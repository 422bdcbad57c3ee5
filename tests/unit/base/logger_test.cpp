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

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo::base {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint LocalTimePoint(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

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
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vireo-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path LogFile(std::string_view date) const { return dir_ / "vireoproxy_logs" / (std::string(date) + ".log"); }

  // A clock the test moves by hand.
  LogClock ManualClock() {
    return [this] { return TimePoint(std::chrono::system_clock::duration(now_.load())); };
  }
  void SetNow(TimePoint t) { now_ = t.time_since_epoch().count(); }

  fs::path old_cwd_;
  fs::path dir_;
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
  EXPECT_EQ(JoinLogValues(std::string_view("a"), std::int64_t{-9223372036854775807 - 1}, UINT64_MAX),
            "a -9223372036854775808 18446744073709551615");
  EXPECT_EQ(JoinLogValues("Proxy Error", boost::system::error_code(boost::asio::error::eof)), "Proxy Error EOF");
}

TEST_F(LogDir, WritesTheDaysFileWithModes) {
  mode_t old_mask = ::umask(022);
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
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(LogFile("2024-05-31").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogDir, LaterRunsAppendToTheSameDay) {
  SetNow(LocalTimePoint(2024, 5, 31, 9, 0, 0));
  fs::create_directory("vireoproxy_logs");
  std::ofstream(LogFile("2024-05-31")) << "earlier line\n";
  for (const char* run : {"first", "second"}) {
    Log log(ManualClock());
    log.EnsureOutput();
    log.Info(run);
  }
  EXPECT_EQ(ReadFile(LogFile("2024-05-31")),
            "earlier line\n"
            "time=\"2024-05-31 09:00:00\" level=info msg=first\n"
            "time=\"2024-05-31 09:00:00\" level=info msg=second\n");
}

// True while this process holds a descriptor open on `path`.
bool HoldsOpen(const fs::path& path) {
  fs::path target = fs::canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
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
  ASSERT_TRUE(HoldsOpen(LogFile("2024-05-31")));

  SetNow(LocalTimePoint(2024, 6, 1, 0, 0, 1));
  log.Info("after");  // no EnsureOutput in between

  EXPECT_EQ(ReadFile(LogFile("2024-05-31")), "time=\"2024-05-31 23:59:59\" level=info msg=before\n");
  EXPECT_EQ(ReadFile(LogFile("2024-06-01")), "time=\"2024-06-01 00:00:01\" level=info msg=after\n");
  EXPECT_FALSE(HoldsOpen(LogFile("2024-05-31")));
  EXPECT_TRUE(HoldsOpen(LogFile("2024-06-01")));
}

TEST(LogFileName, OnlyTheLogsOwnPatternHasADate) {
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
  EXPECT_EQ(present(), (std::vector<std::string>{"2024-01-01.log", "2024-05-01.log.gz", "2024-05-30.log",
                                                 "2024-05-31.log", "2024-06-01.log", "2024-5-1.log", "notes.txt"}));

  log.SetRetention(0);  // keeps everything from now on
  SetNow(LocalTimePoint(2024, 6, 9, 0, 0, 1));
  log.Info("a week later");
  EXPECT_TRUE(fs::exists(folder / "2024-05-30.log"));
}

TEST_F(LogDir, SharedLoggerOpensTheCurrentDateOnEveryCall) {
  Log& shared = Logger();
  SetNow(LocalTimePoint(2031, 3, 4, 10, 0, 0));
  shared.SetClockForTesting(ManualClock());
  EXPECT_EQ(&Logger(), &shared);
  EXPECT_TRUE(fs::exists(LogFile("2031-03-04")));
  Logger().Info("main start");

  SetNow(LocalTimePoint(2031, 3, 5, 0, 0, 0));
  Logger();  // the date check alone opens the new day's file
  EXPECT_TRUE(HoldsOpen(LogFile("2031-03-05")));
  EXPECT_FALSE(HoldsOpen(LogFile("2031-03-04")));
  shared.SetClockForTesting({});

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
  std::string reports = ::testing::internal::GetCapturedStderr();

  // One report per attempt (the two EnsureOutput calls); the lines do not
  // retry within the same day.
  const std::string report = "2024/05/31 14:03:07 open " + (dir_ / "vireoproxy_logs").string() +
                             "/2024-05-31.log: Not a directory\n";
  EXPECT_EQ(reports, report + report);
  EXPECT_EQ(ReadFile("vireoproxy_logs"), "not a folder");

  // Once the obstacle is gone the next attempt restores the output.
  fs::remove("vireoproxy_logs");
  log.EnsureOutput();
  log.Info("kept");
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
  std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reports.starts_with("2024/05/31 14:03:07 mkdir ") &&
              reports.ends_with(": No such file or directory\n") &&
              reports.find('\n') == reports.size() - 1)
      << reports;
}

TEST_F(LogDir, WriteFailureIsReportedAndTheLineLost) {
  SetNow(LocalTimePoint(2024, 5, 31, 14, 3, 7));
  Log log(ManualClock());
  log.EnsureOutput();
  log.Info("stored");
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
  EXPECT_EQ(ReadFile(LogFile("2024-05-31")),
            "time=\"2024-05-31 14:03:07\" level=info msg=stored\n"
            "time=\"2024-05-31 14:03:07\" level=info msg=\"stored again\"\n");
}

TEST_F(LogDir, ConcurrentWritersNeverMixLines) {
  SetNow(LocalTimePoint(2024, 5, 31, 12, 0, 0));
  Log log(ManualClock());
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
