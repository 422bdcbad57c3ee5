// The port table on disk: its text, the writer thread, and the restore at start.
#include "control/state_file.hpp"

#include "base/files.hpp"
#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "base/number.hpp"
#include "control/binding.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "port/listeners.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vireo::control {
namespace {

namespace json = boost::json;

constexpr unsigned kStateFileMode = 0600;  // it holds what the node needs to accept a line
constexpr std::string_view kTwoHourLife = "7200";
constexpr std::string_view kOneDayLife = "86400";
constexpr std::int64_t kLastPort = 65535;
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

std::int64_t UnixNow() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// --- Reading one saved line -------------------------------------------------

// Reads the fields of one saved line; the reason it cannot be used, or empty.
class LineReader {
 public:
  explicit LineReader(const json::object& o) : o_(o) {}

  std::string Text(std::string_view key, std::string& out, bool required) {
    const json::value* v = o_.if_contains(key);
    if (v == nullptr) return required ? Missing(key) : std::string();
    if (!v->is_string()) return Wrong(key, "text");
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
  }

  std::string Number(std::string_view key, std::int64_t& out) {
    const json::value* v = o_.if_contains(key);
    if (v == nullptr) return Missing(key);
    if (!v->is_int64()) return Wrong(key, "a whole number");
    out = v->get_int64();
    return {};
  }

  std::string Flag(std::string_view key, bool& out) {
    const json::value* v = o_.if_contains(key);
    if (v == nullptr) return Missing(key);
    if (!v->is_bool()) return Wrong(key, "true or false");
    out = v->get_bool();
    return {};
  }

 private:
  static std::string Missing(std::string_view key) { return "no \"" + std::string(key) + "\""; }
  static std::string Wrong(std::string_view key, std::string_view what) {
    return "\"" + std::string(key) + "\" is not " + std::string(what);
  }
  const json::object& o_;
};

// The reason `entry` is no usable line, or empty; fills `line` as it reads.
std::string ReadLine(const json::value& entry, SavedLine& line) {
  if (!entry.is_object()) return "not an object";
  LineReader r(entry.get_object());
  // Read in this order (a braced list is), the first reason wins.
  const std::string reasons[] = {
      r.Number("port", line.port),           r.Text("sn", line.sn, true),
      r.Text("server", line.server, true),   r.Text("ip", line.ip, true),
      r.Text("ip_time", line.ipTime, true),  r.Flag("static", line.isStatic),
      r.Number("bound_at", line.boundAt),    r.Text("country", line.country, false),
      r.Text("city", line.city, false),      r.Text("continent", line.continent, false),
      r.Text("state", line.state, false),    r.Text("isp", line.isp, false),
      line.isStatic ? r.Number("node_port", line.nodePort) : std::string(),
  };
  for (const std::string& why : reasons) {
    if (!why.empty()) return why;
  }

  // The checks a service answer gets: a serial and a server, and a static
  // line's own node port; then what this process itself would have bound.
  if (!InStartRange(line.port)) {
    return "port " + std::to_string(line.port) + " is outside " + std::to_string(kFirstStartPort) + "-" +
           std::to_string(kLastStartPort);
  }
  if (line.sn.empty()) return "empty \"sn\"";
  if (line.server.empty()) return "empty \"server\"";
  if (line.ipTime != kTwoHourLife && line.ipTime != kOneDayLife) return "\"ip_time\" is neither 7200 nor 86400";
  if (line.isStatic && (line.nodePort < 1 || line.nodePort > kLastPort)) return "\"node_port\" is no port";
  if (line.boundAt <= 0) return "\"bound_at\" is no time";
  return {};
}

}  // namespace

bool SavedLine::ExpiredAt(std::int64_t now) const {
  if (isStatic) return false;
  return now - boundAt >= base::ParseNumber(ipTime);
}

lines::Session SavedLine::ToSession() const {
  return NewSession(sn, server, country, city, continent, ipTime, lines::UserName, ip, isStatic, nodePort,
                    LineFacts{state, isp, boundAt});
}

