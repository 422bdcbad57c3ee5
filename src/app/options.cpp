// Command-line options: the declared options and their parser.
#include "app/options.hpp"


#include "base/files.hpp"
#include "control/api_token.hpp"
#include "control/state_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <thread>
#include <utility>

namespace vireo::app {
namespace {

constexpr std::string_view kProgramName = "vireoproxy";
constexpr std::string_view kUsageHeader = "Usage of ";
// The parser strips one or two leading dashes from the name, so both -foo and --foo are reported
// as -foo.
constexpr std::string_view kUnknownOption = "unknown option: -";
constexpr std::string_view kMissingValue = "option needs a value: -";
constexpr std::string_view kBadSyntax = "bad option syntax: ";
constexpr std::string_view kInvalidValue = "invalid value ";
constexpr std::string_view kNotInteger = "not an integer";
constexpr std::string_view kOutOfRange = "out of the 64-bit range";
constexpr std::string_view kIntTypeName = "int";
constexpr std::string_view kTextTypeName = "string";
constexpr std::string_view kNotSwitch = "not true or false";

// Letters count on from 10 in either case, so f is 15 and z is 35. Any other character gives 99,
// which is above every base used here and so fails the caller's digit check.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace

// Reads an optional sign, an optional base prefix and then digits up to the end of the text;
// spaces and separators count as bad digits. The value in a failed result is 0 and carries no
// meaning.
IntegerResult ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A lone 0 is too short for a prefix and stays decimal. Otherwise 0x10 is 16, 0o10 and 010 are
  // 8, and 0b10 is 2, while 08 is refused because 8 is no octal digit.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; text.remove_prefix(2); break;
      case 'o': case 'O': base = 8; text.remove_prefix(2); break;
      case 'b': case 'B': base = 2; text.remove_prefix(2); break;
      default: base = 8; text.remove_prefix(1); break;  // leading 0: octal
    }
  }
  // Catches an empty text, a bare sign and a prefix without digits, such as 0x.
  if (text.empty()) return {0, IntegerError::kSyntax};

  // Accumulate the magnitude unsigned; the negative bound is one larger. Once
  // out of range, keep checking the digits: a bad digit is reported first.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const auto ubase = static_cast<std::uint64_t>(base);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    int digit = DigitValue(c);
    if (digit >= base) return {0, IntegerError::kSyntax};
    const auto udigit = static_cast<std::uint64_t>(digit);
    // Tests before multiplying, so the unsigned value cannot wrap. For a positive decimal the
    // limit ends in 807: with 922337203685477580 read so far, a next digit 7 gives (limit - 7) /
    // 10 = 922337203685477580 and passes, while 8 gives ...579 and counts as overflow.
    if (overflow || magnitude > (limit - udigit) / ubase) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * ubase + udigit;
  }
  if (overflow) return {0, IntegerError::kRange};
  if (!negative) return {static_cast<std::int64_t>(magnitude)};
  // The magnitude 2^63 has no positive 64-bit counterpart, so the minimum is returned directly
  // instead of being reached by negation.
  if (magnitude == limit) return {std::numeric_limits<std::int64_t>::min()};
  return {-static_cast<std::int64_t>(magnitude)};
}

// Writes the default at once, so the target holds it even when the option is not given. The
// target's address is kept for Parse, so it must outlive this set. A default of 0 is not shown in
// the usage text.
void FlagSet::Int(std::int64_t& target, std::string name, std::int64_t fallback, std::string help) {
  target = fallback;
  options_.push_back({std::move(name), std::move(help), &target, fallback == 0 ? "" : std::to_string(fallback)});
}

void FlagSet::Text(std::string& target, std::string name, std::string fallback, std::string help) {
  // Taken before the fallback is moved into the target, after which its text could no longer be
  // relied on.
  std::string shown = fallback.empty() ? "" : Quoted(fallback);
  target = std::move(fallback);
  options_.push_back({std::move(name), std::move(help), &target, std::move(shown)});
}

