"""GET /api/ports, GET /metrics and GET /ui end to end: what each port carried by
every protocol, the Prometheus text read by a real parser, released ports, the
browser guard on the three routes, and the page in headless Chromium."""

from __future__ import annotations

import fcntl
import json
import os
import socket
import subprocess
import tempfile
import time

import pytest

from fakes import Line
from helpers import _exact, answer_for, control_get, free_port_run, http_request, read_to_end, sessions_to
from test_clients import CLEAN_ENV, chromium

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"
SOCKS_OK = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])

# The three lines: exit IP, country, state, city, ISP, continent, and the node they are dialled through.
LINES = [
    ("203.0.113.21", "US", "Texas", "Dallas", "Big Cable", "North America", "127.0.0.13:80"),
    ("203.0.113.22", "DE", "Berlin State", "Berlin", "Kabel Eins", "Europe", "127.0.0.12:80"),
    ("203.0.113.23", "SG", "", "Singapore", "", "Asia", "127.0.0.11:80"),
]
KEYS = ["port", "ip", "country", "state", "city", "isp", "life", "node", "version", "connections_open",
        "connections_total", "bytes_up", "bytes_down", "refusals", "warm", "denied", "bound_at", "expires_at",
        "exit_ip", "health", "renew", "renewals"]


def listing(api: int) -> list[dict]:
    status, headers, body = http_request(api, "GET", "/api/ports")
    assert status == 200 and headers["content-type"] == "application/json", (status, headers)
    return json.loads(body)


def settled(api: int) -> dict[int, dict]:
    """The listing by port once no connection is open on any port."""
    deadline = time.monotonic() + 10
    while True:
        rows = listing(api)
        if all(r["connections_open"] == 0 for r in rows) or time.monotonic() > deadline:
            return {r["port"]: r for r in rows}
        time.sleep(0.05)


@pytest.fixture
def lines(start_vireo, service, nodes, origin, first_use_host):
    """Three two-hour lines on fresh ports, each port's first-use request through:
    (api port, [ports], Unix seconds before and after the bind)."""
    _, api = start_vireo()
    start = free_port_run(3)
    service.line_picker = lambda account, fields: [
        Line(ip=ip, sn=f"PT{n}", server=f"srv{n}", country=country, state=state, city=city, isp=isp,
             continent=continent)
        for n, (ip, country, state, city, isp, continent, _) in enumerate(LINES)]
    before = int(time.time())
    assert control_get(api, f"/api/get_ip?port={start}&num=3")[1] == answer_for([start, start + 1, start + 2])
    after = int(time.time())
    sessions_to(nodes, first_use_host, count=3)
    origin.hits.wait_for(lambda hs: len(hs) >= 3 and all(h.done for h in hs))
    origin.hits.clear()
    return api, [start, start + 1, start + 2], (before, after)


