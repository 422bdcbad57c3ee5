"""A stop on SIGTERM: the ports and the control API stop accepting, kept-alive
clients that wait for their next request are closed at once, a request being
answered gets the last answer of its connection, tunnels finish within the
drain time, then the process exits 0; a second signal ends it at once. A
static line with a node of its own keeps this file off the shared node
addresses."""

from __future__ import annotations

import hashlib
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from fakes import Scripted, ScriptedOrigin, StaticLine
from helpers import answer_for, control_get, free_port_run, read_to_end

BODY = 50 * 1024 * 1024
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"


def bind_static(api: int, account, node_port: int) -> int:
    port = free_port_run(1, low=32700, high=33400)
    account.static_lines = [StaticLine(ip="198.51.100.31", sn="STOP1", server="127.0.0.1",
                                       server_port=str(node_port))]
    assert control_get(api, f"/api/static?port={port}&country=all") == (200, answer_for([port]))
    return port


def start_download(port: int, origin, out: Path, rate: str) -> subprocess.Popen:
    """curl through a CONNECT tunnel, once its first MiB has arrived."""
    curl = subprocess.Popen(["curl", "-sS", "--proxytunnel", "-x", f"http://127.0.0.1:{port}", "--limit-rate", rate,
                             "-o", str(out), f"http://127.0.0.1:{origin.port}/big"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not (out.exists() and out.stat().st_size > 1024 * 1024):
        assert curl.poll() is None and time.monotonic() < deadline, curl.stderr.read() if curl.poll() else "slow"
        time.sleep(0.02)
    return curl


def ask(sock: socket.socket, host: str) -> bytes:
    """One kept-alive request as a browser sends it through its proxy; returns
    the answer's head (its body is read too, and must be PAGE's)."""
    sock.sendall(f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\nUser-Agent: Mozilla/5.0\r\n"
                 f"Accept: */*\r\nConnection: keep-alive\r\n\r\n".encode())
    got = b""
    while not got.endswith(b"\r\n\r\npage"):
        chunk = sock.recv(4096)
        assert chunk, got
        got += chunk
    return got[:-4]


def closed_within(sock: socket.socket, seconds: float) -> bool:
    """Whether the peer ends the connection within `seconds`, sending nothing more."""
    sock.settimeout(seconds)
    try:
        return read_to_end(sock) == b""
    except TimeoutError:
        return False


def refused(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


@pytest.fixture
def download(start_vireo, service, account, static_node, origin, tmp_path):
    origin.body = os.urandom(BODY)
    started = []

    def start(*options: str, rate: str):
        proc, api = start_vireo(*options)
        port = bind_static(api, account, static_node.port)
        curl = start_download(port, origin, tmp_path / "big", rate)
        started.append(curl)
        return proc, api, port, curl

    yield start
    for curl in started:
        if curl.poll() is None:
            curl.kill()
        curl.wait(10)
        curl.stderr.close()


def test_stop_closes_an_idle_kept_alive_client_at_once(start_vireo, account, static_node):
    proc, api = start_vireo()
    port = bind_static(api, account, static_node.port)
    with ScriptedOrigin([Scripted(PAGE)]) as site, socket.create_connection(("127.0.0.1", port)) as browser:
        static_node.routes["site.test"] = site.address
        assert b"connection: close" not in ask(browser, "site.test").lower()
        stopped_at = time.monotonic()
        proc.proc.send_signal(signal.SIGTERM)
        assert closed_within(browser, 1.0)
        assert proc.wait_exit(5) == 0
        assert time.monotonic() - stopped_at < 1.0
    assert proc.log_messages()[-1] == "Stop: every connection has ended"


def test_stop_lets_a_download_finish_and_accepts_nothing_new(download, origin, static_node, tmp_path):
    proc, api, port, curl = download(rate="20M")  # about 2.5 s in all
    # Beside the tunnel: a kept-alive client waiting for its next request, and
    # one whose answer is still on its way when the stop comes.
    slow = ScriptedOrigin([Scripted(PAGE), Scripted(b"", later=PAGE, delay=1.0)]).start()
    static_node.routes["site.test"] = slow.address
    idle = socket.create_connection(("127.0.0.1", port))
    waiting = socket.create_connection(("127.0.0.1", port))
    try:
        ask(idle, "site.test")
        waiting.sendall(b"GET http://site.test/slow HTTP/1.1\r\nHost: site.test\r\n\r\n")
        slow.connections.wait_for(lambda hits: len(hits) == 2 and b"/slow" in hits[1].received)
        stopped_at = time.monotonic()
        proc.proc.send_signal(signal.SIGTERM)
        assert closed_within(idle, 0.5) and curl.poll() is None
        waiting.settimeout(5)
        head, _, body = read_to_end(waiting).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: close" in head and body == b"page"
    finally:
        idle.close()
        waiting.close()
        slow.stop()
    assert refused(port) and refused(api)
    assert curl.wait(20) == 0, curl.stderr.read()
    assert hashlib.sha256((tmp_path / "big").read_bytes()).digest() == hashlib.sha256(origin.body).digest()
    assert proc.wait_exit(15) == 0
    assert time.monotonic() - stopped_at < 10
    messages = proc.log_messages()
    assert any(m.startswith("Stop: SIGTERM received, no longer accepting;") for m in messages), messages[-5:]
    assert messages[-1] == "Stop: every connection has ended"


@pytest.mark.parametrize("options,second,within,last", [
    ((), True, 2.0, "Stop: SIGTERM again: exiting at once"),
    (("-drain_s", "1"), False, 4.0, "Stop: drain time over, closing "),
], ids=["second-signal", "drain-time-over"])
def test_stop_ends_before_a_slow_download(download, options, second, within, last):
    proc, _, _, curl = download(*options, rate="1M")  # would take about 50 s
    proc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert proc.proc.poll() is None  # draining
    stopped_at = time.monotonic()
    if second:
        proc.proc.send_signal(signal.SIGTERM)
    assert proc.wait_exit(15) == 0
    assert time.monotonic() - stopped_at < within
    assert curl.wait(10) != 0  # cut off
    assert proc.log_messages()[-1].startswith(last)