// A switch starts out false, so it is declared without a default and the usage text shows none.
void FlagSet::Switch(bool& target, std::string name, std::string help) {
  target = false;
  options_.push_back({std::move(name), std::move(help), &target, ""});
}

FlagSet::Option* FlagSet::Find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const FlagSet::Option* FlagSet::Find(std::string_view name) const {
  // Shares the lookup of the other overload; the cast is sound because that one changes nothing.
  return const_cast<FlagSet*>(this)->Find(name);
}

// True also when the value given equals the default or is empty, which the target alone could not
// tell. An undeclared name gives false.
bool FlagSet::Given(std::string_view name) const {
  const Option* option = Find(name);
  return option != nullptr && option->given;
}

ParseOutcome FlagSet::Fail(std::ostream& err, const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  return ParseOutcome::kError;
}

// Walks the arguments until the first that is not an option, or until "--". A repeated option
// overwrites its earlier value. An error ends the walk at once, and the targets set before it keep
// their new values.
ParseOutcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is shorter than two characters and so ends the options as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop here
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      if (body.size() == 1) break;  // "--" ends the options
      body.remove_prefix(1);
    }
    // Refuses names that are missing or start with a third dash, such as ---x or -=5.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(err, std::string(kBadSyntax) + std::string(arg));
    }

    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first equals sign only, so -pwd=a=b gives the value a=b. With -pwd= the value
    // is present but empty, which is not the same as missing.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    Option* option = Find(name);
    if (option == nullptr) {
      // Looked at only when no option of that name is declared, so a declared h or help would win.
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return ParseOutcome::kHelp;
      }
      return Fail(err, std::string(kUnknownOption) + std::string(name));
    }
    option->given = true;
    // A switch never takes the next argument as its value: after "-version false" it is on, and
    // "false" then ends the options. Turning it off needs the form -version=false.
    if (auto* on = std::get_if<bool*>(&option->target)) {
      if (!value || *value == "true" || *value == "1") {
        **on = true;
      } else if (*value == "false" || *value == "0") {
        **on = false;
      } else {
        return Fail(err, std::string(kInvalidValue) + Quoted(*value) + " for option -" + std::string(name) + ": " +
                             std::string(kNotSwitch));
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return Fail(err, std::string(kMissingValue) + std::string(name));
      value = args[++i];  // the next argument is the value, whatever it looks like
    }

    if (auto* text = std::get_if<std::string*>(&option->target)) {
      (*text)->assign(*value);
    } else {
      // The target is written only after a clean parse, so a bad number leaves its earlier value
      // in place.
      IntegerResult number = ParseInteger(*value);
      if (number.error != IntegerError::kNone) {
        std::string_view reason = number.error == IntegerError::kRange ? kOutOfRange : kNotInteger;
        return Fail(err, std::string(kInvalidValue) + Quoted(*value) + " for option -" + std::string(name) + ": " +
                             std::string(reason));
      }
      *std::get<std::int64_t*>(option->target) = number.value;
    }
  }
  // Also reached when the walk stopped early; the arguments left over are not looked at and raise
  // no error.
  return ParseOutcome::kOk;
}

// Options appear in the order they were declared. Switches show no type name, since they need no
// value.
void FlagSet::PrintUsage(std::ostream& out) const {
  out << kUsageHeader << program_ << ":\n";
  for (const Option& option : options_) {
    out << "  -" << option.name;
    if (std::holds_alternative<std::int64_t*>(option.target)) out << ' ' << kIntTypeName;
    if (std::holds_alternative<std::string*>(option.target)) out << ' ' << kTextTypeName;
    out << "\n    \t" << option.help;
    if (!option.fallback_text.empty()) out << " (default " << option.fallback_text << ')';
    out << '\n';
  }
}

