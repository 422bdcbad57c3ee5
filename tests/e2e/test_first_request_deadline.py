"""The real first-request limit, end to end: a connection that has not sent a
whole first request (an HTTP head, or a SOCKS5 greeting and request) within
60 seconds of its accept is refused and closed (an HTTP head has 20 seconds from
its first byte besides); a tunnel set up in time is not.
This file uses none of the fixed node addresses (its line is a static one with
a node of its own), so the suite runs it beside the other files."""

from __future__ import annotations

import socket
import threading
import time

from fakes import StaticLine
from helpers import answer_for, control_get, error_reply, free_port_run, read_to_end

SOCKS_OK = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])


def test_unfinished_first_requests_are_closed_after_sixty_seconds(start_vireo, service, account, static_node):
    account.static_lines = [StaticLine(ip="198.51.100.10", sn="ST010", server="127.0.0.1",
                                       server_port=str(static_node.port))]
    _, api = start_vireo()
    # A range of its own, so that the files running beside this one cannot pick the same port.
    local = free_port_run(1, low=15000, high=15500)
    assert control_get(api, f"/api/static?port={local}&country=all") == (200, answer_for([local]))

    timeout = error_reply("NewRequest:read req data fail,ERR: i/o timeout")
    # (sent, expected answer, seconds after which it comes: an HTTP head has
    # 20 s from its first byte besides)
    cases = {
        "idle": (b"", error_reply("Unsupported protocol"), 60),
        "greeting only": (b"\x05\x01\x00", b"\x05\x00" + timeout, 60),
        "request one byte at a time": (b"\x05\x01\x00", b"\x05\x00" + timeout, 60),
        "request cut short": (b"\x05\x01\x00\x05\x01\x00\x03\x09dest", b"\x05\x00" + timeout, 60),
        "head cut short": (b"GET http://dest.test/ HTTP/1.1\r\nHost: dest.test\r\n",
                           error_reply("http.NewHTTPRequest:http decoder read err:i/o timeout"), 20),
    }
    results: dict[str, tuple[bytes, float]] = {}
    started = time.monotonic()

    def run(name: str, sent: bytes) -> None:
        with socket.create_connection(("127.0.0.1", local), timeout=90) as s:
            s.sendall(sent)
            if name == "request one byte at a time":
                # Slowly, as a hostile client would: a byte every 5 s.
                for byte in b"\x05\x01\x00\x03\x20":
                    time.sleep(5)
                    s.sendall(bytes([byte]))
            results[name] = (read_to_end(s), time.monotonic() - started)

    threads = [threading.Thread(target=run, args=(name, sent)) for name, (sent, _, _) in cases.items()]
    for t in threads:
        t.start()
    # A tunnel set up in time stays open past the limit, idle all along.
    with socket.create_server(("127.0.0.1", 0)) as quiet:
        static_node.routes = {"quiet.test": quiet.getsockname()}
        with socket.create_connection(("127.0.0.1", local), timeout=90) as tunnel:
            tunnel.sendall(b"\x05\x01\x00\x05\x01\x00\x03\x0aquiet.test\x00\x07")
            assert tunnel.recv(2) == b"\x05\x00"
            assert tunnel.recv(10) == SOCKS_OK
            far, _ = quiet.accept()
            with far:
                for t in threads:
                    t.join(100)
                assert time.monotonic() - started > 60
                tunnel.sendall(b"ping")
                far.settimeout(10)
                assert far.recv(4) == b"ping"
                far.sendall(b"pong")
                assert tunnel.recv(4) == b"pong"

    for name, (_, expected, limit) in cases.items():
        got, waited = results[name]
        assert got == expected, name
        assert limit - 0.5 <= waited <= limit + 10, (name, waited)
