// Tests of the command-line option parser.
#include "app/options.hpp"


#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace vireo::app {
namespace {

// Checks how start options go from text to usable values: reading one 64-bit integer, parsing an
// argument list into StartOptions with an outcome and error text, and the later checks on number
// ranges and the password source. Parse hands the parser a string stream, so a test can compare
// outcome, values and messages together. The steps are separate and ordered: -warm_max=65 still
// parses with kOk and is refused by CheckNumbers, and a missing password file is reported by
// ResolvePassword, which works on values already parsed. The password tests use real files in a
// temporary folder.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than that of kMax, so a parser that builds the positive number first
// and negates it afterwards would overflow on exactly this value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInteger, AcceptsDecimalAndPrefixedForms) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // A bare leading 0 selects octal, so 010 is 8, just as 0o17 is 1*8+7 = 15; 0b101 is 4+1 = 5. The
  // sign stands before the prefix, as in -0x10 = -16. Both ends of the range must be accepted in
  // decimal and in hexadecimal.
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
  // The whole text must be a number: spaces are not trimmed, and digit separators and fractions
  // are refused. A prefix needs at least one digit after it, the digits must fit the base (08
  // fails because 8 is not octal), and a sign may not follow the prefix.
  for (const char* text : {"", "-", "+", "0x", "0b", "0o", "08", "0b2", "12a", " 1", "1 ", "--1", "1_000", "1.5",
                           "0x-1", "abc"}) {
    EXPECT_EQ(ParseInteger(text).error, IntegerError::kSyntax) << '"' << text << '"';
  }
  // The first two lie one step beyond kMax and kMin. 0x8000000000000000 is 2^63, which fits only
  // with a minus sign in front, as the accepting test shows.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x8000000000000000",
                           "99999999999999999999999"}) {
    EXPECT_EQ(ParseInteger(text).error, IntegerError::kRange) << text;
  }
  // Overflow must not end the scan early: the digits here already exceed the range, but the x
  // behind them makes the text malformed, and the syntax error takes precedence.
  EXPECT_EQ(ParseInteger("99999999999999999999x").error, IntegerError::kSyntax);
}

// Holds all that one parse yields, by value, so that it stays usable after the stream and the
// argument list are gone.
struct Parsed {
  ParseOutcome outcome;
  StartOptions values;
  std::string err;
};

// Starts from default-constructed values, so an option absent from args keeps its default; the
// cases with an empty list rely on this to check the defaults themselves.
Parsed Parse(std::vector<std::string> args) {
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
  // Rows give the arguments, then the expected port, email, pwd and local. One or two dashes are
  // equal, and a value starts after the first equals sign, so --pwd=x=y yields x=y. An empty value
  // replaces a default: -local= gives an empty text, not 127.0.0.1. The parser sets no limits on
  // the port, so -1 and 70000 pass.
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
    // Brackets keep empty arguments visible in a failure text: -local followed by an empty string
    // shows as [-local][].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(run.outcome, ParseOutcome::kOk) << shown << '\n' << run.err;
    // A successful parse must leave the error stream untouched, also when it stopped early at a
    // non-option.
    EXPECT_EQ(run.err, "") << shown;
    EXPECT_EQ(run.values.api_port, c.api_port) << shown;
    EXPECT_EQ(run.values.email, c.email) << shown;
    EXPECT_EQ(run.values.pwd, c.pwd) << shown;
    EXPECT_EQ(run.values.local, c.local) << shown;
  }
}

TEST(ParseStartOptions, HelpPrintsUsageOnly) {
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    // The unknown option behind the help option must not turn the outcome into kError, so parsing
    // has to end at the help option.
    Parsed run = Parse({"-email=a", help, "-bogus"});
    EXPECT_EQ(run.outcome, ParseOutcome::kHelp) << help;
    // The usage has to be the very first text, with no error line ahead of it.
    EXPECT_TRUE(run.err.starts_with("Usage of vireoproxy:\n")) << help << ": " << run.err;
  }
}

TEST(ParseStartOptions, ErrorsNameTheProblemThenShowUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name an option with one dash however it was typed, so --Email=b is reported as
  // -Email, and names are case-sensitive. A syntax error quotes the argument unchanged instead. -5
  // counts as an unknown option rather than a number, since it stands where an option is expected.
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
    // Joining the message, a line end and the usage heading proves that the message fills the
    // first line alone and that nothing comes between it and the usage.
    EXPECT_TRUE(run.err.starts_with(c.message + "\nUsage of vireoproxy:\n")) << run.err;
  }
}

