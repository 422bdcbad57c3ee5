// Command-line options: a small set of declared integer and text options.
//
// Conventions: an option is written with one or two leading dashes ("-name"
// or "--name"); its value follows "=" in the same argument or is the whole
// next argument (whatever it looks like). Integers are decimal or carry a
// base prefix: 0x/0X (16), 0o/0O or a bare leading 0 (8), 0b/0B (2), with an
// optional sign, in the signed 64-bit range. A switch takes no value: given
// alone it is on; "=true"/"=1" and "=false"/"=0" set it. Parsing stops at the first
// argument that is not an option (a lone "-" is not one); "--" ends the
// options and is consumed. Later arguments are ignored. "h" and "help" ask
// for the usage listing.
#pragma once

#include "base/files.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vireo::app {

enum class ParseOutcome {
  kOk,     // every option parsed; go on
  kHelp,   // usage printed on request: the caller exits with status 0
  kError,  // error and usage printed: the caller exits with status 2
};

enum class IntegerError { kNone, kSyntax, kRange };

struct IntegerResult {
  std::int64_t value = 0;
  IntegerError error = IntegerError::kNone;
};

// Reads an integer in the forms above. A text that is not such a number is a
// syntax error; a well-formed number outside the signed 64-bit range a range
// error.
IntegerResult ParseInteger(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares an option bound to `target`, which is set to `fallback` now and
  // overwritten when the option is given. Declaration order is listing order.
  void Int(std::int64_t& target, std::string name, std::int64_t fallback, std::string help);
  void Text(std::string& target, std::string name, std::string fallback, std::string help);
  void Switch(bool& target, std::string name, std::string help);

  // Parses the arguments after the program name. Errors and the usage
  // listing go to `err`.
  ParseOutcome Parse(std::span<const std::string> args, std::ostream& err);

  // "Usage of <program>:" then, per option, "  -name type" and an indented
  // line with the help text and the default when it is not empty (or 0).
  void PrintUsage(std::ostream& out) const;

  // Whether the last Parse met the option, whatever its value.
  bool Given(std::string_view name) const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::variant<std::int64_t*, std::string*, bool*> target;
    std::string fallback_text;  // "" when the default is empty or 0
    bool given = false;
  };

  Option* Find(std::string_view name);
  const Option* Find(std::string_view name) const;
  ParseOutcome Fail(std::ostream& err, const std::string& message) const;

  std::string program_;
  std::vector<Option> options_;
};

// The program's start options.
struct StartOptions {
  std::int64_t api_port = 0;
  std::string email;
  std::string pwd;
  std::string pwd_file;
  std::string local;
  bool version = false;
  std::int64_t warm_max = 4;
  std::int64_t log_days = 0;
  std::int64_t drain_s = 10;
  std::int64_t workers = 0;  // 0: one per core
  std::string state_dir;  // empty: the working folder
  bool no_restore = false;
  std::string listen;
  std::string allow;  // empty: the default rules for `listen`
  std::string port_user;
  std::string port_pwd_file;
  std::string port_pwd;  // read from port_pwd_file
  std::string api_token_file;
  std::string api_token;  // read from api_token_file
  std::string api_socket;
  bool pwd_given = false;       // --pwd was on the command line, even empty
  bool pwd_file_given = false;  // --pwd_file was on the command line, even empty
};

// Declares api_port, email, pwd, pwd_file, local, listen, allow, port_user, port_pwd_file, version,
// workers, warm_max, log_days, drain_s, state_dir, no_restore, api_token_file and api_socket (in that order)
// and parses `args` (the arguments after the program name) into `out`.
ParseOutcome ParseStartOptions(std::span<const std::string> args, StartOptions& out, std::ostream& err);

// Longest password file read; a longer one is refused rather than read on
// (a device or a log named by mistake must not fill the memory).
inline constexpr std::size_t kPasswordFileLimit = 4096;

// Reads the account password from the file named by --pwd_file into
// `options.pwd`, dropping one trailing line end ("\n" or "\r\n"). Returns
// the reason when it cannot: both --pwd and --pwd_file given, a file that
// cannot be read, is longer than kPasswordFileLimit, or holds no password.
// Without --pwd_file it leaves `options` alone and returns nothing.
std::optional<std::string> ResolvePassword(StartOptions& options);

// Reads the control API's token from the file named by --api_token_file into
// `options.api_token`, as ResolvePassword reads the password. Returns the
// reason when it cannot, or when the token is shorter than
// control::kTokenShortest or longer than control::kTokenLongest bytes.
std::optional<std::string> ResolveApiToken(StartOptions& options);

// The most node connections a port may keep ready.
inline constexpr std::int64_t kWarmMaxLimit = 64;
// The longest retention of daily log files, in days (about 100 years).
inline constexpr std::int64_t kLogDaysLimit = 36500;
// The longest drain on a stop, in seconds.
inline constexpr std::int64_t kDrainLimit = 3600;
// The most proxy worker threads.
inline constexpr std::int64_t kWorkersLimit = 256;

// The proxy worker threads to run: --workers, or one per core.
std::size_t WorkerCount(const StartOptions& options);

// Reads the ports' password from the file named by --port_pwd_file into
// `options.port_pwd`, as ResolvePassword reads the account's. Returns the
// reason when it cannot, or when --port_user and --port_pwd_file do not come
// together.
std::optional<std::string> ResolvePortPassword(StartOptions& options);

// The longest port user name and password: a SOCKS5 client sends each with a
// one-byte length.
inline constexpr std::size_t kPortCredentialLimit = 255;

// Why the numbers given cannot be used, or nothing.
std::optional<std::string> CheckNumbers(const StartOptions& options);

// The folder of the state file: --state_dir, or the working folder.
std::string StateFolder(const StartOptions& options);

// The state file's folder, open and locked for this process alone.
struct StateFolderHold {
  base::Folder folder;
  base::UniqueFd lock;  // the lock lasts while this is open
};

// Opens the state file's folder as base::OpenOwnFolder does (made 0700 when
// missing; otherwise a folder of this process's user that nobody else may
// write) and takes its lock before anything in it is read. The reason when
// it cannot: a folder that fails those checks, or one that another process
// uses already (named by its pid).
std::optional<std::string> OpenStateFolder(const StartOptions& options, StateFolderHold& out);

}  // namespace vireo::app
