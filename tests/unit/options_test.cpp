/*
 * Runs two parsers through tables of cases: one turns text into a 64-bit integer, the other turns
 * an argument list into start options. The integer tests compare a result's error and value
 * directly. The option tests go through the Parse helper, which collects the outcome, the filled
 * options and the error text from one call, so that a case can check all three together. The
 * option cases also pass numbers on to the integer rules, so a change to prefixes or ranges shows
 * up in both groups.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <vector>

namespace vireo::options {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInteger, AcceptsDecimalAndPrefixedForms) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // A leading 0 alone means octal, so "010" is 8, while 0x1f48 is 4096 + 3840 + 64 + 8 = 8008. The
  // sign stands before the prefix. The minimum has a magnitude one above the maximum, so negating
  // a parsed positive int64 would not reach it.
  const Case cases[] = {
      {"8008", 8008},   {"0x1f48", 8008}, {"0X1F48", 8008}, {"010", 8},      {"0o17", 15},
      {"0O17", 15},     {"0b101", 5},     {"0B101", 5},     {"-1", -1},      {"+42", 42},
      {"0", 0},         {"-0x10", -16},   {"00", 0},        {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},     {"0x7fffffffffffffff", kMax},     {"-0x8000000000000000", kMin},
  };
  for (const Case& c : cases) {
    IntegerResult r = ParseInteger(c.text);
    EXPECT_EQ(r.error, IntegerError::kNone) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

TEST(ParseInteger, RejectsMalformedAndOutOfRange) {
  // A sign or prefix needs at least one digit after it, and each digit must fit the base: "08"
  // fails because 8 is no octal digit. Spaces are not trimmed.
  for (const char* text : {"", "-", "+", "0x", "0b", "0o", "08", "0b2", "12a", " 1", "1 ", "--1", "1_000", "1.5",
                           "0x-1", "abc"}) {
    EXPECT_EQ(ParseInteger(text).error, IntegerError::kSyntax) << '"' << text << '"';
  }
  // The first two lie exactly one past each end of the range, and 0x8000000000000000 is not
  // wrapped round to the minimum.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x8000000000000000",
                           "99999999999999999999999"}) {
    EXPECT_EQ(ParseInteger(text).error, IntegerError::kRange) << text;
  }
  // Syntax outranks range: the digits overflow before the x is reached, so the parser has to read
  // on to the end before it may report kRange.
  EXPECT_EQ(ParseInteger("99999999999999999999x").error, IntegerError::kSyntax);
}

struct Parsed {
  ParseOutcome outcome;
  StartOptions values;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  // The options start with their own defaults, and the parser overwrites just what the arguments
  // name; the cases rely on this for port 8008 and local 127.0.0.1.
  Parsed run;
  std::ostringstream err;
  run.outcome = ParseStartOptions(args, run.values, err);
  run.err = err.str();
  return run;
}

TEST(ParseStartOptions, ReadsValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t api_port;
    std::string email, pwd, local;
  };
  // The value is split at the first equals sign, so "--pwd=x=y" gives "x=y". An explicit empty
  // value replaces a default, and the port is not limited to 65535 here.
  const Case cases[] = {
      {{}, 8008, "", "", "127.0.0.1"},
      {{"-email", "a@b.c", "-pwd", "secret", "-api_port", "9000", "-local", "192.168.1.5"},
       9000, "a@b.c", "secret", "192.168.1.5"},
      {{"--email=a@b.c", "--pwd=x=y", "--api_port=0x1f48"}, 8008, "a@b.c", "x=y", "127.0.0.1"},
      {{"-api_port", "010"}, 8, "", "", "127.0.0.1"},
      {{"-api_port=0b101"}, 5, "", "", "127.0.0.1"},
      {{"-api_port", "-1"}, -1, "", "", "127.0.0.1"},
      {{"-api_port=70000"}, 70000, "", "", "127.0.0.1"},
      {{"--email=", "-local="}, 8008, "", "", ""},
      {{"-local", ""}, 8008, "", "", ""},
      // A value that looks like an option is still the value.
      {{"-email", "-pwd", "-local", "--api_port"}, 8008, "-pwd", "", "--api_port"},
      // The last occurrence wins.
      {{"-pwd=a", "-pwd=b"}, 8008, "", "b", "127.0.0.1"},
      // Parsing stops at the first non-option; the rest is ignored, even bad options.
      {{"-email=a", "run", "-pwd=b", "-bogus"}, 8008, "a", "", "127.0.0.1"},
      {{"-email=a", "-", "-pwd=b"}, 8008, "a", "", "127.0.0.1"},
      {{"-email=a", "--", "-pwd=b"}, 8008, "a", "", "127.0.0.1"},
      {{"--", "-h"}, 8008, "", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Parsed run = Parse(c.args);
    std::string shown;
    // Brackets keep empty arguments visible in a failure message: {"-local", ""} is shown as
    // [-local][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(run.outcome, ParseOutcome::kOk) << shown << '\n' << run.err;
    EXPECT_EQ(run.err, "") << shown;
    EXPECT_EQ(run.values.api_port, c.api_port) << shown;
    EXPECT_EQ(run.values.email, c.email) << shown;
    EXPECT_EQ(run.values.pwd, c.pwd) << shown;
    EXPECT_EQ(run.values.local, c.local) << shown;
  }
}

TEST(ParseStartOptions, HelpPrintsUsageOnly) {
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    // Help ends parsing at once: the valid option before it does not prevent it, and the unknown
    // one after it is not reported.
    Parsed run = Parse({"-email=a", help, "-bogus"});
    EXPECT_EQ(run.outcome, ParseOutcome::kHelp) << help;
    EXPECT_TRUE(run.err.starts_with("Usage of vireoproxy:\n")) << help << ": " << run.err;
  }
}

TEST(ParseStartOptions, ErrorsNameTheProblemThenShowUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message shows an option with one dash and without its value, so "--Email=b" is reported as
  // -Email; names are case-sensitive. Bad syntax instead quotes the whole argument.
  const Case cases[] = {
      {{"-bogus"}, "unknown option: -bogus"},
      {{"--email=a", "--Email=b"}, "unknown option: -Email"},
      {{"-5"}, "unknown option: -5"},
      {{"-api_port=abc"}, "invalid value \"abc\" for option -api_port: not an integer"},
      {{"-api_port="}, "invalid value \"\" for option -api_port: not an integer"},
      {{"-api_port", "08"}, "invalid value \"08\" for option -api_port: not an integer"},
      {{"-api_port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for option -api_port: out of the 64-bit range"},
      {{"-email=a", "-pwd"}, "option needs a value: -pwd"},
      {{"-api_port"}, "option needs a value: -api_port"},
      {{"---email=a"}, "bad option syntax: ---email=a"},
      {{"-=a"}, "bad option syntax: -=a"},
  };
  for (const Case& c : cases) {
    Parsed run = Parse(c.args);
    EXPECT_EQ(run.outcome, ParseOutcome::kError) << c.message;
    EXPECT_TRUE(run.err.starts_with(c.message + "\nUsage of vireoproxy:\n")) << run.err;
  }
}

TEST(ParseStartOptions, UsageListsOptionsInOrderWithDefaults) {
  Parsed run = Parse({"-help"});
  // The whole text is compared, tabs included. Options with an empty default, email and pwd, show
  // no default, and a string default is quoted while a number is not.
  EXPECT_EQ(run.err,
            "Usage of vireoproxy:\n"
            "  -api_port int\n"
            "    \tAPI interface port (default 8008)\n"
            "  -email string\n"
            "    \temail\n"
            "  -pwd string\n"
            "    \tpassword\n"
            "  -local string\n"
            "    \tlocal (default \"127.0.0.1\")\n");
}

}  // namespace
}  // namespace vireo::options
