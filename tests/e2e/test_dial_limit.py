"""The real time limit of a node dial, end to end: a node that accepts and then
never answers is given up after 30 seconds. This file uses none of the fixed
node addresses (its line is a static one with a node of its own), so the suite
runs it beside the other files instead of after them."""

from __future__ import annotations

import socket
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

        started = time.monotonic()
        answer = exchange(local, b"GET http://dest.test/ HTTP/1.1\r\nHost: dest.test\r\n\r\n", timeout=60)
        waited = time.monotonic() - started
    assert answer == error_reply(f"NET:ERROR:socks connect tcp 127.0.0.1:{node_port}->dest.test:80: i/o timeout")
    assert 29.5 <= waited <= 40