TEST(ParseStartOptions, UsageListsOptionsInOrderWithDefaults) {
  Parsed run = Parse({"-help"});
  EXPECT_EQ(run.err,
            "Usage of vireoproxy:\n"
            "  -api_port int\n"
            "    \tAPI interface port (on 127.0.0.1, whatever -listen says) (default 8008)\n"
            "  -email string\n"
            "    \te-mail address of the service account to sign in with (required)\n"
            "  -pwd string\n"
            "    \tthe account password (seen by every local user in the process list: prefer -pwd_file)\n"
            "  -pwd_file string\n"
            "    \tfile holding the account password, the safe way to give it (one trailing line end is dropped)\n"
            "  -local string\n"
            "    \thost written into the control API's answers: the address clients reach the ports at (default "
            "\"127.0.0.1\")\n"
            "  -listen string\n"
            "    \taddress every port listens on, IPv4 or IPv6 (:: serves both); the control API stays on "
            "127.0.0.1 (default \"127.0.0.1\")\n"
            "  -allow string\n"
            "    \tclient addresses the ports serve: comma-separated CIDRs, IPv4 or IPv6, or any; when empty, "
            "loopback only, and for a -listen address other than loopback also the private and local ranges\n"
            "  -port_user string\n"
            "    \tuser name the ports ask of every client (HTTP Basic proxy authentication, SOCKS5 user and "
            "password); needs -port_pwd_file\n"
            "  -port_pwd_file string\n"
            "    \tfile holding the ports' password (one trailing line end is dropped)\n"
            "  -version\n"
            "    \tprint the program's version and exit\n"
            "  -workers int\n"
            "    \tproxy worker threads that serve the ports' connections (1 to 256); 0 runs one per core\n"
            "  -warm_max int\n"
            "    \tnode connections each busy port keeps signed in and ready, so that a new client connection "
            "costs one round trip to the node; 0 keeps none (at most 64) (default 4)\n"
            "  -log_days int\n"
            "    \tremove daily log files older than this many days, at start and at each day change; 0 keeps "
            "every file\n"
            "  -drain_s int\n"
            "    \ton SIGTERM or SIGINT, stop accepting and give open connections this many seconds to finish (a "
            "second signal exits at once) (default 10)\n"
            "  -state_dir string\n"
            "    \tfolder of the state file (vireoproxy_state.json), which keeps the port table across restarts; the "
            "working folder when empty\n"
            "  -no_restore\n"
            "    \tstart with no lines instead of binding the saved ones again (the state file is left alone until "
            "the first change)\n"
            "  -api_token_file string\n"
            "    \tfile holding the control API's token (16 to 4096 bytes, one trailing line end dropped): every "
            "request over TCP must then carry \"Authorization: Bearer <token>\"\n"
            "  -api_socket string\n"
            "    \talso serve the control API on a Unix socket at this path, mode 0600; its callers need no token\n");
}

TEST(ParseStartOptions, NumbersMustLieWithinTheirRanges) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},                  {{"-warm_max=0"}, true},    {{"-warm_max", "64"}, true},
      {{"-warm_max=65"}, false},   {{"-warm_max=-1"}, false},  {{"-log_days=30"}, true},
      {{"-log_days=36500"}, true}, {{"-log_days=-1"}, false},  {{"-log_days=36501"}, false},
      {{"-drain_s=0"}, true},      {{"-drain_s=3601"}, false}, {{"-drain_s=-1"}, false},
      {{"-workers=1"}, true},      {{"-workers=256"}, true},   {{"-workers=257"}, false},
      {{"-workers=-1"}, false}};
  for (const auto& [args, usable] : cases) {
    StartOptions options;
    std::ostringstream err;
    ASSERT_EQ(ParseStartOptions(args, options, err), ParseOutcome::kOk);
    const auto reason = CheckNumbers(options);
    EXPECT_EQ(!reason.has_value(), usable) << (args.empty() ? "default" : args.back());
    if (reason) EXPECT_NE(reason->find(args.back().substr(0, args.back().find('='))), std::string::npos);
  }
}

