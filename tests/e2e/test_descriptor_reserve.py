"""The proxy ports leave a reserve of descriptors to the control API: with the
process held to 1,024 descriptors and 1,400 idle connections on one port, the
control API still answers, and once the flood is gone a tunnel on another port
works. This file uses none of the fixed node addresses, so the suite runs it
beside the other files."""

from __future__ import annotations

import resource
import socket
import time

from fakes import StaticLine
from helpers import answer_for, control_get, free_port_run, read_to_end

FLOOD = 1400


def test_a_descriptor_flood_leaves_the_control_api_answering(start_vireo, service, account, static_node):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
    try:
        proc, api = start_vireo()
        # A range of its own, so that the files running beside this one cannot pick the same ports.
        flooded, other = free_port_run(1, low=15500, high=16000), free_port_run(1, low=16000, high=16500)
        for n, port in enumerate((flooded, other)):
            account.static_lines = [StaticLine(ip=f"198.51.100.{20 + n}", sn=f"ST02{n}", server="127.0.0.1",
                                               server_port=str(static_node.port))]
            assert control_get(api, f"/api/static?port={port}&country=all") == (200, answer_for([port]))
        resource.prlimit(proc.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))

        flood = []
        try:
            for _ in range(FLOOD):
                flood.append(socket.create_connection(("127.0.0.1", flooded), timeout=10))
            time.sleep(1)  # the port takes what its reserve allows
            started = time.monotonic()
            assert control_get(api, f"/api/port_free?port={flooded}") == (200, b"Success")
            assert time.monotonic() - started < 3
        finally:
            for s in flood:
                s.close()

        # The held connections end with their clients; then the port accepts
        # again, and a tunnel on the other port works.
        deadline = time.monotonic() + 20
        while True:
            with socket.create_connection(("127.0.0.1", other), timeout=20) as s:
                s.sendall(b"CONNECT echo.test:80 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: echo.test\r\n\r\n")
                answer = read_to_end(s)
            if answer.startswith(b"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n") \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert answer.startswith(b"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n"), answer[:200]
        # A pause of the ports is told once, not once per try.
        messages = proc.log_messages()
        assert sum("Proxy Error" in m for m in messages) <= 3, [m for m in messages if "Proxy Error" in m]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
