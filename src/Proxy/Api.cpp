#include "Proxy/Api.hpp"

#include "Proxy/Center.hpp"
#include "Proxy/Forward.hpp"
#include "Proxy/Records.hpp"
#include "Proxy/Server.hpp"
#include "lib/cipher.hpp"
#include "lib/lib.hpp"
#include "lib/number.hpp"
#include "settings.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

namespace vireo::Proxy {

// ---------------------------------------------------------------------------
// Port sessions and node choice
// ---------------------------------------------------------------------------

namespace {

// Countries the Europe node serves; any other European country goes to the
// North America node.
constexpr std::array<std::string_view, 11> kEuropeNodeCountries = {"gb", "fr", "de", "it", "nl", "es",
                                                                   "pl", "ch", "be", "pt", "lt"};
// Asian countries the Asia node does not serve; they go to the North America
// node.
constexpr std::array<std::string_view, 12> kAsiaNodeExcluded = {"jp", "kr", "au", "nz", "cy", "il",
                                                                "iq", "jo", "lb", "ps", "sy", "tr"};

// Lower-cases `text` for a lookup in the country lists. Besides A-Z, the two
// letters whose Unicode lower case is an ASCII letter are mapped too: U+0130
// (capital I with dot) to "i" and U+212A (Kelvin sign) to "k". All other bytes
// stay as they are; no list entry can match them.
std::string lowerForLookup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view country) {
  const std::string lower = lowerForLookup(country);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// The upstream node of an ordinary line. Continent names match exactly, case
// included.
const std::string& nodeFor(std::string_view continents, std::string_view country) {
  if (continents == "Asia") return listed(kAsiaNodeExcluded, country) ? NaProxyDomain : AsProxyDomain;
  if (continents == "Europe") return listed(kEuropeNodeCountries, country) ? EuProxyDomain : NaProxyDomain;
  return NaProxyDomain;
}

}  // namespace

std::pair<bool, std::string> PortAutoIp(std::int64_t port, std::string_view sn, std::string_view server,
                                        std::string_view country, std::string_view city,
                                        std::string_view continents, std::string_view ipTime,
                                        std::string_view User, std::string_view ip, std::int64_t ipType,
                                        std::string_view staticServerPort) {
  std::string sessionId = lib::Md5(std::string(User) + std::string(ip));

  Session session = kSessionTemplate;
  if (ipType == 1) {
    session.ForwardIp = nodeFor(continents, country);
    session.ForwardPort = ServerPort;
  } else {
    // A static line names its own node; its port arrives enciphered.
    const std::string portText = lib::MdDecode(staticServerPort, settings::kCipherKey13);
    if (portText.empty()) return {false, sessionId};
    session.ForwardIp = server;
    session.ForwardPort = lib::ParseNumber(portText);
  }
  session.Sn = sn;
  session.Server = server;
  session.Country = country;
  session.City = city;
  session.SessionId = sessionId;
  session.IpTime = ipTime;
  session.Deduction = "1";
  session.Ip = ip;

  // Replacing the port's entry and taking the line off every other port is one
  // step under the table's lock: a connection never finds a bound port empty,
  // and overlapping binds of one line still leave it on exactly one port.
  SessionPortMap.StoreAndDeleteOthers(port, std::move(session),
                                      [sn](std::int64_t, const Session& other) { return other.Sn == sn; });

  DeductionTrigger(port);
  return {true, sessionId};
}

void DeductionTrigger(std::int64_t port) {
  lib::ProxyGetDetached(settings::kFirstUseUrl, "127.0.0.1:" + std::to_string(port));
}

// ---------------------------------------------------------------------------
// Control handlers
// ---------------------------------------------------------------------------

namespace {

// Answers of the control routes.
constexpr std::string_view kPortRangeError = "Port range error (1025-65535)";
constexpr std::string_view kPortError = "Port error";
constexpr std::string_view kNoBalance = "Insufficient ip balance, please buy first";
constexpr std::string_view kBalanceFailed = "Failed to obtain IP list";
constexpr std::string_view kLinesFailed = "Failed to get IP, please try again later";
constexpr std::string_view kStaticFailed = "Failed to obtain static IP";
constexpr std::string_view kNoStatic = "No static IP obtained";
constexpr std::string_view kReleased = "Success";

// Where one failure text can come from several steps, a tag names the step.
std::string Tagged(std::string_view text, int step) {
  return std::string(text) + "[0" + std::to_string(step) + "]";
}

// Start ports callers may ask for; the numbers in the range answer are
// themselves refused.
constexpr std::int64_t kFirstStartPort = 1026;
constexpr std::int64_t kLastStartPort = 65534;
constexpr std::int64_t kLastPort = 65535;

// How long a zero balance is believed without asking the service again.
constexpr std::int64_t kZeroBalanceSeconds = 5;

constexpr std::string_view kTwoHourLife = "7200";
constexpr std::string_view kOneDayLife = "86400";

bool InStartRange(std::int64_t port) { return port >= kFirstStartPort && port <= kLastStartPort; }

std::int64_t NumberParam(const QueryParams& query, std::string_view name, std::string_view fallback) {
  return lib::ParseNumber(query.GetOr(name, fallback));
}

// A filter of exactly "all" (lower case only) means no filter.
std::string FilterParam(const QueryParams& query, std::string_view name, std::string_view fallback) {
  std::string value = query.GetOr(name, fallback);
  if (value == "all") value.clear();
  return value;
}

void RemoveSpaces(std::string& text) { std::erase(text, ' '); }

// --- Unicode upper case -----------------------------------------------------

// The C library's UTF-8 locale carries Unicode's one-to-one case mappings.
// It is opened once; without it only ASCII letters change.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One code point from the front of `text`: (code point, bytes used), or
// (nullopt, 1) when the front is no well-formed UTF-8 sequence.
std::pair<std::optional<char32_t>, std::size_t> DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t least;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (text.size() < length) return {std::nullopt, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, length};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each character mapped to its Unicode upper case; bytes that are not
// well-formed UTF-8 are kept as they are.
std::string UnicodeUpper(std::string_view text) {
  const locale_t locale = Utf8Locale();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [cp, used] = DecodeUtf8(text);
    if (!cp) {
      out.push_back(text.front());
    } else if (*cp >= 'a' && *cp <= 'z') {
      out.push_back(static_cast<char>(*cp - 'a' + 'A'));
    } else if (*cp < 0x80 || locale == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(0, used));
    } else {
      const wint_t upper = towupper_l(static_cast<wint_t>(*cp), locale);
      const auto mapped = static_cast<char32_t>(upper);
      if (mapped == *cp || mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) {
        out.append(text.substr(0, used));
      } else {
        AppendUtf8(out, mapped);
      }
    }
    text.remove_prefix(used);
  }
  return out;
}

