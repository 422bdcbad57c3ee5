"""The real time limit of a node dial, end to end: a node that accepts and then
never answers is given up after 30 seconds, and the client is told so. This file uses none of the fixed
node addresses (its line is a static one with a node of its own), so the suite
runs it beside the other files instead of after them."""

from __future__ import annotations

import socket
import threading
import time

from fakes import StaticLine
from helpers import answer_for, control_get, error_reply, exchange, free_port_run


def test_silent_node_is_given_up_after_thirty_seconds(start_vireo, service, account):
    with socket.create_server(("127.0.0.1", 0)) as silent:  # accepts in its backlog, never answers
        node_port = silent.getsockname()[1]
        account.static_lines = [StaticLine(ip="198.51.100.9", sn="ST009", server="127.0.0.1",
                                           server_port=str(node_port))]
        _, api = start_vireo()
        # A range of its own, so that the files running beside this one cannot pick the same port.
        local = free_port_run(1, low=32000, high=32700)
        assert control_get(api, f"/api/static?port={local}&country=all") == (200, answer_for([local]))

        # A plain-HTTP client and a SOCKS5 client at once: the first gets the
        # error reply, the second the failure reply "TTL expired" (6).
        results = {}

        def run(kind: str, sent: bytes) -> None:
            started = time.monotonic()
            results[kind] = (exchange(local, sent, timeout=60), time.monotonic() - started)

        threads = [
            threading.Thread(target=run, args=("http", b"GET http://dest.test/ HTTP/1.1\r\nHost: dest.test\r\n\r\n")),
            threading.Thread(target=run, args=("socks5", b"\x05\x01\x00\x05\x01\x00\x03\x09dest.test\x01\xbb")),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(70)
    assert results["http"][0] == error_reply(f"NET:ERROR:socks connect tcp 127.0.0.1:{node_port}->dest.test:80: i/o timeout")
    assert results["socks5"][0] == b"\x05\x00" + bytes([5, 6, 0, 1, 0, 0, 0, 0, 0, 0])
    for _, waited in results.values():
        assert 29.5 <= waited <= 40