TEST(ParseStartOptions, VersionIsASwitchThatTakesNoNextArgument) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string email;
  };
  // A bare switch means true and leaves the next argument alone; a value can be attached only with
  // an equals sign, and a later -version=false undoes an earlier -version. After -email the text
  // -version is consumed as the address, so the switch stays off.
  const Case cases[] = {
      {{"--version", "-email=a"}, true, "a"},  // the next argument stays an option
      {{"-version=true"}, true, ""},
      {{"-version=1"}, true, ""},
      {{"-version", "-version=false"}, false, ""},
      {{"-version=0"}, false, ""},
      {{"-email", "-version"}, false, "-version"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    Parsed run = Parse(c.args);
    EXPECT_EQ(run.outcome, ParseOutcome::kOk) << run.err;
    EXPECT_EQ(run.values.version, c.version) << c.args.size();
    EXPECT_EQ(run.values.email, c.email);
  }
  // Only the spellings tried above are shown to work; other words such as yes are an error, not a
  // silent false.
  Parsed bad = Parse({"-version=yes"});
  EXPECT_EQ(bad.outcome, ParseOutcome::kError);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"yes\" for option -version: not true or false\n")) << bad.err;
}

// A password file in a fresh temporary folder, removed with the fixture.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vireo-pwd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the path so that a call can stand inside an argument list. The stream is a temporary
  // that closes at the end of its statement, so the content is in the file before the path is
  // handed out. Writing the same name again replaces the old content.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(PasswordFileTest, ReadsThePasswordAndDropsOneLineEnd) {
  struct Case {
    std::string content, pwd;
  };
  // Exactly one \n or \r\n is removed from the end; a lone \r is kept as part of the password, and
  // so are spaces, tabs and non-ASCII bytes. The last row is kPasswordFileLimit + 1 bytes long and
  // still valid, because the limit applies to what remains after the line end is dropped.
  const Case cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\n\n", "secret\n"},  // only one line end is the file's
      {" pw with spaces \t\n", " pw with spaces \t"},
      {"p\xc3\xa9=&+/\n", "p\xc3\xa9=&+/"},
      {"\r", "\r"},
      {std::string(kPasswordFileLimit, 'x') + "\n", std::string(kPasswordFileLimit, 'x')},
  };
  for (const Case& c : cases) {
    Parsed run = Parse({"-email=a", "--pwd_file=" + Write("pwd", c.content)});
    ASSERT_EQ(run.outcome, ParseOutcome::kOk);
    // No value means success: the function returns a reason only on failure and otherwise places
    // the password in the values passed to it.
    EXPECT_EQ(ResolvePassword(run.values), std::nullopt) << c.content.size();
    EXPECT_EQ(run.values.pwd, c.pwd);
  }
  // Without the option nothing changes.
  Parsed plain = Parse({"-pwd=given"});
  EXPECT_EQ(ResolvePassword(plain.values), std::nullopt);
  EXPECT_EQ(plain.values.pwd, "given");
}

TEST_F(PasswordFileTest, RefusesWhatHoldsNoUsablePassword) {
  const std::string empty = Write("empty", "");
  // Nothing is left once the line end is dropped, so this must be refused like the file of zero
  // bytes.
  const std::string newline = Write("newline", "\n");
  // One byte over the limit with no line end to drop, the smallest content that is too long.
  const std::string huge = Write("huge", std::string(kPasswordFileLimit + 1, 'x'));
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // What counts is that an option was given, not that its value is non-empty: -pwd_file= is tried
  // as a path and fails, and -pwd= still clashes with -pwd_file. The clash is reported before the
  // file's content matters, as the row with the empty file shows.
  const Case cases[] = {
      {{"-pwd_file", empty}, "password file \"" + empty + "\" is empty"},
      {{"-pwd_file", newline}, "password file \"" + newline + "\" is empty"},
      {{"-pwd_file", huge}, "password file \"" + huge + "\" is longer than 4096 bytes"},
      {{"-pwd_file", missing}, "cannot read password file \"" + missing + "\": No such file or directory"},
      {{"-pwd_file", dir_}, "cannot read password file \"" + dir_ + "\": Is a directory"},
      {{"-pwd_file="}, "cannot read password file \"\": No such file or directory"},
      // Both ways at once, whichever comes first and even when one is empty.
      {{"-pwd=x", "-pwd_file", empty}, "give the password with -pwd or with -pwd_file, not both"},
      {{"-pwd_file", Write("ok", "pw"), "-pwd="}, "give the password with -pwd or with -pwd_file, not both"},
  };
  for (const Case& c : cases) {
    Parsed run = Parse(c.args);
    // The parser accepts even a missing file or a folder, so the reasons checked next come from
    // ResolvePassword alone.
    ASSERT_EQ(run.outcome, ParseOutcome::kOk);
    // An empty optional is unequal to any string, so this also fails when no reason comes back.
    EXPECT_EQ(ResolvePassword(run.values), c.reason);
  }
}

}  // namespace
}  // namespace vireo::app
