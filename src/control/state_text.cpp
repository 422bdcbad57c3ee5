// The state file's text: the table written as JSON, and read back with the
// checks each saved line must pass.
#include "control/state_file.hpp"

#include "base/number.hpp"
#include "control/binding.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <set>

namespace vireo::control {
namespace {

namespace json = boost::json;

// --- Reading one saved line -------------------------------------------------

// Reads the fields of one saved line; the reason it cannot be used, or empty.
class LineReader {
 public:
  // Keeps a reference, so the object must outlive the reader.
  explicit LineReader(const json::object& o) : o_(o) {}

  // An absent optional key leaves `out` as it was and gives no reason, but one that is present
  // with another type is refused like a required one.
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
    // The parser stores 7200.0 or 7.2e3 as a double, and an integer above the int64 range as
    // unsigned; both are refused here instead of being converted.
    if (!v->is_int64()) return Wrong(key, "a whole number");
    out = v->get_int64();
    return {};
  }

  std::string Flag(std::string_view key, bool& out) {
    const json::value* v = o_.if_contains(key);
    if (v == nullptr) return Missing(key);
    // Just the JSON literals pass; 1 or "true" in quotes does not.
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
  if (const json::value* renew = entry.get_object().if_contains("renew")) {
    if (!renew->is_object()) return "\"renew\" is not an object";
    LineReader plan(renew->get_object());
    lines::RenewPlan p;
    const std::string planReasons[] = {
        plan.Text("country", p.country, false), plan.Text("state", p.state, false),
        plan.Text("city", p.city, false),       plan.Text("zip", p.zip, false),
        plan.Text("isp", p.isp, false),         plan.Number("ip_time", p.ipTime),
    };
    for (const std::string& why : planReasons) {
      if (!why.empty()) return "\"renew\": " + why;
    }
    if (p.ipTime != 1 && p.ipTime != 2) return "\"renew\": \"ip_time\" is neither 1 nor 2";
    if (!line.isStatic) line.renew = std::move(p);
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
  // The end is inclusive: a line bound at 1000 with a life of 7200 is alive at 8199 and expired at
  // 8200. A clock set back before boundAt gives a negative age, and the line counts as alive.
  return now - boundAt >= base::ParseNumber(ipTime);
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
    if (s.Renew) {
      json::object plan;
      plan["country"] = s.Renew->country;
      plan["state"] = s.Renew->state;
      plan["city"] = s.Renew->city;
      plan["zip"] = s.Renew->zip;
      plan["isp"] = s.Renew->isp;
      plan["ip_time"] = s.Renew->ipTime;
      o["renew"] = std::move(plan);
    }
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

SavedTable ReadPortTable(std::string_view text, std::string_view account, std::int64_t now) {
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
    line.boundAt = std::min(line.boundAt, now);
    out.lines.push_back(std::move(line));
  }
  std::sort(out.lines.begin(), out.lines.end(),
            [](const SavedLine& a, const SavedLine& b) { return a.port < b.port; });
  return out;
}

}  // namespace vireo::control
