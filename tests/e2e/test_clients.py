"""Real clients through granted ports: curl in each of its proxy modes, headless
Chromium as an HTTP and as a SOCKS5 client, Python's urllib3, and a real SOCKS5
server (microsocks) as the upstream node of a static line."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from conftest import PASSWORD, USER_NAME
from fakes import KeepAliveOrigin, Line, StaticLine, md5_hex
from helpers import CLEAN_ENV, answer_for, control_get, curl, error_reply, free_port_run, sessions_to, upstream_user


@pytest.fixture
def ports(start_vireo, service, nodes, origin, first_use_host):
    """Two two-hour lines on fresh ports, their first-use requests through and
    the fakes' records emptied."""
    _, api = start_vireo()
    start = free_port_run(2)
    service.line_picker = lambda account, fields: [
        Line(ip=f"203.0.113.{n}", sn=f"CL{n}", server=f"srv{n}") for n in range(2)]
    assert control_get(api, f"/api/get_ip?port={start}&num=2")[1] == answer_for([start, start + 1])
    sessions_to(nodes, first_use_host, count=2)
    origin.hits.wait_for(lambda hs: len(hs) >= 2 and all(h.done for h in hs))
    for node in nodes.values():
        node.sessions.clear()
    origin.hits.clear()
    return start, start + 1


def only_hit(origin):
    (hit,) = origin.hits.wait_for(lambda hs: hs and hs[0].done)
    return hit


# -- curl ---------------------------------------------------------------------------

def test_curl_as_http_proxy(ports, origin, nodes):
    run = curl("-x", f"http://127.0.0.1:{ports[0]}", "--proxy-user", "someone:secret",
               "http://dest.test:8080/page?x=1")
    assert run.returncode == 0, run.stderr
    assert run.stdout == origin.body
    head = only_hit(origin).head
    assert head.startswith(b"GET /page?x=1 HTTP/1.1\r\nHost: dest.test:8080\r\n"), head
    assert b"proxy-authorization" not in head.lower()
    ((_, s),) = sessions_to(nodes, "dest.test")
    assert s.destination == "dest.test:8080"


@pytest.mark.parametrize("args,code,message", [
    (["--socks5-hostname", "{proxy}", "http://dest.test/"], 97, "Can't complete SOCKS5 connection"),
    (["--proxytunnel", "-x", "http://{proxy}", "http://dest.test/"], 56, "CONNECT tunnel failed, response 403"),
    (["-x", "http://{proxy}", "https://dest.test/"], 56, "CONNECT tunnel failed, response 403"),
], ids=["socks5", "proxytunnel", "https"])
def test_curl_reports_a_refusing_node_as_a_proxy_failure(ports, nodes, args, code, message):
    # Not a TLS or read error inside a tunnel that was never there.
    for node in nodes.values():
        node.reply_code = 5
    run = curl(*[a.replace("{proxy}", f"127.0.0.1:{ports[0]}") for a in args])
    assert run.returncode == code, run.stderr
    assert message.encode() in run.stderr, run.stderr


def test_curl_through_a_tunnel(ports, origin, nodes):
    run = curl("--proxytunnel", "-x", f"http://127.0.0.1:{ports[1]}", "http://tunnel.test/t")
    assert run.returncode == 0, run.stderr
    assert run.stdout == origin.body
    assert only_hit(origin).head.startswith(b"GET /t HTTP/1.1\r\nHost: tunnel.test\r\n")
    ((_, s),) = sessions_to(nodes, "tunnel.test")
    assert s.destination == "tunnel.test:80"


@pytest.mark.parametrize("mode,url,destination", [
    ("--socks5", "http://192.0.2.44:8080/s5", "192.0.2.44:8080"),
    ("--socks5-hostname", "http://named.test/s5h", "named.test:80"),
    ("--socks5", "http://[2001:db8::5]:8080/s5v6", "[2001:db8::5]:8080"),
])
def test_curl_as_socks5_client(ports, origin, nodes, mode, url, destination):
    run = curl(mode, f"127.0.0.1:{ports[0]}", url)
    assert run.returncode == 0, run.stderr
    assert run.stdout == origin.body
    assert only_hit(origin).head.startswith(b"GET /s5")
    ((_, s),) = sessions_to(nodes, destination.rsplit(":", 1)[0].strip("[]"))
    assert s.destination == destination


