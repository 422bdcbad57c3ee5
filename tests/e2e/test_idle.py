"""Idle costs nothing: 300 ports that carry no traffic cost the process at
most about a millisecond of CPU a second, and its threads wake only a few
times a second. Both are read from /proc (CPU time, not wall time, so a busy
machine does not inflate them)."""

from __future__ import annotations

import json
import os
import time

from fakes import StaticLine
from helpers import answer_for, control_get, free_port_run

PORTS = 300
WINDOW = 10.0


def cpu_ticks(pid: int) -> int:
    """User and system CPU time of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wakeups(pid: int) -> int:
    """Context switches of every thread of the process: each wake-up of a
    sleeping thread ends in one when it sleeps again."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
        except FileNotFoundError:
            continue  # the thread ended meanwhile
    return total


def wait_until_quiet(api: int, timeout: float = 60.0) -> None:
    """Until no port holds a connection or a ready node connection (the
    first-use request of each new port made it keep one for a while)."""
    deadline = time.monotonic() + timeout
    while True:
        ports = json.loads(control_get(api, "/api/ports")[1])
        busy = [p["port"] for p in ports if p["warm"]["ready"] or p["connections_open"]]
        if not busy:
            return
        assert time.monotonic() < deadline, f"{len(busy)} ports still busy: {busy[:10]}"
        time.sleep(1)


def test_300_idle_ports_cost_next_to_no_cpu_and_few_wakeups(start_vireo, service, account, static_node):
    account.static_lines = [StaticLine(ip=f"198.51.{100 + i // 200}.{i % 200 + 1}", sn=f"SI{i:03}",
                                       server="127.0.0.1", server_port=str(static_node.port)) for i in range(PORTS)]
    proc, api = start_vireo()
    pid = proc.proc.pid
    start = free_port_run(PORTS)
    assert control_get(api, f"/api/static?port={start}&country=all") == \
        (200, answer_for(list(range(start, start + PORTS))))
    wait_until_quiet(api)
    time.sleep(1)  # the last look at the ports above

    ticks, woken, began = cpu_ticks(pid), wakeups(pid), time.monotonic()
    time.sleep(WINDOW)
    ticks, woken, took = cpu_ticks(pid) - ticks, wakeups(pid) - woken, time.monotonic() - began

    # A millisecond of CPU a second, to within the one clock tick (10 ms) that
    # /proc counts in.
    hz = os.sysconf("SC_CLK_TCK")
    assert ticks <= max(1, round(took * hz / 1000)), f"{ticks * 1000 // hz} ms of CPU in {took:.1f} s"
    assert woken <= 3 * took, f"{woken} wake-ups in {took:.1f} s"
