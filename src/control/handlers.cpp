// The control API's handlers: get_ip, static and port_free.
#include "control/handlers.hpp"

#include "base/counters.hpp"
#include "base/logger.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "control/binding.hpp"
#include "control/port_run.hpp"
#include "control/server.hpp"
#include "control/state_file.hpp"
#include "port/descriptor_budget.hpp"
#include "port/dispatch.hpp"
#include "port/listeners.hpp"
#include "port/warm_connections.hpp"
#include "service/cipher.hpp"
#include "service/curl_engine.hpp"
#include "service/records.hpp"
#include "service/service_client.hpp"
#include "settings.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>

namespace vireo::control {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Control handlers
// ---------------------------------------------------------------------------

namespace {

// Answers of the control routes.
constexpr std::string_view kPortRangeError = "Port range error (1026-65534)";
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

// How long a zero balance is believed without asking the service again.
constexpr std::int64_t kZeroBalanceSeconds = 5;

std::int64_t NumberParam(const QueryParams& query, std::string_view name, std::string_view fallback) {
  return base::ParseNumber(query.GetOr(name, fallback));
}

// A filter of exactly "all" (lower case only) means no filter.
std::string FilterParam(const QueryParams& query, std::string_view name, std::string_view fallback) {
  std::string value = query.GetOr(name, fallback);
  if (value == "all") value.clear();
  return value;
}

void RemoveSpaces(std::string& text) { std::erase(text, ' '); }

// --- Binding lines to ports ----------------------------------------------------

// Binds a port for each of `wanted` lines, counting up from `start`; the ports
// in order. When the descriptors run out first, the log says so.
std::vector<std::int64_t> TakePorts(const port::PortContext& context, std::int64_t start, std::size_t wanted,
                                    std::string_view what) {
  PortRun run(start, [&context](std::int64_t port) { return port::BindPortListener(port, context); });
  std::vector<std::int64_t> ports;
  while (ports.size() < wanted) {
    const auto port = run.Take();
    if (!port) break;
    ports.push_back(*port);
  }
  if (run.OutOfDescriptors()) {
    base::Logger().Info("Ports: no descriptor left to listen on port", std::to_string(run.OutOfDescriptorsAt()) + ";",
                        wanted - ports.size(), what, "not bound", kRaiseTheLimit);
  }
  // The accept path counts on the descriptors listed last: the new listeners
  // are in the count from now on.
  if (!ports.empty()) port::RecountDescriptors();
  return ports;
}

// The answer line of a bound port; the listener is up already, and this
// records its start in the log.
void Bound(const port::PortContext& context, std::int64_t port, std::string& answer) {
  port::StartPortProxy(port, context);
  answer += context.account.intIp;
  answer += ':';
  answer += std::to_string(port);
  answer += "\r\n";
}

// How a service call ended.
enum class Answered {
  kRead,        // an answer arrived and its record was read
  kNothing,     // the request failed, or the answer had no body
  kUnreadable,  // the body is not the call's record
};

// Reads a call's answer into `out` and counts the call by how it ended.
template <class Record>
Answered ReadAnswer(base::ServiceCall call, const service::PostResult& answer, Record& out) {
  Answered how = Answered::kRead;
  if (answer.err || answer.content.empty()) {
    how = Answered::kNothing;
  } else if (ReadRecord(answer.content, out)) {
    how = Answered::kUnreadable;
  }
  CountServiceCall(call, how == Answered::kRead);
  return how;
}

}  // namespace

const ApiEnv& DefaultApiEnv() {
  static const ApiEnv env{service::AccountApiUrl(""), service::ResourceApiUrl(""), &base::UnixSeconds};
  return env;
}


namespace {

// The parameters of /api/get_ip, with their defaults.
struct LineRequest {
  std::int64_t port;
  std::int64_t num;
  std::string country;
  std::string state;
  std::string city;
  std::string zip;
  std::string isp;
  std::int64_t ipTime;  // 1: two-hour lines, 2: one-day lines
  bool renew = false;   // the ports bound renew their lines with these filters
  // Asked once the lines are granted, before they are bound: false leaves
  // them unbound (a renewal whose port was released or rebound meanwhile).
  std::function<bool()> stillWanted;
};

LineRequest ReadLineRequest(const QueryParams& query) {
  LineRequest r;
  r.port = NumberParam(query, "port", "30000");
  r.num = NumberParam(query, "num", "1");
  if (r.num == 0) r.num = 1;
  r.country = FilterParam(query, "country", "us");
  r.state = FilterParam(query, "state", "");
  r.city = FilterParam(query, "city", "");
  r.zip = FilterParam(query, "zip", "");
  r.isp = FilterParam(query, "isp", "");
  r.ipTime = NumberParam(query, "ip_time", "1");
  if (r.ipTime != 1 && r.ipTime != 2) r.ipTime = 1;
  r.renew = query.GetOr("renew", "") == "1";
  return r;
}

// A zero balance seen a moment ago is believed until its entry expires; an
// expired entry is dropped (only that one: one a concurrent request just
// stored stays).
bool RememberedEmpty(BalanceCache& balances, const std::string& cacheKey, const ApiEnv& env) {
  const auto until = balances.Load(cacheKey);
  if (!until) return false;
  if (env.now() < *until) return true;
  balances.DeleteIf(
      [&](const std::string& key, std::int64_t value) { return key == cacheKey && value == *until; });
  return false;
}

// A line whose serial and server opened.
struct Opened {
  std::size_t index;  // in the service's list
  std::string sn;
  std::string server;
};

// How the lines of one list are bound.
struct ListKind {
  std::string_view what;  // the log's name for them: "lines are", "static lines are"
  std::string_view life;  // as a line's IpTime holds it
  std::int64_t ipType;    // 1: ordinary lines, 2: static lines, which name their own node
};
constexpr std::int64_t kOrdinaryLines = 1;
constexpr std::int64_t kStaticLines = 2;

// The lines of a list whose serial and server open, and for static lines
// their node port too: any other line is unusable and costs no port.
template <class Line>
std::vector<Opened> UsableLines(const std::vector<Line>& lines, const ListKind& kind) {
  std::vector<Opened> usable;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string sn = service::MdDecode(lines[i].Sn, settings::kCipherKey13);
    if (sn.empty()) continue;
    std::string server = service::MdDecode(lines[i].Server, settings::kCipherKey13);
    if (server.empty()) continue;
    if (kind.ipType == kStaticLines && service::MdDecode(lines[i].ServerPort, settings::kCipherKey13).empty()) continue;
    usable.push_back({i, std::move(sn), std::move(server)});
  }
  return usable;
}

// The service sends every static line of the account: those beyond the room
// stay unbound.
void KeepWhatFits(std::vector<Opened>& usable) {
  const std::int64_t room = PortRoom();
  if (static_cast<std::int64_t>(usable.size()) <= room) return;
  base::Logger().Info("Ports: the descriptors left hold", room, "more ports;",
                      static_cast<std::int64_t>(usable.size()) - room, "static lines are not bound", kRaiseTheLimit);
  usable.resize(static_cast<std::size_t>(room));
}

// Binds each usable line of a list to the next port, counting up from
// `startPort`; the answer lists the ports bound. Every port is bound before
// any line is stored on one: the first-use requests that the stores start
// need descriptors of their own, and must not take those of the ports still
// to bind. An ordinary list asks for no more lines than fit; a static list
// binds no more of them than the descriptors left can hold.
template <class Line>
std::string BindList(const port::PortContext& context, std::vector<Line>& lines, std::int64_t startPort,
                     std::int64_t now, const ListKind& kind, const lines::RenewPlan* renew = nullptr) {
  std::vector<Opened> usable = UsableLines(lines, kind);
  if (kind.ipType == kStaticLines) KeepWhatFits(usable);
  const std::vector<std::int64_t> ports = TakePorts(context, startPort, usable.size(), kind.what);
  const TableChangeBatch batch;  // one state file write for the whole list
  std::string answer;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    Line& line = lines[usable[k].index];
    RemoveSpaces(line.Country);
    RemoveSpaces(line.City);
    // An ordinary line's continent chooses its node; a static line names its own.
    std::string_view continent;
    if constexpr (requires { line.Continent; }) {
      RemoveSpaces(line.Continent);
      continent = line.Continent;
    }
    // A static line's node port was checked above: a refusal here cannot
    // happen, and would leave the port listening with no line.
    const bool bound = control::PortAutoIp(context, ports[k], usable[k].sn, usable[k].server, line.Country,
                                           line.City, continent, kind.life, line.Ip, kind.ipType, line.ServerPort,
                                           control::LineFacts{line.State, line.Isp, now, renew})
                           .first;
    if (bound) Bound(context, ports[k], answer);
  }
  return answer;
}

}  // namespace