std::string PortTableText(std::vector<PortLine> table, std::string_view account, std::int64_t now) {
  std::sort(table.begin(), table.end(), [](const PortLine& a, const PortLine& b) { return a.first < b.first; });
  json::array ports;
  ports.reserve(table.size());
  for (const auto& [port, s] : table) {
    json::object o;
    o["port"] = port;
    o["sn"] = s.Sn;
    o["server"] = s.Server;
    o["ip"] = s.Ip;
    o["ip_time"] = s.IpTime;
    o["static"] = s.Static;
    if (s.Static) o["node_port"] = s.ForwardPort;
    o["bound_at"] = s.BoundAt;
    o["country"] = s.Country;
    o["city"] = s.City;
    if (!s.Static) o["continent"] = s.Continent;
    o["state"] = s.State;
    o["isp"] = s.Isp;
    ports.emplace_back(std::move(o));
  }
  json::object file;
  file["format"] = kStateFormat;
  file["account"] = account;
  file["written_at"] = now;
  file["ports"] = std::move(ports);
  std::string text = json::serialize(file);
  text.push_back('\n');
  return text;
}

SavedTable ReadPortTable(std::string_view text, std::string_view account) {
  SavedTable out;
  if (text.empty()) {
    out.bad = "is empty";
    return out;
  }
  // The service's texts are bytes, not always UTF-8, and they go back to
  // the node byte for byte: the file keeps them so.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec, {}, options);
  if (ec) {
    out.bad = "is no JSON: " + ec.message();
    return out;
  }
  const json::object* file = doc.if_object();
  if (file == nullptr) {
    out.bad = "is no JSON object";
    return out;
  }
  const json::value* format = file->if_contains("format");
  if (format == nullptr || !format->is_int64()) {
    out.bad = "has no format version";
    return out;
  }
  if (format->get_int64() != kStateFormat) {
    out.bad = "is of format version " + std::to_string(format->get_int64()) + ", not " + std::to_string(kStateFormat);
    return out;
  }
  const json::value* owner = file->if_contains("account");
  if (owner == nullptr || !owner->is_string() || owner->get_string() != account) {
    out.bad = "belongs to another account";
    return out;
  }
  const json::value* ports = file->if_contains("ports");
  if (ports == nullptr || !ports->is_array()) {
    out.bad = "has no list of ports";
    return out;
  }

  std::set<std::int64_t> portsSeen;
  std::set<std::string> linesSeen;
  std::size_t index = 0;
  for (const json::value& entry : ports->get_array()) {
    ++index;
    SavedLine line;
    std::string why = ReadLine(entry, line);
    if (why.empty() && !portsSeen.insert(line.port).second) why = "the port appears twice";
    if (why.empty() && !linesSeen.insert(line.sn).second) why = "the line is on another port already";
    if (!why.empty()) {
      out.invalid.push_back("entry " + std::to_string(index) + ": " + why);
      continue;
    }
    out.lines.push_back(std::move(line));
  }
  std::sort(out.lines.begin(), out.lines.end(),
            [](const SavedLine& a, const SavedLine& b) { return a.port < b.port; });
  return out;
}

RestoreCounts RestorePortTable(const std::string& path, std::string_view account, std::int64_t now) {
  auto& log = base::Logger();
  RestoreCounts counts;
  base::FileText read = base::ReadFileText(path, kStateFileLimit);
  if (read.missing) return counts;  // a first start
  SavedTable table;
  if (!read.failure.empty()) {
    table.bad = "cannot be read: " + read.failure;
  } else if (read.text.size() > kStateFileLimit) {
    table.bad = "is larger than " + std::to_string(kStateFileLimit) + " bytes";
  } else {
    table = ReadPortTable(read.text, account);
  }
  if (!table.bad.empty()) {
    // Kept for a look, out of the way of the next write.
    const std::string kept = path + ".bad-" + std::to_string(now);
    const bool moved = std::rename(path.c_str(), kept.c_str()) == 0;
    log.Info("State:", path, table.bad + "; starting with no lines,",
             moved ? "the file is now " + kept : "and it could not be renamed");
    return counts;
  }

  for (const std::string& why : table.invalid) {
    log.Info("State: a saved line is skipped,", why);
    ++counts.skipped;
  }
  for (const SavedLine& line : table.lines) {
    if (line.ExpiredAt(now)) {
      ++counts.expired;
      continue;
    }
    if (port::BindPortListener(line.port) == port::BindOutcome::kUnavailable) {
      log.Info("State: port", line.port, "is held by another program; line", line.ip, line.country,
               "is not restored");
      ++counts.skipped;
      continue;
    }
    port::StartPortProxy(line.port);
    StoreLine(line.port, line.ToSession());
    ++counts.restored;
  }
  log.Info("State: lines restored", counts.restored, "skipped", counts.skipped, "expired", counts.expired,
           "from", path);
  return counts;
}