// --- Binding lines to ports ----------------------------------------------------

// Hands out local ports counting up from the start port and builds the answer
// lines. A port is handed out only once this process listens on it: bound now,
// or already serving an earlier line (whose listener then serves the new one
// from its next connection). A port another program holds is passed over.
// Nothing above 65535 is ever bound or listed.
class PortRun {
 public:
  explicit PortRun(std::int64_t start) : next_(start) {}

  // The next port this process serves, or nullopt when none is left.
  std::optional<std::int64_t> Take() {
    for (; next_ <= kLastPort; ++next_) {
      if (BindPortListener(next_) != BindOutcome::kUnavailable) return next_;
    }
    return std::nullopt;
  }

  // `port` (the one Take gave) now carries a line.
  void Bound(std::int64_t port) {
    // The listener is up already; this records its start in the log.
    StartPortProxy(port);
    answer_ += IntIp;
    answer_ += ':';
    answer_ += std::to_string(port);
    answer_ += "\r\n";
    next_ = port + 1;
  }

  std::string TakeAnswer() { return std::move(answer_); }

 private:
  std::int64_t next_;
  std::string answer_;
};

std::int64_t UnixSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace

const ApiEnv& DefaultApiEnv() {
  static const ApiEnv env{AccountApiUrl(""), ResourceApiUrl(""), &UnixSeconds};
  return env;
}

std::string GetIp(const QueryParams& query) { return GetIpWith(query, DefaultApiEnv()); }
std::string Static(const QueryParams& query) { return StaticWith(query, DefaultApiEnv()); }

