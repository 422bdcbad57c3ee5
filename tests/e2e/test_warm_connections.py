"""Node connections signed in ahead of need, end to end: a node that closes
every connection right after its sign-in stops being dialled ahead, so that
each client connection costs it little more than its own dial. The line is a
static one with a node of its own, so the suite runs this file beside the
others."""

from __future__ import annotations

import json
import time

from fakes import StaticLine
from helpers import answer_for, control_get, exchange, free_port_run

CLIENTS = 20


def test_a_node_that_drops_ready_connections_is_not_dialled_ahead(start_vireo, account, static_node):
    static_node.close_after_sign_in = True
    static_node.default_route = None
    account.static_lines = [StaticLine(ip="198.51.100.41", sn="WARM1", server="127.0.0.1",
                                       server_port=str(static_node.port))]
    _, api = start_vireo()
    port = free_port_run(1, low=32000, high=32700)
    assert control_get(api, f"/api/static?port={port}&country=all") == (200, answer_for([port]))

    # Clients one after another, four a second: each needs a node connection,
    # and each one the port has dialled ahead is closed by the time it is taken.
    for _ in range(CLIENTS):
        answer = exchange(port, b"CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 403 Forbidden"), answer
        time.sleep(0.25)
    time.sleep(2)  # dials still under way are counted too
    # The port's own first-use request is among its client connections.
    (listed,) = json.loads(control_get(api, "/api/ports")[1])
    clients = listed["connections_total"]
    dialled = len(static_node.sessions.all())
    assert clients == CLIENTS + 1
    assert dialled <= 1.5 * clients, f"{dialled} node connections for {clients} client connections: {listed['warm']}"
