/*
 * Turns live sessions and counters into what the monitoring routes serve: a JSON list of ports, a
 * metrics text and an HTML page. PortRows joins each session with the traffic counts of its port,
 * and PortsJson writes the rows under the keys the page's script reads. GatherMetrics collects the
 * counters and MetricsText formats them through Exposition, so collecting and formatting stay
 * apart. UiPage embeds the style and script constants in one page, and UiContentSecurityPolicy
 * hashes those same constants, so the policy goes on admitting them after an edit.
 */
#include "Proxy/Monitor.hpp"

#include "Proxy/Api.hpp"
#include "Proxy/Forward.hpp"
#include "lib/cipher.hpp"
#include "lib/number.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace vireo::Proxy {
namespace {

// Seconds in a day, compared with a session's parsed IpTime to tell a one-day line from the
// others.
constexpr std::int64_t kOneDayLine = 86400;

}  // namespace

// Flattens a session and a reading of its traffic into one row. Port and counts are taken as
// passed, so the caller must hand in counts that belong to the same port.
PortRow RowOf(std::int64_t port, const Session& session, const TrafficCounts& traffic) {
  PortRow row;
  row.port = port;
  row.ip = session.Ip;
  row.country = session.Country;
  row.state = session.State;
  row.city = session.City;
  row.isp = session.Isp;
  // Static is asked first, so IpTime has no say for a static line.
  if (session.Static) {
    row.life = "static";
  } else {
    // Only an IpTime that parses to exactly 86400 reads "1d"; every other value, such as 7200,
    // reads "2h".
    row.life = lib::ParseNumber(session.IpTime) == kOneDayLine ? "1d" : "2h";
  }
  row.node = session.ForwardIp + ":" + std::to_string(session.ForwardPort);
  row.version = UpstreamVersion(session);
  row.traffic = traffic;
  row.boundAt = session.BoundAt;
  return row;
}

std::vector<PortRow> PortRows() {
  // The entries are held in a local container, so sorting them leaves the session map alone.
  auto entries = SessionPortMap.Entries();
  // The page's script lays out its table in the order of the JSON list, so this sort is what keeps
  // the table ordered by port.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PortRow> rows;
  rows.reserve(entries.size());
  // Counts are read port by port while connections go on, so the rows of one list do not show a
  // single instant.
  for (const auto& [port, session] : entries) rows.push_back(RowOf(port, session, Read(PortTraffic(port))));
  return rows;
}