std::string GetIpWith(const QueryParams& query, const ApiEnv& env) {
  const std::int64_t port = NumberParam(query, "port", "30000");
  std::int64_t num = NumberParam(query, "num", "1");
  if (num == 0) num = 1;
  std::string country = FilterParam(query, "country", "us");
  const std::string state = FilterParam(query, "state", "");
  const std::string city = FilterParam(query, "city", "");
  const std::string zip = FilterParam(query, "zip", "");
  const std::string isp = FilterParam(query, "isp", "");
  std::int64_t ipTime = NumberParam(query, "ip_time", "1");
  if (ipTime != 1 && ipTime != 2) ipTime = 1;

  if (!InStartRange(port)) return std::string(kPortRangeError);

  // A zero balance seen a moment ago is believed until its entry expires.
  const std::string cacheKey = UserName + "-" + std::to_string(ipTime);
  if (const auto until = UserBalanceCache.Load(cacheKey)) {
    if (env.now() < *until) return std::string(kNoBalance);
    // Only this expired entry goes; one a concurrent request just stored stays.
    UserBalanceCache.DeleteIf(
        [&](const std::string& key, std::int64_t value) { return key == cacheKey && value == *until; });
  }

  const PostResult balanceAnswer = HttpPost(env.accountApi + std::string(kUserIpPath),
                                            {{"s", lib::MdEncode(UserName, settings::kCipherKey16)}});
  if (balanceAnswer.err || balanceAnswer.content.empty()) return Tagged(kBalanceFailed, 1);
  UserIpRes balance;
  if (ReadRecord(balanceAnswer.content, balance)) return Tagged(kBalanceFailed, 2);
  if (balance.Code != 0) return Tagged(kBalanceFailed, 3);

  const std::int64_t left = ipTime == 1 ? balance.RetData.IpNum : balance.RetData.IpDayNum;
  if (left == 0) {
    UserBalanceCache.Store(cacheKey, env.now() + kZeroBalanceSeconds);
    return std::string(kNoBalance);
  }

  if (!country.empty()) country = UnicodeUpper(country);
  // Negative numbers on either side are passed through as they are.
  const std::int64_t count = std::min(num, left);

  const PostResult listAnswer = HttpPost(env.resourceApi + std::string(kLineListPath),
                                         {{"country", country},
                                          {"city", city},
                                          {"postal", zip},
                                          {"state", state},
                                          {"num", std::to_string(count)},
                                          {"user", lib::MdEncode(UserName, settings::kCipherKey13)},
                                          {"pwd", lib::MdEncode(Pwd, settings::kCipherKey13)},
                                          {"ip_time_type", std::to_string(ipTime)},
                                          {"isp", isp}});
  if (listAnswer.err || listAnswer.content.empty()) return Tagged(kLinesFailed, 1);
  IpListRes lines;
  if (ReadRecord(listAnswer.content, lines)) return Tagged(kLinesFailed, 2);
  if (lines.Code != 0) return Tagged(kLinesFailed, 3);
  if (lines.Data.empty()) return Tagged(kLinesFailed, 4);

  const std::string_view life = ipTime == 2 ? kOneDayLife : kTwoHourLife;
  PortRun ports(port);
  for (IpInfo& line : lines.Data) {
    // A line whose serial or server does not open is unusable and costs no port.
    const std::string sn = lib::MdDecode(line.Sn, settings::kCipherKey13);
    if (sn.empty()) continue;
    const std::string server = lib::MdDecode(line.Server, settings::kCipherKey13);
    if (server.empty()) continue;
    RemoveSpaces(line.Continent);
    RemoveSpaces(line.Country);
    RemoveSpaces(line.City);

    const auto local = ports.Take();
    if (!local) break;
    PortAutoIp(*local, sn, server, line.Country, line.City, line.Continent, life, UserName, line.Ip, 1,
               line.ServerPort);
    ports.Bound(*local);
  }
  return ports.TakeAnswer();
}

std::string StaticWith(const QueryParams& query, const ApiEnv& env) {
  const std::string country = query.GetOr("country", "us");
  const std::string ip = query.GetOr("ip", "");
  const std::int64_t port = NumberParam(query, "port", "0");

  if (port == 0) return std::string(kPortError);
  if (!InStartRange(port)) return std::string(kPortRangeError);

  const PostResult answer = HttpPost(env.accountApi + std::string(kUserStaticPath),
                                     {{"user_name", UserName}, {"country", country}, {"ip", ip}});
  if (answer.err || answer.content.empty()) return std::string(kStaticFailed);
  StaticIpRes lines;
  if (ReadRecord(answer.content, lines)) return std::string(kStaticFailed);
  if (lines.Code != 0 || lines.Data.empty()) return std::string(kNoStatic);

  PortRun ports(port);
  for (StaticIpInfo& line : lines.Data) {
    // Serial, server and node port must all open, or the line costs no port.
    const std::string sn = lib::MdDecode(line.Sn, settings::kCipherKey13);
    if (sn.empty()) continue;
    const std::string server = lib::MdDecode(line.Server, settings::kCipherKey13);
    if (server.empty()) continue;
    if (lib::MdDecode(line.ServerPort, settings::kCipherKey13).empty()) continue;
    RemoveSpaces(line.Country);
    RemoveSpaces(line.City);

    const auto local = ports.Take();
    if (!local) break;
    // Checked above; a refusal here would leave the port free for the next line.
    if (!PortAutoIp(*local, sn, server, line.Country, line.City, "", kOneDayLife, UserName, line.Ip, 2,
                    line.ServerPort)
             .first)
      continue;
    ports.Bound(*local);
  }
  return ports.TakeAnswer();
}

std::string PortFree(const QueryParams& query) {
  const std::int64_t port = NumberParam(query, "port", "0");
  if (port != 0) {
    SessionPortMap.Delete(port);
  } else {
    SessionPortMap.Clear();
  }
  return std::string(kReleased);
}

}  // namespace vireo::Proxy
