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

// "1h 12m left", "3m left", "expired"; the life alone for a line without an end.
function timeLeft(p, nowSeconds) {
  if (p.expires_at === null || p.expires_at === undefined) return p.life;
  const left = p.expires_at - nowSeconds;
  if (left <= 0) return p.life + ", expired";
  const hours = Math.floor(left / 3600), minutes = Math.floor((left % 3600) / 60);
  return p.life + ", " + (hours > 0 ? hours + "h " + minutes + "m" : Math.max(1, minutes) + "m") + " left";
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
    health: cell(tr, "health"),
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
  const nowSeconds = Date.now() / 1000;
  const live = new Set();
  let before = null;
  for (const p of list) {
    live.add(p.port);
    const row = rowFor(p.port);
    row.port.textContent = p.port;
    // The exit IP the line's first request saw, once known; the service's own
    // word for it until then, or beside it when they differ.
    row.ip.textContent = p.exit_ip || p.ip;
    row.ip.title = p.exit_ip && p.exit_ip !== p.ip ? "granted as " + p.ip : "";
    row.place.textContent = place(p);
    row.place.title = p.isp ? "ISP: " + p.isp : "";
    row.life.textContent = timeLeft(p, nowSeconds);
    const health = p.health || { state: "unknown", last_fault: "" };
    row.health.textContent = health.state;
    row.health.className = "health " + health.state;
    row.health.title = health.last_fault ? "last fault: " + health.last_fault : "";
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
