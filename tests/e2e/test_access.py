"""Who may use the ports: the listen address, the client address rules, the
port credentials, and IPv6, with curl and raw clients bound to chosen source
addresses. Nothing is dialled for a client that is refused."""

from __future__ import annotations

import base64
import json
import re
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes import Line
from helpers import answer_for, control_get, curl, free_port_run, http_request, read_to_end, sessions_to

ORIGIN_BODY = b"origin says hello\n"
PORT_USER, PORT_PWD = "alice", "s3cret pw"


@pytest.fixture
def port_pwd_file(tmp_path):
    path = tmp_path / "port-pwd"
    path.write_text(PORT_PWD + "\n")
    return str(path)


def bind_line(api: int, service, nodes, first_use_host, local: str = "127.0.0.1") -> int:
    """One line on a fresh port, its first-use request through (it comes from the
    port's own address, which the rules always let in); the node records emptied."""
    port = free_port_run(1)
    service.line_picker = lambda account, fields: [Line(ip="203.0.113.50", sn="AC1", server="srv-ac")]
    assert control_get(api, f"/api/get_ip?port={port}") == (200, answer_for([port], local))
    sessions_to(nodes, first_use_host)
    for node in nodes.values():
        node.sessions.clear()
    return port


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def node_hosts(nodes) -> set[str]:
    return {s.host for node in nodes.values() for s in node.sessions.all()}