def test_curl_post_body_arrives_intact(ports, origin, tmp_path):
    body = os.urandom(1_500_000)
    (tmp_path / "body").write_bytes(body)
    run = curl("-x", f"http://127.0.0.1:{ports[0]}", "-H", "Expect:", "--data-binary", f"@{tmp_path / 'body'}",
               "http://post.test/upload")
    assert run.returncode == 0, run.stderr
    hit = only_hit(origin)
    assert hit.head.startswith(b"POST /upload HTTP/1.1\r\n")
    assert hit.received[len(hit.head):] == body


@pytest.mark.parametrize("mode", ["-x", "--socks5-hostname", "--proxytunnel"])
def test_curl_multi_megabyte_download(ports, origin, tmp_path, mode):
    origin.body = os.urandom(6 * 1024 * 1024)
    out = tmp_path / "download"
    proxy = ["--proxytunnel", "-x", f"http://127.0.0.1:{ports[1]}"] if mode == "--proxytunnel" else \
        [mode, f"{'http://' if mode == '-x' else ''}127.0.0.1:{ports[1]}"]
    run = curl(*proxy, "-o", str(out), "http://big.test/file")
    assert run.returncode == 0, run.stderr
    assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256(origin.body).digest()


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    pytest.skip("chromium is not installed (scripts/setup installs it)")


def dump_dom(proxy: str, url: str) -> subprocess.CompletedProcess:
    """Headless Chromium with a fresh profile loads url through proxy and prints the page's DOM."""
    browser = chromium()
    with tempfile.TemporaryDirectory(prefix="vireo-chromium-") as profile:
        return subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"--proxy-server={proxy}", "--dump-dom", url],
            capture_output=True, env=CLEAN_ENV, timeout=90)


# -- one proxy connection, many destinations ------------------------------------------------

@pytest.fixture
def two_origins(nodes):
    """Two keep-alive destinations, one.test and two.test, behind every node."""
    with KeepAliveOrigin("one") as one, KeepAliveOrigin("two") as two:
        for node in nodes.values():
            node.routes = {"one.test": one.address, "two.test": two.address}
        yield one, two


def assert_only_its_own(origin, host: str, targets: list[str]) -> None:
    """origin got exactly these requests, in origin form, for its own host, and
    never the proxy's credentials."""
    requests = origin.requests.wait_for(lambda rs: len(rs) >= len(targets))
    assert [r.line.split(" ")[1] for r in requests] == targets
    for r in requests:
        names = {name.lower(): value for name, value in r.headers}
        assert names.get("host") == host, r
        assert "proxy-authorization" not in names, r


def test_curl_sends_urls_on_two_hosts_over_one_proxy_connection(ports, two_origins, nodes):
    one, two = two_origins
    run = curl("-v", "-x", f"http://127.0.0.1:{ports[0]}", "--proxy-user", "someone:secret",
               "http://one.test/a", "http://two.test/b?x=|", "http://one.test/c")
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"one /atwo /b?x=|one /c"
    assert b"Re-using existing connection" in run.stderr  # curl kept its one proxy connection
    assert_only_its_own(one, "one.test", ["/a", "/c"])
    assert_only_its_own(two, "two.test", ["/b?x=|"])
    # A new destination is a new dial through the node: one.test, two.test, one.test again.
    assert [s.destination for _, s in sessions_to(nodes, "one.test", count=2)] == ["one.test:80"] * 2
    assert [s.destination for _, s in sessions_to(nodes, "two.test")] == ["two.test:80"]