// --- The writer ---------------------------------------------------------------

namespace {

struct Writer {
  std::mutex mu;
  std::condition_variable wake;     // a change, or the end of a batch
  std::condition_variable written;  // a write ended
  bool started = false;
  bool dirty = false;
  int batches = 0;
  std::uint64_t changes = 0;    // changes so far
  std::uint64_t onDisk = 0;     // changes the last good write holds
  std::string path;
  std::string account;
  std::string lastFailure;      // logged once until the writes succeed again
  std::atomic<std::uint64_t> writtenCount{0};
  std::atomic<std::uint64_t> failedCount{0};
};

Writer& TheWriter() {
  static base::Immortal<Writer> writer;
  return *writer;
}

void WriteLoop(Writer& w) {
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&w] { return w.dirty && w.batches == 0; });
    w.dirty = false;
    const std::uint64_t upTo = w.changes;
    lock.unlock();
    // A copy of the table under its lock (one allocation per line), then the
    // text and the disk with no lock held.
    const base::Error err =
        base::ReplaceFile(w.path, PortTableText(lines::SessionPortMap.Entries(), w.account, UnixNow()), kStateFileMode);
    lock.lock();
    if (!err) {
      w.writtenCount.fetch_add(1, std::memory_order_relaxed);
      w.onDisk = upTo;
      if (!w.lastFailure.empty()) base::Logger().Info("State: the port table is written again to", w.path);
      w.lastFailure.clear();
      w.written.notify_all();
      continue;
    }
    w.failedCount.fetch_add(1, std::memory_order_relaxed);
    if (err.Text() != w.lastFailure) {
      base::Logger().Info("State: cannot write the port table:", err.Text() + "; trying again each second");
      w.lastFailure = err.Text();
    }
    w.dirty = true;
    w.written.notify_all();
    w.wake.wait_for(lock, kRetryAfterFailure, [] { return false; });
  }
}

}  // namespace

void StartStateWriter(std::string path, std::string account) {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mu);
  if (w.started) return;
  w.started = true;
  w.path = std::move(path);
  w.account = std::move(account);
  std::thread([&w] { WriteLoop(w); }).detach();
}

void PortTableChanged() {
  Writer& w = TheWriter();
  {
    std::lock_guard lock(w.mu);
    w.dirty = true;
    ++w.changes;
  }
  w.wake.notify_one();
}

TableChangeBatch::TableChangeBatch() {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mu);
  ++w.batches;
}

TableChangeBatch::~TableChangeBatch() {
  Writer& w = TheWriter();
  {
    std::lock_guard lock(w.mu);
    --w.batches;
  }
  w.wake.notify_one();
}

bool FlushPortTable(std::chrono::milliseconds limit) {
  Writer& w = TheWriter();
  std::unique_lock lock(w.mu);
  if (!w.started) return w.changes == 0;
  const std::uint64_t wanted = w.changes;
  return w.written.wait_for(lock, limit, [&w, wanted] { return w.onDisk >= wanted; });
}

StateWriteCounts StateWrites() {
  Writer& w = TheWriter();
  return {w.writtenCount.load(std::memory_order_relaxed), w.failedCount.load(std::memory_order_relaxed)};
}

}  // namespace vireo::control