def raw_get(host: str, port: int, source: str, extra: bytes = b"") -> bytes:
    with socket.create_connection((host, port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(b"GET http://denied.example/ HTTP/1.1\r\nHost: denied.example\r\n" + extra + b"\r\n")
        return read_to_end(s)


def socks_connect(host: str, port: int, source: str | None, methods: bytes = b"\x00",
                  credentials: tuple[str, str] | None = None) -> tuple[bytes, bytes, bytes]:
    """A SOCKS5 CONNECT to denied.example:80: (method choice, sub-negotiation
    answer, request reply); each empty where the server closed before it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        s.sendall(bytes([5, len(methods)]) + methods)
        chosen = s.recv(2)
        answer = b""
        if chosen == b"\x05\x02":
            user, pwd = credentials or ("", "")
            s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(pwd)]) + pwd.encode())
            answer = s.recv(2)
            if answer != b"\x01\x00":
                return chosen, answer, s.recv(10)
        elif chosen != b"\x05\x00":
            return chosen, answer, b""
        s.sendall(b"\x05\x01\x00\x03\x0edenied.example\x00\x50")
        return chosen, answer, s.recv(10)


def denied_counts(api: int, port: int) -> dict:
    """The port's denied counts, each refusal also an error reply."""
    status, _, body = http_request(api, "GET", "/api/ports")
    row = next(r for r in json.loads(body) if r["port"] == port)
    assert row["refusals"] == sum(row["denied"].values())
    return row["denied"]


def access_lines(proc, port: int) -> list[str]:
    return [m for m in proc.log_messages() if m.startswith(f"Access: port {port} refused")]


def test_clients_outside_the_rules_get_a_refusal_and_nothing_is_dialled(start_vireo, service, nodes, origin,
                                                                         first_use_host, port_pwd_file):
    proc, api = start_vireo("--listen", "127.0.0.2", "--allow", "127.0.0.3/32", "--port_user", PORT_USER,
                            "--port_pwd_file", port_pwd_file)
    port = bind_line(api, service, nodes, first_use_host)
    proxy = f"http://{PORT_USER}:{PORT_PWD.replace(' ', '%20')}@127.0.0.2:{port}"

    served = curl("--interface", "127.0.0.3", "-x", proxy, "http://allowed.example/")
    assert served.returncode == 0 and served.stdout == ORIGIN_BODY, served.stderr

    # From 127.0.0.4, with the right credentials all the same: HTTP, CONNECT, SOCKS5.
    plain = raw_get("127.0.0.2", port, "127.0.0.4", b"Proxy-Authorization: Basic YWxpY2U6czNjcmV0IHB3\r\n")
    assert plain.startswith(b"HTTP/1.1 403 Forbidden") and plain.endswith(b"errorMsg: client address not allowed")
    tunnel = curl("--interface", "127.0.0.4", "-p", "-x", proxy, "http://denied.example/")
    assert tunnel.returncode != 0 and b"403" in tunnel.stderr, tunnel.stderr
    chosen, _, reply = socks_connect("127.0.0.2", port, "127.0.0.4")
    assert chosen == b"\x05\x00" and reply[:2] == b"\x05\x02"
    for _ in range(20):
        raw_get("127.0.0.2", port, "127.0.0.4")

    assert "denied.example" not in node_hosts(nodes)
    assert denied_counts(api, port) == {"address": 23, "credentials": 0}
    # The log tells the refusals in a line a second at most.
    lines = access_lines(proc, port)
    assert 1 <= len(lines) <= 3, lines
    assert lines[0].startswith(f"Access: port {port} refused 1 clients by address and 0 by credentials since the "
                               "last line; the last, 127.0.0.4: client address not allowed")
    # The port listens on 127.0.0.2 alone.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def test_a_refusal_flood_costs_the_log_a_few_lines_a_second(start_vireo, service, nodes, first_use_host,
                                                            port_pwd_file):
    proc, api = start_vireo("--listen", "127.0.0.2", "--allow", "127.0.0.3/32", "--port_user", PORT_USER,
                            "--port_pwd_file", port_pwd_file)
    released = bind_line(api, service, nodes, first_use_host)  # it listens on with no line
    assert control_get(api, f"/api/port_free?port={released}") == (200, b"Success")
    port = bind_line(api, service, nodes, first_use_host)
    credentials = b"Proxy-Authorization: Basic " + base64.b64encode(f"{PORT_USER}:{PORT_PWD}".encode()) + b"\r\n"
    floods = {  # what each client is told
        "address": (lambda: raw_get("127.0.0.2", port, "127.0.0.4"), b"client address not allowed"),
        "credentials": (lambda: raw_get("127.0.0.2", port, "127.0.0.3"), b"proxy authentication required"),
        "no line": (lambda: raw_get("127.0.0.2", released, "127.0.0.3", credentials), b"No IP selected for this port"),
    }
    sent = {kind: 0 for kind in floods}
    lock = threading.Lock()
    log_before = sum(p.stat().st_size for p in proc.log_files())
    flood_for = 3.0
    until = time.monotonic() + flood_for

    def flood(kind):
        request, told = floods[kind]
        while time.monotonic() < until:
            assert request().endswith(b"errorMsg: " + told)
            with lock:
                sent[kind] += 1

    with ThreadPoolExecutor(6) as pool:
        for done in [pool.submit(flood, kind) for kind in floods for _ in range(2)]:
            done.result()
    assert min(sent.values()) >= 500, sent
    time.sleep(2.5)  # the counts of the last second are told within two
    log_after = sum(p.stat().st_size for p in proc.log_files())
    print(f"refusals {sent}: the log grew by {log_after - log_before} bytes")

    messages = proc.log_messages()
    # Access denials: one line a second at most, their counts adding up.
    access = [re.fullmatch(rf"Access: port {port} refused (\d+) clients by address and (\d+) by credentials since "
                           r"the last line; the last, 127\.0\.0\.[34]: (client address not allowed|proxy "
                           r"authentication required)", m) for m in access_lines(proc, port)]
    assert all(access) and len(access) <= flood_for + 3, access
    assert sum(int(m[1]) for m in access) == sent["address"] == denied_counts(api, port)["address"]
    assert sum(int(m[2]) for m in access) == sent["credentials"] == denied_counts(api, port)["credentials"]
    # The same refusal on a port: the first as ever, then one line a second, with the count.
    refused = [m for m in messages if m.startswith("HttpTagError No IP selected")]
    assert refused[0] == "HttpTagError No IP selected for this port"
    counts = [re.fullmatch(rf"HttpTagError No IP selected for this port \((\d+) refusals like it on port {released} "
                           r"since the last line\)", m) for m in refused[1:]]
    assert all(counts) and len(refused) <= flood_for + 3, refused
    assert 1 + sum(int(m[1]) for m in counts) == sent["no line"]
    assert log_after - log_before < 8000

    # A stop writes what is queued, the counts not told yet included.
    burst = 20
    for _ in range(burst):
        floods["no line"][0]()
    proc.proc.send_signal(signal.SIGTERM)
    assert proc.wait_exit() == 0
    messages = proc.log_messages()
    assert messages[-4] == "HttpTagError No IP selected for this port", messages[-4:]
    assert messages[-3].startswith("Stop: SIGTERM received")
    assert messages[-2:] == [f"HttpTagError No IP selected for this port ({burst - 1} refusals like it on port "
                             f"{released} since the last line)", "Stop: every connection has ended"]


def test_port_credentials_with_curl(start_vireo, service, nodes, origin, first_use_host, port_pwd_file):
    _, api = start_vireo("--port_user", PORT_USER, "--port_pwd_file", port_pwd_file)
    port = bind_line(api, service, nodes, first_use_host)  # the first-use request carried them
    good, bad = f"{PORT_USER}:{PORT_PWD}", f"{PORT_USER}:wrong"
    via = f"http://127.0.0.1:{port}"

    for mode in (["-x", via], ["-p", "-x", via], ["-x", f"socks5h://127.0.0.1:{port}"]):
        served = curl(*mode, "-U", good, "http://served.example/")
        assert served.returncode == 0 and served.stdout == ORIGIN_BODY, (mode, served.stderr)
    # Python's requests takes them from the proxy URL, for plain HTTP and for a tunnel.
    requests = pytest.importorskip("requests", reason="python3-requests is not installed (scripts/setup installs it)")
    with requests.Session() as session:
        session.trust_env = False
        proxy = f"http://{PORT_USER}:{PORT_PWD.replace(' ', '%20')}@127.0.0.1:{port}"
        answer = session.get("http://served.example/", proxies={"http": proxy}, timeout=20)
        assert (answer.status_code, answer.content) == (200, ORIGIN_BODY)
        refused = session.get("http://denied.example/", proxies={"http": f"http://{PORT_USER}:x@127.0.0.1:{port}"},
                              timeout=20)
        assert refused.status_code == 407
    # Plain HTTP: the credentials stop here.
    def served(hits):
        return [h for h in hits if b"Host: served.example" in h.head and h.done]
    heads = [h.head for h in served(origin.hits.wait_for(lambda hs: len(served(hs)) == 4))]
    assert all(b"proxy-authorization" not in head.lower() for head in heads), heads

    refused = curl("-x", via, "-U", bad, "-D", "-", "-o", "/dev/null", "http://denied.example/")
    assert refused.returncode == 0, refused.stderr
    assert refused.stdout.startswith(b"HTTP/1.1 407 Proxy Authentication Required")
    assert b'Proxy-Authenticate: Basic realm="vireoproxy"' in refused.stdout
    assert curl("-x", via, "-w", "%{http_code}", "-o", "/dev/null", "http://denied.example/").stdout == b"407"
    tunnel = curl("-p", "-x", via, "-U", bad, "http://denied.example/")
    assert tunnel.returncode != 0 and b"407" in tunnel.stderr, tunnel.stderr
    socks = curl("-x", f"socks5h://127.0.0.1:{port}", "-U", bad, "http://denied.example/")
    assert socks.returncode != 0, socks.stderr
    # Raw SOCKS5: no method but user and password; a failed sub-negotiation ends it.
    assert socks_connect("127.0.0.1", port, None) == (b"\x05\xff", b"", b"")
    assert socks_connect("127.0.0.1", port, None, b"\x00\x02", (PORT_USER, "wrong")) == (b"\x05\x02", b"\x01\x01",
                                                                                        b"")
    chosen, answer, reply = socks_connect("127.0.0.1", port, None, b"\x00\x02", (PORT_USER, PORT_PWD))
    assert (chosen, answer, reply[:2]) == (b"\x05\x02", b"\x01\x00", b"\x05\x00")

    assert "denied.example" in node_hosts(nodes)  # only the last, with the right credentials
    assert denied_counts(api, port) == {"address": 0, "credentials": 7}


def test_without_listen_only_127_0_0_1_is_served(start_vireo, service, nodes, first_use_host):
    proc, api = start_vireo()
    port = bind_line(api, service, nodes, first_use_host)
    for host in ("127.0.0.2", "::1") if has_ipv6_loopback() else ("127.0.0.2",):
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((host, port), timeout=5)
    assert curl("-x", f"http://127.0.0.1:{port}", "http://served.example/").stdout == ORIGIN_BODY
    # On loopback the rules are loopback only, said nowhere.
    assert not [m for m in proc.log_messages() if m.startswith("Access:")]


@pytest.mark.parametrize("listen,reach", [("::1", ["::1"]), ("::", ["::1", "127.0.0.1"])])
def test_ipv6_listeners(start_vireo, service, nodes, first_use_host, listen, reach):
    if not has_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback address")
    proc, api = start_vireo("--listen", listen, "--local", "::1")
    port = bind_line(api, service, nodes, first_use_host, local="[::1]")
    for host in reach:
        at = f"[{host}]" if ":" in host else host
        for proxy in (f"http://{at}:{port}", f"socks5h://{at}:{port}"):
            served = curl("-x", proxy, "http://served.example/")
            assert served.returncode == 0 and served.stdout == ORIGIN_BODY, (proxy, served.stderr)
    if "127.0.0.1" not in reach:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
    assert denied_counts(api, port) == {"address": 0, "credentials": 0}
    # Off loopback, the log names the rules in force.
    told = [m for m in proc.log_messages() if m.startswith("Access: ports listen on")]
    assert told == ([] if listen == "::1" else [
        "Access: ports listen on :: and serve clients from 127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, "
        "192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16, fc00::/7, fe80::/10 without credentials"])