def test_urllib3_proxy_manager_reaches_two_hosts(ports, two_origins):
    urllib3 = pytest.importorskip("urllib3", reason="python3-urllib3 is not installed (scripts/setup installs it)")
    one, two = two_origins
    with urllib3.ProxyManager(f"http://127.0.0.1:{ports[0]}",
                              proxy_headers=urllib3.make_headers(proxy_basic_auth="someone:secret"),
                              retries=False, timeout=15) as manager:
        answers = [manager.request("GET", "http://one.test/x").data,
                   manager.request("POST", "http://two.test/form", body=b"a=1&b=2").data,
                   manager.request("GET", "http://one.test/h").data,
                   manager.request("GET", "http://two.test/y").data]
        pool = manager.connection_from_url("http://one.test/")
        assert pool.num_connections == 1  # every request went over one proxy connection
    assert answers == [b"one /x", b"two /form", b"one /h", b"two /y"]
    assert_only_its_own(one, "one.test", ["/x", "/h"])
    assert_only_its_own(two, "two.test", ["/form", "/y"])
    assert two.requests.all()[0].body == b"a=1&b=2"


def png_1x1() -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def test_chromium_page_with_images_on_a_second_host(ports, two_origins):
    one, two = two_origins
    one.pages["/"] = ("text/html; charset=utf-8", (
        b"<!doctype html><html><head><link rel=icon href='data:,'></head><body><p id=m>waiting</p>"
        b"<img src='http://two.test/a.png' onload=\"document.getElementById('m').textContent+=' a'\">"
        b"<img src='http://two.test/b.png' onload=\"document.getElementById('m').textContent+=' b'\">"
        b"</body></html>"))
    two.pages["/a.png"] = two.pages["/b.png"] = ("image/png", png_1x1())
    run = dump_dom(f"http://127.0.0.1:{ports[0]}", "http://one.test/")
    page = run.stdout.decode()
    assert "waiting a b" in page or "waiting b a" in page, run.stderr[-2000:]
    assert_only_its_own(one, "one.test", ["/"])
    requests = two.requests.wait_for(lambda rs: len(rs) >= 2)
    assert sorted(r.line.split(" ")[1] for r in requests) == ["/a.png", "/b.png"]
    assert all(dict((k.lower(), v) for k, v in r.headers).get("host") == "two.test" for r in requests)


# -- headless Chromium -------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "socks5"])
def test_chromium_loads_a_page_through_a_port(ports, origin, nodes, scheme):
    marker = f"vireo-page-{scheme}-{os.getpid()}"
    origin.content_type = "text/html; charset=utf-8"
    origin.body = f"<!doctype html><html><head><title>t</title></head><body><p id=m>{marker}</p></body></html>".encode()
    run = dump_dom(f"{scheme}://127.0.0.1:{ports[0]}", "http://page.test/")
    assert marker.encode() in run.stdout, run.stderr[-2000:]
    page = [h for h in origin.hits.all() if h.head.startswith(b"GET / HTTP/1.1\r\n")]
    assert page and b"\r\nHost: page.test\r\n" in page[0].head
    assert any(s.destination == "page.test:80" for _, s in sessions_to(nodes, "page.test"))


def test_chromium_pointed_at_the_port_itself_is_refused(ports, origin, nodes):
    """A page loaded from the port as if it were a web server (as after DNS rebinding) gets the
    error reply, and nothing is dialled through the line."""
    run = dump_dom("direct://", f"http://127.0.0.1:{ports[0]}/steal")
    assert b"this port is a proxy, not a web server" in run.stdout, run.stderr[-2000:]
    time.sleep(0.3)
    assert not any(node.sessions.all() for node in nodes.values())
    assert not origin.hits.all()


# -- a real upstream node ---------------------------------------------------------------------

def bind_static(api: int, account, node_port: int, ip: str, sn: str) -> int:
    start = free_port_run(1)
    account.static_lines = [StaticLine(ip=ip, sn=sn, server="127.0.0.1", server_port=str(node_port))]
    assert control_get(api, f"/api/static?port={start}") == (200, answer_for([start]))
    return start