namespace {

// The balance check, the line list and the binds of one request for lines.
asio::awaitable<std::string> BuyLines(LineRequest req, const port::PortContext& ports, const ApiEnv& env,
                                      BalanceCache& balances) {
  const lines::Account& account = ports.account;
  const std::string cacheKey = account.userName + "-" + std::to_string(req.ipTime);
  if (RememberedEmpty(balances, cacheKey, env)) co_return std::string(kNoBalance);

  // The balance of the asked line life.
  // (Each form is built as a named object first: GCC 12 cannot hold a braced
  // list among a co_awaited call's arguments in the coroutine frame.)
  service::ServiceForm balanceForm{{"s", service::MdEncode(account.userName, settings::kCipherKey16)}};
  const service::PostResult balanceAnswer =
      co_await service::HttpPostAsync(env.accountApi + std::string(service::kUserIpPath), std::move(balanceForm));
  service::UserIpRes balance;
  const Answered balanceRead = ReadAnswer(base::ServiceCall::kBalance, balanceAnswer, balance);
  if (balanceRead == Answered::kNothing) co_return Tagged(kBalanceFailed, 1);
  if (balanceRead == Answered::kUnreadable) co_return Tagged(kBalanceFailed, 2);
  if (balance.Code != 0) co_return Tagged(kBalanceFailed, 3);
  const std::int64_t left = req.ipTime == 1 ? balance.RetData.IpNum : balance.RetData.IpDayNum;
  if (left == 0) {
    balances.Store(cacheKey, env.now() + kZeroBalanceSeconds);
    co_return std::string(kNoBalance);
  }

  // The lines: this call spends balance, so it never goes out twice.
  if (!req.country.empty()) req.country = base::UnicodeUpper(req.country);
  // Negative numbers on either side are passed through as they are. A
  // positive count asks for no more lines than there are ports from the start
  // port up, nor than the descriptors left can hold: a line that cannot be
  // bound is never paid for.
  const std::int64_t room = PortRoom();
  if (room == 0) {
    base::Logger().Info("Ports: no descriptor left for another port; no line is asked for", kRaiseTheLimit);
    co_return std::string();
  }
  const std::int64_t asked = LinesToAsk(req.num, req.port, room);
  if (asked < LinesToAsk(req.num, req.port, std::numeric_limits<std::int64_t>::max())) {
    base::Logger().Info("Ports: the descriptors left hold", room, "more ports; asking for", asked, "of the", req.num,
                        "lines wanted", kRaiseTheLimit);
  }
  req.num = asked;
  const std::int64_t count = std::min(req.num, left);
  // Held until the lines are bound: a request under way meanwhile counts
  // without these ports.
  const PortBooking booking(count);
  service::ServiceForm listForm{{"country", req.country},
                       {"city", req.city},
                       {"postal", req.zip},
                       {"state", req.state},
                       {"num", std::to_string(count)},
                       {"user", service::MdEncode(account.userName, settings::kCipherKey13)},
                       {"pwd", service::MdEncode(account.password, settings::kCipherKey13)},
                       {"ip_time_type", std::to_string(req.ipTime)},
                       {"isp", req.isp}};
  const service::PostResult listAnswer = co_await HttpPostAsync(env.resourceApi + std::string(service::kLineListPath),
                                                       std::move(listForm), service::Reuse::kFreshConnection);
  service::IpListRes lines;
  const Answered listRead = ReadAnswer(base::ServiceCall::kLineList, listAnswer, lines);
  if (listRead == Answered::kNothing) co_return Tagged(kLinesFailed, 1);
  if (listRead == Answered::kUnreadable) co_return Tagged(kLinesFailed, 2);
  if (lines.Code != 0) co_return Tagged(kLinesFailed, 3);
  if (lines.Data.empty()) co_return Tagged(kLinesFailed, 4);

  if (req.stillWanted && !req.stillWanted()) co_return std::string();
  const ListKind kind{"lines are", req.ipTime == 2 ? kOneDayLife : kTwoHourLife, kOrdinaryLines};
  // What a renewal asks for: the filters as the caller gave them.
  const lines::RenewPlan plan{req.country, req.state, req.city, req.zip, req.isp, req.ipTime};
  co_return BindList(ports, lines.Data, req.port, env.now(), kind, req.renew ? &plan : nullptr);
}

}  // namespace