def post(target: str, body: bytes) -> bytes:
    return (b"POST %s HTTP/1.1\r\nHost: dest.test\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (target.encode(), len(body)) + body)


def carry(port: int, protocol: str, body: bytes) -> bytes:
    """One POST to dest.test through the port by `protocol`; returns what the
    destination's answer brought to the client (the proxy's own replies left out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        if protocol == "http":
            s.sendall(post("http://dest.test/http", body))
        elif protocol == "connect":
            s.sendall(b"CONNECT dest.test:80 HTTP/1.1\r\nHost: dest.test:80\r\n\r\n")
            assert _exact(s, len(ESTABLISHED)) == ESTABLISHED
            s.sendall(post("/connect", body))
        elif protocol == "connect-pipelined":  # the request rides behind the CONNECT head
            s.sendall(b"CONNECT dest.test:80 HTTP/1.1\r\nHost: dest.test:80\r\n\r\n" + post("/pipelined", body))
            assert _exact(s, len(ESTABLISHED)) == ESTABLISHED
        elif protocol == "socks5":
            name = b"dest.test"
            s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name + (80).to_bytes(2, "big"))
            assert _exact(s, 2 + len(SOCKS_OK)) == b"\x05\x00" + SOCKS_OK
            s.sendall(post("/socks5", body))
        else:
            raise ValueError(protocol)
        return read_to_end(s)


def test_each_port_counts_what_it_carried_by_every_protocol(lines, origin):
    api, (a, b, idle), (bound_from, bound_to) = lines
    baseline = settled(api)
    assert sorted(baseline) == [a, b, idle]
    origin.body = os.urandom(300_000)

    moved = {}
    for port, protocols in ((a, ["http", "connect", "socks5"]), (b, ["connect-pipelined", "socks5", "http"])):
        down = 0
        for n, protocol in enumerate(protocols):
            got = carry(port, protocol, os.urandom(50_000 + 1000 * n))
            assert got.endswith(origin.body), protocol
            down += len(got)
        hits = origin.hits.wait_for(lambda hs: len(hs) == len(protocols) and all(h.done for h in hs))
        moved[port] = (sum(len(h.received) for h in hits), down)
        origin.hits.clear()
    # One refusal on a: the first bytes are no protocol at all.
    with socket.create_connection(("127.0.0.1", a), timeout=15) as s:
        s.sendall(b"HELLO\r\n\r\n")
        assert b"Unsupported protocol" in read_to_end(s)

    now = settled(api)
    assert sorted(now) == [a, b, idle]
    counted = ["bytes_up", "bytes_down", "connections_total", "refusals"]
    delta = {port: {k: now[port][k] - baseline[port][k] for k in counted} for port in now}
    assert delta[a] == {"bytes_up": moved[a][0], "bytes_down": moved[a][1], "connections_total": 4, "refusals": 1}
    assert delta[b] == {"bytes_up": moved[b][0], "bytes_down": moved[b][1], "connections_total": 3, "refusals": 0}
    assert delta[idle] == dict.fromkeys(counted, 0)
    assert moved[a][0] > 150_000 and moved[a][1] > 900_000  # the figures are the bodies, not only heads

    for port, (ip, country, state, city, isp, _, node) in zip((a, b, idle), LINES):
        row = now[port]
        assert list(row) == KEYS
        assert (row["ip"], row["country"], row["state"], row["city"], row["isp"]) == (ip, country, state, city, isp)
        assert (row["life"], row["node"], row["version"], row["connections_open"]) == ("2h", node, 6, 0)
        assert bound_from <= row["bound_at"] <= bound_to
        assert row["expires_at"] == row["bound_at"] + 7200 and row["exit_ip"] is None
        assert row["health"]["state"] == "ok" and (row["renew"], row["renewals"]) == (False, 0)

    # /metrics tells the same counts, as a real parser reads them.
    parser = pytest.importorskip("prometheus_client.parser",
                                 reason="python3-prometheus-client is not installed (scripts/setup installs it)")
    status, headers, body = http_request(api, "GET", "/metrics")
    assert status == 200 and headers["content-type"] == "text/plain; version=0.0.4"
    families = {f.name: f for f in parser.text_string_to_metric_families(body.decode())}
    assert {name: f.type for name, f in families.items()} == {
        "vireoproxy_port_bytes": "counter", "vireoproxy_port_connections": "counter",
        "vireoproxy_port_connections_open": "gauge", "vireoproxy_port_refusals": "counter",
        "vireoproxy_port_clients_denied": "counter",
        "vireoproxy_port_warm_connections": "counter", "vireoproxy_port_warm_connections_ready": "gauge",
        "vireoproxy_port_dial_faults": "counter", "vireoproxy_port_renewals": "counter",
        "vireoproxy_port_line_up": "gauge", "vireoproxy_port_grant_seconds": "histogram",
        "vireoproxy_service_calls": "counter", "vireoproxy_state_writes": "counter",
        "vireoproxy_start_time_seconds": "gauge"}
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families.values() for s in f.samples}
    for port in (a, b, idle):
        p = ("port", str(port))
        assert samples[("vireoproxy_port_bytes_total", (("direction", "up"), p))] == now[port]["bytes_up"]
        assert samples[("vireoproxy_port_bytes_total", (("direction", "down"), p))] == now[port]["bytes_down"]
        assert samples[("vireoproxy_port_connections_total", (p,))] == now[port]["connections_total"]
        assert samples[("vireoproxy_port_connections_open", (p,))] == 0
        assert samples[("vireoproxy_port_refusals_total", (p,))] == now[port]["refusals"]
        # Taken only with a client's connection: steady once the traffic is over.
        assert samples[("vireoproxy_port_warm_connections_total", (("outcome", "taken"), p))] == \
            now[port]["warm"]["taken"]
        assert samples[("vireoproxy_port_line_up", (p,))] == 1
        assert samples[("vireoproxy_port_dial_faults_total", (("kind", "line"), p))] == 0
    calls = {dict(labels)["call"] + "/" + dict(labels)["result"]: value
             for (name, labels), value in samples.items() if name == "vireoproxy_service_calls_total"}
    assert calls == {"sign_in/ok": 1, "sign_in/error": 0, "balance/ok": 1, "balance/error": 0,
                     "line_list/ok": 1, "line_list/error": 0, "static/ok": 0, "static/error": 0}
    # The one bind call is one write of the state file.
    assert samples[("vireoproxy_state_writes_total", (("result", "ok"),))] == 1
    assert samples[("vireoproxy_state_writes_total", (("result", "error"),))] == 0
    started = samples[("vireoproxy_start_time_seconds", ())]
    assert bound_from - 60 <= started <= bound_to


def test_a_released_port_leaves_the_listing_but_keeps_its_counts(lines):
    api, (a, b, idle), _ = lines
    assert control_get(api, f"/api/port_free?port={b}") == (200, b"Success")
    assert [r["port"] for r in listing(api)] == [a, idle]
    status, _, metrics = http_request(api, "GET", "/metrics")
    assert f'vireoproxy_port_connections_total{{port="{b}"}} 1\n'.encode() in metrics  # its first-use request
    assert control_get(api, "/api/port_free") == (200, b"Success")
    assert listing(api) == []


GUARD = [  # (request header fields, answer)
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null", "Sec-Fetch-Site": "same-origin"}, 403),
    ({"Sec-Fetch-Site": "cross-site"}, 403),
    ({"Sec-Fetch-Site": "same-site"}, 403),
    ({"Host": "evil.example"}, 403),
    ({"Host": "127.0.0.1.evil.example:8008"}, 403),
    ({"Sec-Fetch-Site": "same-origin"}, 200),
    ({"Sec-Fetch-Site": "none", "Host": "localhost"}, 200),
]


def test_the_browser_guard_covers_the_new_routes(start_vireo):
    _, api = start_vireo()
    for path in ("/api/ports", "/metrics", "/ui"):
        for headers, status in GUARD:
            got, _, body = http_request(api, "GET", path, headers=headers)
            assert got == status, (path, headers)
            if status == 403:
                assert body == b"Forbidden", (path, headers)


def test_the_page_is_self_contained_under_a_strict_policy(start_vireo):
    _, api = start_vireo()
    status, headers, body = http_request(api, "GET", "/ui")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    policy = dict(d.strip().split(" ", 1) for d in headers["content-security-policy"].split(";"))
    assert policy["default-src"] == "'none'" and policy["connect-src"] == "'self'"
    assert policy["frame-ancestors"] == policy["base-uri"] == policy["form-action"] == "'none'"
    assert policy["script-src"].startswith("'sha256-") and policy["style-src"].startswith("'sha256-")
    assert b"<script src" not in body and b"https:" not in body


# -- the page in a browser ---------------------------------------------------------------------

class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe: commands
    go in on the browser's descriptor 3 and answers come out on 4, each message
    JSON ended by a NUL byte."""

    def __init__(self):
        self._profile = tempfile.TemporaryDirectory(prefix="vireo-ui-")
        to_browser, self._commands = os.pipe()
        self._answers, from_browser = os.pipe()
        # Above the descriptors they are to become, so that no redirection below closes the other.
        to_browser, from_browser = (self._above_ten(fd) for fd in (to_browser, from_browser))
        args = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self._profile.name}", "--remote-debugging-pipe", "about:blank"]
        # The shell puts the pipe ends on the descriptors the browser reads and writes (bash: dash
        # takes no descriptor above 9).
        self._proc = subprocess.Popen(
            ["/bin/bash", "-c", f'exec "$@" 3<&{to_browser} 4>&{from_browser} {to_browser}<&- {from_browser}>&-',
             "bash", *args],
            pass_fds=(to_browser, from_browser), env=CLEAN_ENV,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next = 0
        self._session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    @staticmethod
    def _above_ten(fd: int) -> int:
        moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
        os.close(fd)
        return moved

    def call(self, method: str, **params) -> dict:
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if self._session:
            message["sessionId"] = self._session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 30
        while True:
            while b"\0" not in self._buffer:
                assert time.monotonic() < deadline, f"no answer to {method}"
                chunk = os.read(self._answers, 65536)
                assert chunk, "the browser ended: " + self._proc.stderr.read().decode(errors="replace")[-2000:]
                self._buffer += chunk
            raw, _, self._buffer = self._buffer.partition(b"\0")
            answer = json.loads(raw)
            if answer.get("id") == self._next:
                assert "error" not in answer, answer
                return answer["result"]

    def evaluate(self, expression: str):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def wait_for(self, expression: str, timeout: float = 15):
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            assert time.monotonic() < deadline, f"never true: {expression}"
            time.sleep(0.1)

    def click(self, selector: str) -> None:
        """A real mouse click in the middle of the element."""
        box = self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                            "e.scrollIntoView({block: 'center', inline: 'center'}); "
                            "const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def close(self) -> None:
        os.close(self._commands)
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        os.close(self._answers)
        self._profile.cleanup()


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


# Each row's cells as text, once the page shows `count` rows.
ROWS = "Array.from(document.querySelectorAll('#rows tr')).map(tr => Array.from(tr.cells).map(td => td.textContent))"


def test_chromium_shows_every_bound_port(lines, browser):
    api, ports, _ = lines
    browser.call("Page.navigate", url=f"http://127.0.0.1:{api}/ui")
    rows = browser.wait_for(f"(() => {{ const r = {ROWS}; return r.length === 3 && r; }})()")
    for row, port, (ip, country, state, city, *_rest) in zip(rows, ports, LINES):
        assert row[:3] == [str(port), ip, ", ".join(x for x in (city, state, country) if x)]
        assert row[3] in ("2h, 1h 59m left", "2h, 2h 0m left") and row[4] == "ok"
        assert row[5].startswith("0 / ") and row[6].endswith("B") and row[7].endswith("B")
    # The script ran under the policy, its requests passed the guard, and each row has its sparkline.
    assert browser.evaluate("document.querySelectorAll('#rows svg polyline').length") == 3
    assert browser.evaluate("document.getElementById('status').textContent").startswith("Updated")


def test_chromium_releases_a_port_with_its_button(lines, browser):
    api, (a, b, idle), _ = lines
    browser.call("Page.navigate", url=f"http://127.0.0.1:{api}/ui")
    browser.wait_for(f"document.querySelectorAll('#rows tr').length === 3")
    browser.click(f'button.release[data-port="{b}"]')
    deadline = time.monotonic() + 10
    while [r["port"] for r in listing(api)] != [a, idle]:
        assert time.monotonic() < deadline, listing(api)
        time.sleep(0.05)
    shown = browser.wait_for(f"(() => {{ const r = {ROWS}; return r.length === 2 && r.map(c => c[0]); }})()")
    assert shown == [str(a), str(idle)]
