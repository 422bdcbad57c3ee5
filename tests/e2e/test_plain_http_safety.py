"""Plain HTTP through a granted port against hostile and careless origins, with
curl and Python's requests: no byte from one destination passes for another
destination's answer, a request that is not safe is never sent twice, and stray
bytes never become the next answer. Each origin records what it received, and
every test checks that as well as what the client got."""

from __future__ import annotations

import json
import shutil
import socket
import struct
import subprocess
import sys
import time

import pytest
import requests

from fakes import KeepAliveOrigin, Scripted, ScriptedOrigin
from fakes.process import free_port
from helpers import CLEAN_ENV, control_get, curl, error_reply, exchange

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def gateway_reply(msg: str) -> bytes:
    body = b"errorMsg: " + msg.encode()
    return (b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def session_through(port: int):
    s = requests.Session()
    s.trust_env = False
    s.proxies = {"http": f"http://127.0.0.1:{port}"}
    return s


@pytest.fixture
def route(nodes):
    """route(host, address): the nodes carry connections for host to address."""
    def add(host: str, address: tuple[str, int]) -> None:
        for node in nodes.values():
            node.routes[host] = address
    return add


def received(origin: ScriptedOrigin) -> list[bytes]:
    hits = origin.connections.wait_for(lambda hs: all(h.done for h in hs), timeout=10)
    return [h.received for h in hits]


def test_an_answer_that_cannot_be_framed_never_answers_for_the_next_host(granted, route):
    port, _ = granted
    forged = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"
    with ScriptedOrigin([Scripted(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  later=forged, delay=1.5)]) as evil, KeepAliveOrigin("victim") as victim:
        route("evil.test", evil.address)
        route("victim.test", victim.address)
        out = curl("-x", f"http://127.0.0.1:{port}", "http://evil.test/a", "http://victim.test/b")
        assert out.returncode == 0, out.stderr
        assert b"forged" not in out.stdout
        assert out.stdout == (b"errorMsg: answer framing: Content-Length together with Transfer-Encoding, "
                              b"or a bad Content-Length" + b"victim /b")
        assert [r.line for r in victim.requests.all()] == ["GET /b HTTP/1.1"]
        (evil_got,) = received(evil)
        assert evil_got.startswith(b"GET /a HTTP/1.1\r\nHost: evil.test\r\n")
        assert b"victim" not in evil_got


def test_an_unasked_101_is_no_tunnel_to_the_next_request(granted, route):
    port, _ = granted
    with ScriptedOrigin([Scripted(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")]) \
            as evil, KeepAliveOrigin("bank") as bank:
        route("evil.test", evil.address)
        route("bank.test", bank.address)
        with session_through(port) as s:
            first = s.get("http://evil.test/a", timeout=10)
            assert first.status_code == 502
            assert b"101 Switching Protocols to a request that asked for no upgrade" in first.content
            account = s.get("http://bank.test/account", headers={"Cookie": "session=SECRET"}, timeout=10)
            assert account.status_code == 200 and account.content == b"bank /account"
        (request,) = bank.requests.all()
        assert ("Cookie", "session=SECRET") in request.headers
        assert all(b"SECRET" not in got for got in received(evil))


# RFC 9110 9.2.2: a kept connection that drops a request unanswered gets it
# again on a fresh connection only when sending it twice can do no harm.
@pytest.mark.parametrize("method, status, sent", [("POST", 502, 1), ("GET", 200, 2)])
def test_only_a_safe_request_is_sent_again(granted, route, method, status, sent):
    port, _ = granted
    with ScriptedOrigin([Scripted(OK), Scripted(b"", close=True), Scripted(OK)]) as site:
        route("site.test", site.address)
        with session_through(port) as s:
            assert s.get("http://site.test/warm", timeout=10).content == b"ok"
            again = s.request(method, "http://site.test/x", data=b"" if method == "POST" else None, timeout=10)
            assert again.status_code == status
        assert b"".join(received(site)).count(f"{method} /x ".encode()) == sent


def test_stray_bytes_never_become_the_next_answer(granted, route):
    port, _ = granted
    with ScriptedOrigin([Scripted(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
                                  later=b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nSTALE!", delay=0.3),
                         Scripted(OK)]) as site:
        route("site.test", site.address)
        with session_through(port) as s:
            assert s.head("http://site.test/h", timeout=10).status_code == 200
            time.sleep(0.6)
            assert s.get("http://site.test/next", timeout=10).content == b"ok"
        got = received(site)
        assert len(got) == 2 and got[1].startswith(b"GET /next ")


def test_lower_case_head_is_not_head(granted, route):
    port, _ = granted
    with ScriptedOrigin([Scripted(OK)]) as site:
        route("site.test", site.address)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"head http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n")
            got = b""
            while len(got) < len(OK):
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
        assert got == OK


def test_no_answer_at_all_gets_the_gateway_reply(granted, route):
    port, _ = granted
    with ScriptedOrigin([Scripted(b"", close=True)]) as site:
        route("site.test", site.address)
        out = curl("-i", "-x", f"http://127.0.0.1:{port}", "http://site.test/x")
        assert out.returncode == 0, out.stderr  # not "(52) Empty reply from server"
        assert out.stdout == gateway_reply("the destination ended the connection before its answer: EOF")
        assert len(received(site)) == 1


def test_https_targets_are_refused_not_sent_in_clear(granted, nodes):
    port, _ = granted
    out = curl("-x", f"http://127.0.0.1:{port}", "--proxy-insecure", "-H", "Authorization: Basic c2VjcmV0",
               "--request-target", "https://bank.test/secret", "http://bank.test/secret")
    assert b"this port does not originate TLS" in out.stdout
    assert all(not node.sessions.all() for node in nodes.values())


def test_a_rebound_page_reaches_nothing(granted, nodes):
    port, _ = granted
    got = exchange(port, f"GET /steal HTTP/1.1\r\nHost: attacker.test:{port}\r\n\r\n".encode())
    assert got == error_reply("Refused a request that names this port itself as its destination (a web page on "
                              "a rebound name): this port is a proxy, not a web server")
    assert all(not node.sessions.all() for node in nodes.values())


def test_control_api_refuses_a_foreign_referer(start_vireo):
    _, api = start_vireo()
    assert control_get(api, "/api/port_free?port=1", headers={"Referer": "http://evil.example/page"}) == \
        (403, b"Forbidden")
    assert control_get(api, "/api/port_free?port=1", headers={"Referer": f"http://127.0.0.1:{api}/ui"}) == \
        (200, b"Success")


@pytest.fixture
def file_server(tmp_path, route):
    """python3 -m http.server on a free loopback port, reached as files.test."""
    (tmp_path / "index.html").write_bytes(b"<p>here</p>")
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                              cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        route("files.test", ("127.0.0.1", port))
        yield
    finally:
        server.terminate()
        server.wait(timeout=10)


# Servers answer 404 to a HEAD that arrives in absolute form: every method
# reaches the origin in origin form.
def test_head_and_spider_checks_reach_a_plain_server(granted, file_server):
    port, _ = granted
    out = curl("-I", "-x", f"http://127.0.0.1:{port}", "http://files.test/index.html")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(b"HTTP/1.0 200 OK\r\n") and b"Content-Length: 11\r\n" in out.stdout
    if shutil.which("wget") is None:
        pytest.skip("wget is not installed")
    spider = subprocess.run(["wget", "--spider", "-q", "-e", "use_proxy=yes", "-e", f"http_proxy=127.0.0.1:{port}",
                             "http://files.test/index.html"], env=CLEAN_ENV, capture_output=True, timeout=30)
    assert spider.returncode == 0, spider.stderr


def test_hop_by_hop_fields_stay_on_their_own_side(granted, route):
    port, _ = granted
    answer = (b"HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
              b"Content-Length: 2\r\n\r\nok")
    with ScriptedOrigin([Scripted(answer)]) as site:
        route("site.test", site.address)
        out = curl("-i", "-x", f"http://127.0.0.1:{port}", "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1",
                   "-H", "Proxy-Connection: keep-alive", "-H", "Keep-Alive: 300", "-H", "TE: trailers",
                   "-H", "Host: other.test", "http://site.test/x")
        assert out.returncode == 0, out.stderr
        assert out.stdout == b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        (got,) = received(site)
        head = got.lower()
        for name in (b"x-hop", b"proxy-connection", b"keep-alive", b"\nte:", b"connection"):
            assert name not in head, got
        # The Host sent on is the target's, not the one the client wrote.
        assert got.startswith(b"GET /x HTTP/1.1\r\nHost: site.test\r\n"), got


# RFC 9112 3.2, 5.2, 6.1 and 7.1: each refused with the error reply, and the
# node is asked for nothing.
@pytest.mark.parametrize("request_bytes, msg", [
    (b"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
     "request head: a field line continued on the next (obsolete line folding)"),
    (b"POST http://a.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "request body framing: Transfer-Encoding in an HTTP/1.0 request"),
    (b"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", "request head: more than one Host field"),
    (b"GET http://a.test/ HTTP/1.1\r\n\r\n", "request head: an HTTP/1.1 request without a Host field"),
    (b"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
     "request body framing: a chunk size beyond 64 bits"),
    (b"OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n", "request names no destination (an empty host, as in OPTIONS *)"),
    (b"GET / HTTP/1.1\r\nHost:\r\n\r\n", "request names no destination (an empty host, as in OPTIONS *)"),
    (b"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 2, 3\r\n\r\nabc",
     "request body framing: differing Content-Length values"),
], ids=["obs-fold", "te-in-http10", "two-hosts", "no-host", "chunk-size", "options-asterisk", "empty-host",
        "differing-length-list"])
def test_request_rules(granted, nodes, request_bytes, msg):
    port, _ = granted
    assert exchange(port, request_bytes) == error_reply("http.NewHTTPRequest:" + msg)
    assert all(not node.sessions.all() for node in nodes.values())


# Clients that give up on a silent origin and reset their connections take
# their upstream connections with them, at once.
def test_departed_clients_leave_nothing_open(granted, route):
    port, api = granted
    count = 20
    with ScriptedOrigin([Scripted(b"") for _ in range(count)]) as silent:
        route("silent.test", silent.address)
        clients = []
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(b"GET http://silent.test/ HTTP/1.1\r\nHost: silent.test\r\n\r\n")
            clients.append(c)
        silent.connections.wait_for(lambda hs: len(hs) == count and all(h.received for h in hs), timeout=10)
        for c in clients:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        left = time.monotonic()
        silent.connections.wait_for(lambda hs: all(h.done for h in hs), timeout=5)
        while True:
            _, body = control_get(api, "/api/ports")
            (row,) = [r for r in json.loads(body) if r["port"] == port]
            if row["connections_open"] == 0:
                break
            assert time.monotonic() - left < 1.0, row
            time.sleep(0.05)
        assert time.monotonic() - left < 1.0


# RFC 9110 8.6: a client that cannot read "Content-Length: 5, 5" waits for the
# end of a kept connection that never comes. Each side hears one value.
def test_content_length_lists_become_one_value_both_ways(granted, route):
    port, _ = granted
    with ScriptedOrigin([Scripted(b"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"),
                         Scripted(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nagain")]) as site:
        route("site.test", site.address)
        with session_through(port) as s:
            post = s.prepare_request(requests.Request("POST", "http://site.test/up", data=b"12345"))
            post.headers["Content-Length"] = "5, 5"
            first = s.send(post, timeout=5)
            second = s.get("http://site.test/next", timeout=5)
        for answer, body in ((first, b"hello"), (second, b"again")):
            assert (answer.status_code, answer.headers["Content-Length"], answer.content) == (200, "5", body)
        (got,) = received(site)  # one kept connection carried both
        head, _, rest = got.partition(b"\r\n\r\n")
        assert [f for f in head.split(b"\r\n") if f.lower().startswith(b"content-length")] == [b"Content-Length: 5"]
        assert rest.startswith(b"12345GET /next "), got


# Answers a client could not read as the proxy did: the gateway reply, and the
# next request on a fresh connection.
@pytest.mark.parametrize("answer, msg", [
    (b"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok", "answer: a status code outside 100-599"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", "answer framing: differing Content-Length values"),
], ids=["status-099", "differing-length-list"])
def test_unreadable_answers_get_the_gateway_reply(granted, route, answer, msg):
    port, _ = granted
    with ScriptedOrigin([Scripted(answer)]) as site:
        route("site.test", site.address)
        out = curl("-i", "-x", f"http://127.0.0.1:{port}", "http://site.test/x")
        assert out.returncode == 0, out.stderr
        assert out.stdout == gateway_reply(msg)


def test_a_chunk_line_over_the_limit_gets_the_error_reply(granted, route, tmp_path):
    port, _ = granted
    with ScriptedOrigin([Scripted(b"")]) as site:  # no answer: the reply is the client's answer
        route("site.test", site.address)
        head = b"POST http://site.test/up HTTP/1.1\r\nHost: site.test\r\nTransfer-Encoding: chunked\r\n\r\n"
        got = exchange(port, head + b"5;ext=" + b"x" * (70 * 1024) + b"\r\nhello\r\n0\r\n\r\n")
        msg = "http.NewHTTPRequest:request body framing: a chunk line or trailer section larger than 65536 bytes"
        assert got == error_reply(msg)
    # The refusal is logged as every refusal is (the granted port's process
    # runs in the test's first run folder).
    deadline = time.monotonic() + 5
    while not any(msg in f.read_text(errors="replace") for f in tmp_path.glob("run1/vireoproxy_logs/*.log")):
        assert time.monotonic() < deadline, "no log line of the refusal"
        time.sleep(0.05)