// The page's script reads these keys by name, all but node, version, refusals and bound_at, so
// renaming one here means changing kUiScript too. No rows give an empty array, on which the page
// shows its "No port carries a line" note.
std::string PortsJson(const std::vector<PortRow>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const PortRow& row : rows) {
    boost::json::object o;
    o["port"] = row.port;
    o["ip"] = row.ip;
    o["country"] = row.country;
    o["state"] = row.state;
    o["city"] = row.city;
    o["isp"] = row.isp;
    o["life"] = row.life;
    o["node"] = row.node;
    o["version"] = row.version;
    o["connections_open"] = row.traffic.connectionsOpen;
    o["connections_total"] = row.traffic.connectionsTotal;
    o["bytes_up"] = row.traffic.bytesUp;
    o["bytes_down"] = row.traffic.bytesDown;
    o["refusals"] = row.traffic.refusals;
    o["bound_at"] = row.boundAt;
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

MetricsInput GatherMetrics() {
  MetricsInput in;
  // The ports come from the traffic counters and not from SessionPortMap, so this list need not
  // match the one PortRows builds.
  in.ports = AllPortTraffic();
  // Each call in kServiceCalls gets an entry whatever its count, so the set of series does not
  // depend on which calls have been made.
  for (const ServiceCall call : kServiceCalls) in.calls.emplace_back(call, ServiceCallCount(call));
  in.startTime = StartTime();
  return in;
}

namespace {

// Label values here are port numbers and fixed words, none of which needs the
// format's escapes (backslash, double quote, line feed).
class Exposition {
 public:
  // Must be called before the samples of the same name. The help text is written as it stands, so
  // it must hold no line feed, which would end the comment line early, and no backslash, which
  // starts an escape there.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // labels: "name=\"value\",..." without the braces, or empty.
  template <class Number>
  void Sample(std::string_view name, std::string_view labels, Number value) {
    // A labelled sample reads like vireoproxy_port_refusals_total{port="8100"} 3; with empty
    // labels the braces are left out altogether.
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }

  // Moves the text out, so this has to be the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Port 8100 gives port="8100" without braces, so a caller can append further labels after a comma.
std::string PortLabel(std::int64_t port) { return "port=\"" + std::to_string(port) + "\""; }

}  // namespace

// Reads its counts from the input alone. The format wants all samples of a family together under
// its header, which is why each port family walks in.ports again instead of one loop writing
// everything about a port.
std::string MetricsText(const MetricsInput& in) {
  Exposition x;
  constexpr std::string_view kBytes = "vireoproxy_port_bytes_total";
  x.Family(kBytes, "counter",
           "Bytes carried through a local port since the process started (up: client to destination, "
           "down: destination to client).");
  for (const auto& [port, t] : in.ports) {
    // Both directions share one family and differ in a label, so a query can sum them or pick one.
    // Each port therefore yields two samples here.
    x.Sample(kBytes, PortLabel(port) + ",direction=\"up\"", t.bytesUp);
    x.Sample(kBytes, PortLabel(port) + ",direction=\"down\"", t.bytesDown);
  }
  constexpr std::string_view kConnections = "vireoproxy_port_connections_total";
  x.Family(kConnections, "counter", "Client connections accepted on a local port since the process started.");
  for (const auto& [port, t] : in.ports) x.Sample(kConnections, PortLabel(port), t.connectionsTotal);
  constexpr std::string_view kOpen = "vireoproxy_port_connections_open";
  x.Family(kOpen, "gauge", "Client connections of a local port open now.");
  for (const auto& [port, t] : in.ports) x.Sample(kOpen, PortLabel(port), t.connectionsOpen);
  constexpr std::string_view kRefusals = "vireoproxy_port_refusals_total";
  x.Family(kRefusals, "counter", "Error replies sent to clients of a local port since the process started.");
  for (const auto& [port, t] : in.ports) x.Sample(kRefusals, PortLabel(port), t.refusals);

  constexpr std::string_view kCalls = "vireoproxy_service_calls_total";
  x.Family(kCalls, "counter",
           "Calls to the service; ok: an answer arrived and was read, error: the request failed or the answer "
           "was empty or unreadable.");
  for (const auto& [call, counts] : in.calls) {
    // Left open after result= on purpose: the two samples below add the quoted value, giving for
    // instance result="ok".
    const std::string label = "call=\"" + std::string(ServiceCallName(call)) + "\",result=";
    x.Sample(kCalls, label + "\"ok\"", counts.answered);
    x.Sample(kCalls, label + "\"error\"", counts.failed);
  }

  constexpr std::string_view kStart = "vireoproxy_start_time_seconds";
  x.Family(kStart, "gauge", "Unix time at which the process started, in seconds.");
  x.Sample(kStart, "", in.startTime);
  return x.Take();
}

// ---------------------------------------------------------------------------
// The ports page
// ---------------------------------------------------------------------------

namespace {

// Placed as it stands inside the page's style element and hashed whole, line feeds at both ends
// included, so it must not contain a closing style tag. The spark and num classes are set by the
// script.
constexpr std::string_view kUiStyle = R"css(
:root { color-scheme: light dark; font: 14px/1.4 system-ui, sans-serif; }
body { margin: 1.5rem; }
h1 { font-size: 1.25rem; margin: 0 0 .25rem; }
#status { margin: 0 0 1rem; opacity: .7; }
table { border-collapse: collapse; }
th, td { padding: .3rem .7rem; border-bottom: 1px solid #8885; text-align: left; white-space: nowrap; }
th { font-weight: 600; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
.spark polyline { fill: none; stroke: #2b8a5e; stroke-width: 1.5; }
.spark line { stroke: #8886; stroke-width: 1; }
button { font: inherit; }
)css";

// Polls /api/ports every 2 seconds, skipping a poll while the one before still runs. Throughput is
// the growth in bytes over the time since the last poll: 1000 and then 5000 bytes, 2 seconds
// apart, give 2000 bytes a second. A port seen for the first time has no rate yet, and a count
// that fell gives 0. A sparkline keeps 30 rates and fills from the right, so a single rate sits at
// x = 120. Rows are reused by port; a port gone from the list loses its row and its history.
constexpr std::string_view kUiScript = R"js(
"use strict";
const POLL_MS = 2000;
const KEEP = 30;  // throughput samples per sparkline: one a poll, a minute in all
const SVG = "http://www.w3.org/2000/svg";
const tbody = document.getElementById("rows");
const statusLine = document.getElementById("status");
const empty = document.getElementById("empty");
const rows = new Map();     // port -> its row's cells
const history = new Map();  // port -> { bytes, at, rates }

function human(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(Math.round(n)) : n.toFixed(n < 10 ? 2 : n < 100 ? 1 : 0)) + " " + units[i];
}

function place(p) {
  return [p.city, p.state, p.country].filter(function (part) { return part; }).join(", ");
}

function sparkline(rates) {
  const w = 120, h = 24;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "spark");
  svg.setAttribute("width", w);
  svg.setAttribute("height", h);
  svg.setAttribute("viewBox", "0 0 " + w + " " + h);
  const base = document.createElementNS(SVG, "line");
  base.setAttribute("x1", 0);
  base.setAttribute("x2", w);
  base.setAttribute("y1", h - 0.5);
  base.setAttribute("y2", h - 0.5);
  svg.appendChild(base);
  const peak = Math.max(1, ...rates);
  const step = w / (KEEP - 1);
  const line = document.createElementNS(SVG, "polyline");
  line.setAttribute("points", rates.map(function (r, i) {
    const x = (i + KEEP - rates.length) * step;
    const y = h - 1 - (r / peak) * (h - 2);
    return x.toFixed(1) + "," + y.toFixed(1);
  }).join(" "));
  svg.appendChild(line);
  const title = document.createElementNS(SVG, "title");
  const last = rates.length ? rates[rates.length - 1] : 0;
  title.textContent = "now " + human(last) + "/s, peak " + human(peak) + "/s";
  svg.appendChild(title);
  return svg;
}

function cell(tr, className) {
  const td = document.createElement("td");
  td.className = className;
  tr.appendChild(td);
  return td;
}

function rowFor(port) {
  let row = rows.get(port);
  if (row) return row;
  const tr = document.createElement("tr");
  tr.dataset.port = port;
  row = {
    tr: tr, port: cell(tr, "port num"), ip: cell(tr, "ip"), place: cell(tr, "place"), life: cell(tr, "life"),
    conns: cell(tr, "conns num"), up: cell(tr, "up num"), down: cell(tr, "down num"), spark: cell(tr, "rate"),
  };
  const button = document.createElement("button");
  button.type = "button";
  button.className = "release";
  button.dataset.port = port;
  button.textContent = "Release";
  button.addEventListener("click", function () { release(port, button); });
  cell(tr, "action").appendChild(button);
  rows.set(port, row);
  return row;
}

// The throughput of a port, in bytes a second, from its counts now and at
// the poll before.
function sample(p, now) {
  const bytes = p.bytes_up + p.bytes_down;
  let h = history.get(p.port);
  if (!h) {
    h = { bytes: bytes, at: now, rates: [] };
    history.set(p.port, h);
    return h.rates;
  }
  const seconds = (now - h.at) / 1000;
  h.rates.push(seconds > 0 ? Math.max(0, bytes - h.bytes) / seconds : 0);
  if (h.rates.length > KEEP) h.rates.shift();
  h.bytes = bytes;
  h.at = now;
  return h.rates;
}

function render(list) {
  const now = performance.now();
  const live = new Set();
  let before = null;
  for (const p of list) {
    live.add(p.port);
    const row = rowFor(p.port);
    row.port.textContent = p.port;
    row.ip.textContent = p.ip;
    row.place.textContent = place(p);
    row.place.title = p.isp ? "ISP: " + p.isp : "";
    row.life.textContent = p.life;
    row.conns.textContent = p.connections_open + " / " + p.connections_total;
    row.up.textContent = human(p.bytes_up);
    row.down.textContent = human(p.bytes_down);
    row.spark.replaceChildren(sparkline(sample(p, now)));
    const at = before ? before.nextSibling : tbody.firstChild;
    if (at !== row.tr) tbody.insertBefore(row.tr, at);
    before = row.tr;
  }
  for (const [port, row] of rows) {
    if (live.has(port)) continue;
    row.tr.remove();
    rows.delete(port);
    history.delete(port);
  }
  empty.hidden = list.length > 0;
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const res = await fetch("/api/ports", { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    render(await res.json());
    statusLine.textContent = "Updated " + new Date().toLocaleTimeString();
  } catch (e) {
    statusLine.textContent = "Cannot read /api/ports: " + e.message;
  } finally {
    polling = false;
  }
}

// A GET from this page's own origin: the control API lets it through, as it
// does every request that carries no Origin and a same-origin Sec-Fetch-Site.
async function release(port, button) {
  button.disabled = true;
  try {
    const res = await fetch("/api/port_free?port=" + encodeURIComponent(port), { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
  } catch (e) {
    statusLine.textContent = "Releasing port " + port + " failed: " + e.message;
    button.disabled = false;
    return;
  }
  await poll();
}

poll();
setInterval(poll, POLL_MS);
)js";

// 'sha256-...' of `text`, as a Content-Security-Policy source.
std::string HashSource(std::string_view text) {
  // Room for the largest digest the library makes. EVP_Digest sets length to the bytes really
  // written, 32 for SHA-256, and only those are encoded below.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // The single quotes are part of the policy's syntax; without them a browser would not take this
  // as a hash.
  return "'sha256-" + lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";
}

}  // namespace

const std::string& UiPage() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later calls cost nothing.
  static const std::string page = [] {
    std::string p =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>vireoproxy ports</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>";
    p += kUiStyle;
    // The ids status, rows and empty are the ones the script looks up. The headed columns follow
    // the order in which rowFor makes its cells, and the last, unnamed one holds the Release
    // button.
    p += "</style>\n</head>\n<body>\n<h1>Ports</h1>\n<p id=\"status\">Loading&hellip;</p>\n"
         "<table>\n<thead><tr><th class=\"num\">Port</th><th>Exit IP</th><th>Place</th><th>Life</th>"
         "<th class=\"num\">Connections open / total</th><th class=\"num\">Up</th><th class=\"num\">Down</th>"
         "<th>Throughput</th><th></th></tr></thead>\n<tbody id=\"rows\"></tbody>\n</table>\n"
         "<p id=\"empty\" hidden>No port carries a line.</p>\n<script>";
    // The script comes after the elements it uses because it looks them up by id as soon as it
    // runs.
    p += kUiScript;
    p += "</script>\n</body>\n</html>\n";
    return p;
  }();
  return page;
}

const std::string& UiContentSecurityPolicy() {
  // Everything not listed is refused by default-src 'none'. The hashes admit just the two inline
  // blocks, 'self' under connect-src lets the script fetch /api/ports and /api/port_free, and
  // data: covers the page's empty icon. Anything new on the page, such as a style attribute or an
  // outside image, needs its own source here. If HashSource throws, the static stays unset and the
  // next call tries again.
  static const std::string policy = "default-src 'none'; script-src " + HashSource(kUiScript) +
                                    "; style-src " + HashSource(kUiStyle) +
                                    "; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                                    "base-uri 'none'; form-action 'none'";
  return policy;
}

}  // namespace vireo::Proxy