asio::awaitable<std::string> GetIp(const QueryParams& query, const port::PortContext& ports, const ApiEnv& env,
                                   BalanceCache& balances) {
  LineRequest req = ReadLineRequest(query);
  if (!InStartRange(req.port)) co_return std::string(kPortRangeError);
  std::string answer = co_await BuyLines(std::move(req), ports, env, balances);
  co_return answer;
}

asio::awaitable<std::string> RenewLine(std::int64_t port, const lines::RenewPlan& plan,
                                       std::function<bool()> stillWanted, const port::PortContext& ports,
                                       const ApiEnv& env, BalanceCache& balances) {
  LineRequest req{port, 1, plan.country, plan.state, plan.city, plan.zip, plan.isp, plan.ipTime, true,
                  std::move(stillWanted)};
  std::string answer = co_await BuyLines(std::move(req), ports, env, balances);
  co_return answer;
}

asio::awaitable<std::string> Static(const QueryParams& query, const port::PortContext& ports, const ApiEnv& env) {
  const std::string country = query.GetOr("country", "us");
  const std::string ip = query.GetOr("ip", "");
  const std::int64_t port = NumberParam(query, "port", "0");
  if (port == 0) co_return std::string(kPortError);
  if (!InStartRange(port)) co_return std::string(kPortRangeError);
  if (PortRoom() == 0) {
    base::Logger().Info("Ports: no descriptor left for another port; no static line is asked for", kRaiseTheLimit);
    co_return std::string();
  }

  // Asked on a connection of its own, like the line list.
  service::ServiceForm form{{"user_name", ports.account.userName}, {"country", country}, {"ip", ip}};
  const service::PostResult answer = co_await service::HttpPostAsync(env.accountApi + std::string(service::kUserStaticPath), std::move(form),
                                                   service::Reuse::kFreshConnection);
  service::StaticIpRes lines;
  if (ReadAnswer(base::ServiceCall::kStatic, answer, lines) != Answered::kRead) co_return std::string(kStaticFailed);
  if (lines.Code != 0 || lines.Data.empty()) co_return std::string(kNoStatic);

  const ListKind kind{"static lines are", kOneDayLife, kStaticLines};
  co_return BindList(ports, lines.Data, port, env.now(), kind);
}

std::string PortFree(const port::PortContext& ports, const QueryParams& query) {
  const std::int64_t port = NumberParam(query, "port", "0");
  // The table gives up its lines in one step, and the ready node connections
  // of exactly those lines close (a line bound meanwhile keeps its own).
  if (port != 0) {
    ports.table.Release(port);
  } else {
    ports.table.ReleaseAll();
  }
  return std::string(kReleased);
}

}  // namespace vireo::control
