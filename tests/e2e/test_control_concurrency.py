"""The control API under many callers and a slow service: every call to the
service suspends only its own request. With the service answering each call
after one second, concurrent allocations finish in about two service round
trips, port_free answers at once meanwhile, and the thread count stays put.

VIREO_E2E_CALLERS sets the number of concurrent callers (default 32); the
bench/README.md's figures for 1,000 callers come from this test run by hand."""

from __future__ import annotations

import os
import resource
import selectors
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from fakes import Line
from fakes.service import BALANCE, LINE_LIST
from helpers import answer_for, control_get, free_port_run

CALLERS = int(os.environ.get("VIREO_E2E_CALLERS", "32"))
SERVICE_DELAY = 1.0


def status_of(pid: int) -> dict[str, str]:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_slow_service_holds_up_no_other_caller(start_vireo, service, nodes):
    proc, api = start_vireo()
    counter = iter(range(1_000_000))
    lock = threading.Lock()

    def one_line(account, fields):
        with lock:
            n = next(counter)
        return [Line(ip=f"10.{n // 65536}.{n // 256 % 256}.{n % 256}", sn=f"CC{n}", server="srv-c")]

    service.line_picker = one_line
    # One allocation first: the proxy workers start with the first bound port.
    warm = free_port_run(1, low=32000, high=32700)
    assert control_get(api, f"/api/get_ip?port={warm}") == (200, answer_for([warm]))
    service.override(BALANCE, delay=SERVICE_DELAY)
    service.override(LINE_LIST, delay=SERVICE_DELAY)
    start = free_port_run(CALLERS)
    pid = proc.proc.pid
    before = status_of(pid)
    cpu_before = cpu_seconds(pid)

    results: list[tuple[tuple[int, bytes], float] | None] = [None] * CALLERS

    def call(i: int) -> None:
        began = time.monotonic()
        answer = control_get(api, f"/api/get_ip?port={start + i}", timeout=60)
        results[i] = (answer, time.monotonic() - began)

    callers = [threading.Thread(target=call, args=(i,)) for i in range(CALLERS)]
    began = time.monotonic()
    for t in callers:
        t.start()
    time.sleep(SERVICE_DELAY / 2)  # every caller waits for the service now
    quick = []
    for _ in range(5):
        t0 = time.monotonic()
        assert control_get(api, "/api/port_free?port=1") == (200, b"Success")
        quick.append(time.monotonic() - t0)
    during = status_of(pid)
    for t in callers:
        t.join(120)
    total = time.monotonic() - began
    after = status_of(pid)
    cpu = cpu_seconds(pid) - cpu_before

    for i, result in enumerate(results):
        assert result is not None, i
        assert result[0] == (200, answer_for([start + i])), (i, result[0])
    print(f"\n{CALLERS} concurrent get_ip with the service answering after {SERVICE_DELAY} s: all answered "
          f"in {total:.2f} s; port_free {1000 * max(quick):.1f} ms at most; threads {before['Threads']} -> "
          f"{during['Threads']} -> {after['Threads']}; resident memory {before['VmRSS']} -> {during['VmRSS']} "
          f"-> {after['VmRSS']}; vireoproxy CPU {cpu:.2f} s")
    # Two calls per allocation, each a service round trip: all callers are
    # done in about two round trips, not one after the other.
    assert total < 2 * SERVICE_DELAY + 3 + CALLERS / 100
    assert max(quick) < 0.5
    assert during["Threads"] == before["Threads"] == after["Threads"]


def connections_to(pid: int, address: tuple[str, int], state: str) -> list[str]:
    """The process's TCP connections to `address` in `state`, as ss lists them."""
    out = subprocess.run(["ss", "-Htnp", "state", state, "dst", f"{address[0]}:{address[1]}"],
                         capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if f"pid={pid}," in line]


def test_connections_the_service_closed_are_let_go(start_vireo, service, account, router):
    """Kept connections to the service (here: to the router that stands in for
    the network) that the service closes are closed here too, not left in
    CLOSE-WAIT until the next call."""
    proc, api = start_vireo()
    account.ip_num = account.ip_day_num = 0  # each call asks the balance, then is refused
    service.override(BALANCE, delay=0.5)
    callers = [threading.Thread(target=control_get, args=(api, f"/api/get_ip?port={30000 + i}"))
               for i in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join(30)
    pid = proc.proc.pid
    kept = connections_to(pid, router.address, "established")
    assert len(kept) >= 4, kept  # the calls overlapped, each on a connection of its own

    service.close_connections()
    deadline = time.monotonic() + 5
    while True:
        left = {state: connections_to(pid, router.address, state) for state in ("established", "close-wait")}
        if not any(left.values()) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert left == {"established": [], "close-wait": []}
    assert control_get(api, "/api/port_free?port=1") == (200, b"Success")


def test_an_idle_flood_never_locks_out_the_control_api(start_vireo):
    """Any local process can hold 4,096 idle connections to the control API and
    reopen each one the moment it is closed; port_free still answers in time."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 5000:
        pytest.skip("the descriptor limit is too low for the flood")
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    try:
        _, api = start_vireo()
        flood = 4096
        selector = selectors.DefaultSelector()

        def open_one() -> None:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", api))
            selector.register(s, selectors.EVENT_READ)

        for _ in range(flood):
            open_one()
        stop = threading.Event()
        reopened = [0]

        def reopen() -> None:
            while not stop.is_set():
                for key, _ in selector.select(timeout=0.1):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    open_one()
                    reopened[0] += 1

        keeper = threading.Thread(target=reopen)
        keeper.start()
        try:
            time.sleep(1.0)
            for _ in range(5):
                started = time.monotonic()
                assert control_get(api, "/api/port_free?port=1", timeout=5) == (200, b"Success")
                assert time.monotonic() - started < 1.0
                time.sleep(0.2)
        finally:
            stop.set()
            keeper.join(10)
            for key in list(selector.get_map().values()):
                key.fileobj.close()
        assert reopened[0] > 0  # the server did close idle connections to make room
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