def test_static_line_through_microsocks(start_vireo, service, account, origin, real_node, tmp_path):
    _, api = start_vireo()
    ip, sn = "198.51.100.77", "MS1"
    node = real_node(upstream_user(USER_NAME, "US", "", sn, "127.0.0.1", ip, "86400"), md5_hex(PASSWORD))
    port = bind_static(api, account, node.port, ip, sn)

    # microsocks dials the destination for real, so the destination is the
    # origin's own loopback address.
    origin.body = os.urandom(5 * 1024 * 1024)
    target = f"http://127.0.0.1:{origin.port}/big"
    for proxy in (["-x", f"http://127.0.0.1:{port}"], ["--socks5", f"127.0.0.1:{port}"],
                  ["--proxytunnel", "-x", f"http://127.0.0.1:{port}"]):
        out = tmp_path / "download"
        run = curl(*proxy, "-o", str(out), target)
        assert run.returncode == 0, (proxy, run.stderr)
        assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256(origin.body).digest(), proxy
    heads = [h.head for h in origin.hits.all() if h.head.startswith(b"GET /big ")]
    assert len(heads) == 3


def test_microsocks_refusing_the_credentials(start_vireo, service, account, origin, real_node):
    _, api = start_vireo()
    node = real_node("someone-else", md5_hex(PASSWORD))
    port = bind_static(api, account, node.port, "198.51.100.78", "MS2")
    run = curl("-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{origin.port}/x")
    text = (f"NET:ERROR:socks connect tcp 127.0.0.1:{node.port}->127.0.0.1:{origin.port}: "
            "username/password authentication failed")
    assert run.stdout == error_reply(text).split(b"\n\n", 1)[1]


def warm_counts(api: int, port: int) -> dict:
    status, body = control_get(api, "/api/ports")
    assert status == 200
    rows = [row for row in json.loads(body) if row["port"] == port]
    assert len(rows) == 1
    return rows[0]["warm"]


def wait_for(check, limit: float = 10.0):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def test_warm_connections_through_microsocks(start_vireo, service, account, origin, real_node, tmp_path):
    """Once a port has dialled (here for the line's first-use request), its next
    connections go out on node connections signed in ahead of time; each is
    counted, and a release closes what waits."""
    _, api = start_vireo()
    ip, sn = "198.51.100.79", "MS3"
    node = real_node(upstream_user(USER_NAME, "US", "", sn, "127.0.0.1", ip, "86400"), md5_hex(PASSWORD))
    port = bind_static(api, account, node.port, ip, sn)
    origin.body = os.urandom(256 * 1024)
    target = f"http://127.0.0.1:{origin.port}/w"

    modes = [["--proxytunnel", "-x", f"http://127.0.0.1:{port}"], ["--socks5-hostname", f"127.0.0.1:{port}"],
             ["--socks5", f"127.0.0.1:{port}"], ["--proxytunnel", "-x", f"http://127.0.0.1:{port}"]]
    for proxy in modes:
        assert wait_for(lambda: warm_counts(api, port)["ready"] >= 1), warm_counts(api, port)
        taken = warm_counts(api, port)["taken"]
        out = tmp_path / "download"
        run = curl(*proxy, "-o", str(out), target)
        assert run.returncode == 0, (proxy, run.stderr)
        assert out.read_bytes() == origin.body, proxy
        assert warm_counts(api, port)["taken"] == taken + 1, proxy

    counts = warm_counts(api, port)
    assert counts["dialled"] >= counts["taken"] == len(modes)
    assert counts["dead"] == 0

    assert control_get(api, f"/api/port_free?port={port}")[0] == 200
    status, metrics = control_get(api, "/metrics")
    assert status == 200
    assert f'vireoproxy_port_warm_connections_ready{{port="{port}"}} 0\n'.encode() in metrics
    assert f'vireoproxy_port_warm_connections_total{{port="{port}",outcome="taken"}} {len(modes)}\n'.encode() \
        in metrics


def test_warm_connections_turned_off(start_vireo, service, account, origin, real_node):
    _, api = start_vireo("-warm_max", "0")
    ip, sn = "198.51.100.80", "MS4"
    node = real_node(upstream_user(USER_NAME, "US", "", sn, "127.0.0.1", ip, "86400"), md5_hex(PASSWORD))
    port = bind_static(api, account, node.port, ip, sn)
    for _ in range(2):
        run = curl("--proxytunnel", "-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{origin.port}/off")
        assert run.returncode == 0, run.stderr
    time.sleep(0.3)
    assert warm_counts(api, port) == {"ready": 0, "dialled": 0, "taken": 0, "expired": 0, "dead": 0}