ParseOutcome ParseStartOptions(std::span<const std::string> args, StartOptions& out, std::ostream& err) {
  FlagSet flags{std::string(kProgramName)};
  flags.Int(out.api_port, "api_port", 8008, "API interface port (on 127.0.0.1, whatever -listen says)");
  flags.Text(out.email, "email", "", "e-mail address of the service account to sign in with (required)");
  flags.Text(out.pwd, "pwd", "", "the account password (seen by every local user in the process list: prefer -pwd_file)");
  flags.Text(out.pwd_file, "pwd_file", "", "file holding the account password, the safe way to give it (one trailing line end is dropped)");
  flags.Text(out.local, "local", "127.0.0.1",
             "host written into the control API's answers: the address clients reach the ports at");
  flags.Text(out.listen, "listen", "127.0.0.1",
             "address every port listens on, IPv4 or IPv6 (:: serves both); the control API stays on 127.0.0.1");
  flags.Text(out.allow, "allow", "",
             "client addresses the ports serve: comma-separated CIDRs, IPv4 or IPv6, or any; when empty, loopback "
             "only, and for a -listen address other than loopback also the private and local ranges");
  flags.Text(out.port_user, "port_user", "",
             "user name the ports ask of every client (HTTP Basic proxy authentication, SOCKS5 user and "
             "password); needs -port_pwd_file");
  flags.Text(out.port_pwd_file, "port_pwd_file", "",
             "file holding the ports' password (one trailing line end is dropped)");
  flags.Switch(out.version, "version", "print the program's version and exit");
  flags.Int(out.workers, "workers", 0,
            "proxy worker threads that serve the ports' connections (1 to 256); 0 runs one per core");
  flags.Int(out.warm_max, "warm_max", 4,
            "node connections each busy port keeps signed in and ready, so that a new client connection costs "
            "one round trip to the node; 0 keeps none (at most 64)");
  flags.Int(out.log_days, "log_days", 0,
            "remove daily log files older than this many days, at start and at each day change; 0 keeps every "
            "file");
  flags.Int(out.drain_s, "drain_s", 10,
            "on SIGTERM or SIGINT, stop accepting and give open connections this many seconds to finish "
            "(a second signal exits at once)");
  flags.Text(out.state_dir, "state_dir", "",
             "folder of the state file (" + std::string(control::kStateFileName) +
                 "), which keeps the port table across restarts; the working folder when empty");
  flags.Switch(out.no_restore, "no_restore",
               "start with no lines instead of binding the saved ones again (the state file is left alone until "
               "the first change)");
  flags.Text(out.api_token_file, "api_token_file", "",
             "file holding the control API's token (16 to 4096 bytes, one trailing line end dropped): every "
             "request over TCP must then carry \"Authorization: Bearer <token>\"");
  flags.Text(out.api_socket, "api_socket", "",
             "also serve the control API on a Unix socket at this path, mode 0600; its callers need no token");
  ParseOutcome outcome = flags.Parse(args, err);
  out.pwd_given = flags.Given("pwd");
  out.pwd_file_given = flags.Given("pwd_file");
  return outcome;
}

namespace {

// Reads a password from `path` into `out`, dropping one trailing line end.
// The reason when it cannot: a file that cannot be read, is longer than
// `limit`, or holds no password.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string_view what, std::size_t limit,
                                            std::string& out) {
  const std::string named = std::string(what) + " " + Quoted(path);
  base::FileText read = base::ReadFileText(path, limit);
  if (!read.failure.empty()) return "cannot read " + named + ": " + read.failure;
  std::string& text = read.text;
  // The two-character ending is tested first; otherwise its carriage return would stay in the
  // password. Only one line end goes: a file holding "pw" and two line feeds keeps the first of
  // them.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  // Measured after the line end is dropped, so that the ending does not count against the limit.
  if (text.size() > limit) return named + " is longer than " + std::to_string(limit) + " bytes";
  if (text.empty()) return named + " is empty";
  // Reached only when every check has passed, so a failure leaves out unchanged.
  out = std::move(text);
  return std::nullopt;
}

}  // namespace

// Goes by whether the options were given and not by their text, so an empty -pwd still clashes
// with -pwd_file. Without -pwd_file, pwd stays as the command line left it.
std::optional<std::string> ResolvePassword(StartOptions& options) {
  if (!options.pwd_file_given) return std::nullopt;
  if (options.pwd_given) return "give the password with -pwd or with -pwd_file, not both";
  return ReadPasswordFile(options.pwd_file, "password file", kPasswordFileLimit, options.pwd);
}

// User and password file come together or not at all; with both empty the ports ask for no
// credentials. Must run before ResolveClientAccess, which builds the credentials from the port_pwd
// filled in here.
std::optional<std::string> ResolvePortPassword(StartOptions& options) {
  if (options.port_user.empty() && options.port_pwd_file.empty()) return std::nullopt;
  if (options.port_pwd_file.empty()) return "-port_user needs -port_pwd_file";
  if (options.port_user.empty()) return "-port_pwd_file needs -port_user";
  // The Basic scheme joins user and password with a colon.
  if (options.port_user.find(':') != std::string::npos) return "-port_user must not hold a colon";
  if (options.port_user.size() > kPortCredentialLimit) {
    return "-port_user is longer than " + std::to_string(kPortCredentialLimit) + " bytes";
  }
  return ReadPasswordFile(options.port_pwd_file, "port password file", kPortCredentialLimit, options.port_pwd);
}

std::optional<std::string> ResolveApiToken(StartOptions& options) {
  if (options.api_token_file.empty()) return std::nullopt;
  if (auto reason = ReadPasswordFile(options.api_token_file, "API token file", control::kTokenLongest, options.api_token)) {
    return reason;
  }
  if (options.api_token.size() < control::kTokenShortest) {
    options.api_token.clear();
    return "the API token in " + Quoted(options.api_token_file) + " is shorter than " +
           std::to_string(control::kTokenShortest) + " bytes";
  }
  return std::nullopt;
}

std::optional<std::string> CheckNumbers(const StartOptions& options) {
  if (options.warm_max < 0 || options.warm_max > kWarmMaxLimit) {
    return "-warm_max must lie in 0.." + std::to_string(kWarmMaxLimit) + ", not " + std::to_string(options.warm_max);
  }
  if (options.workers < 0 || options.workers > kWorkersLimit) {
    return "-workers must lie in 0.." + std::to_string(kWorkersLimit) + ", not " + std::to_string(options.workers);
  }
  if (options.log_days < 0 || options.log_days > kLogDaysLimit) {
    return "-log_days must lie in 0.." + std::to_string(kLogDaysLimit) + ", not " + std::to_string(options.log_days);
  }
  if (options.drain_s < 0 || options.drain_s > kDrainLimit) {
    return "-drain_s must lie in 0.." + std::to_string(kDrainLimit) + ", not " + std::to_string(options.drain_s);
  }
  return std::nullopt;
}

std::size_t WorkerCount(const StartOptions& options) {
  if (options.workers > 0) return static_cast<std::size_t>(options.workers);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Returns a given folder unchanged and otherwise the working folder's full path, or "." when that
// cannot be had, so the result is never empty and main can append "/" and the file name.
std::string StateFolder(const StartOptions& options) {
  if (!options.state_dir.empty()) return options.state_dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) return cwd;
  return ".";
}

std::optional<std::string> OpenStateFolder(const StartOptions& options, StateFolderHold& out) {
  const std::string path = StateFolder(options);
  const std::string named = "-state_dir " + Quoted(path);
  base::OwnFolder open = base::OpenOwnFolder(path);
  if (!open.failure.empty()) return named + open.failure;
  base::FolderLock lock = base::LockInFolder(open.folder, control::kStateLockName);
  const std::string lockPath = open.folder.PathOf(control::kStateLockName);
  if (lock.held) {
    const std::string holder = lock.holder > 0 ? "process " + std::to_string(lock.holder) : "another process";
    return named + " is in use by " + holder + ", which holds " + lockPath;
  }
  if (!lock.failure.empty()) return named + ": the lock file " + lockPath + lock.failure;
  out.folder = std::move(open.folder);
  out.lock = std::move(lock.fd);
  return std::nullopt;
}

}  // namespace vireo::app
