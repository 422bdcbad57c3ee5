"""What a port costs grows with its work, not with the machine: an idle port
holds one descriptor however many workers run, and the tunnels of one busy port
are carried by several workers. Static lines only (their nodes listen on ports
of their own), so the suite runs this file beside the others."""

from __future__ import annotations

import os
import socket
import threading
import time

from conftest import PASSWORD, USER_NAME
from fakes import StaticLine, md5_hex
from helpers import answer_for, control_get, free_port_run, upstream_user

PORTS = 300
# A range of this file's own: it runs beside the other files, which pick theirs elsewhere.
LOW, HIGH = 16500, 19500


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid: int, timeout: float = 20.0) -> int:
    """The descriptor count once it has stopped changing for a second (the
    first-use requests through new ports end meanwhile)."""
    deadline = time.monotonic() + timeout
    last, since = descriptors(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = descriptors(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            break
    return last


def test_idle_ports_hold_one_descriptor_each_whatever_the_workers(start_vireo, service, account, static_node):
    account.static_lines = [StaticLine(ip=f"198.51.{100 + i // 200}.{i % 200 + 1}", sn=f"SC{i:03}",
                                       server="127.0.0.1", server_port=str(static_node.port)) for i in range(PORTS)]
    grown = {}
    for workers in (1, 16):
        # No node connections kept ready: only the ports themselves are counted.
        proc, api = start_vireo(f"--workers={workers}", "--warm_max=0")
        pid = proc.proc.pid
        before = settled_descriptors(pid)
        start = free_port_run(PORTS, low=LOW, high=HIGH)
        assert control_get(api, f"/api/static?port={start}&country=all") == \
            (200, answer_for(list(range(start, start + PORTS))))
        grown[workers] = settled_descriptors(pid) - before
        proc.stop()
    # Each worker has its own few (its event set, wake-up and timer) once the
    # first port starts it; besides those, one per port.
    assert PORTS <= grown[1] <= PORTS + 10, grown
    assert grown[16] - grown[1] <= 15 * 4, grown


def thread_cpu(pid: int) -> dict[int, int]:
    """CPU clock ticks (user + system) of each thread of the process."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        ticks[int(tid)] = int(fields[11]) + int(fields[12])
    return ticks


def test_tunnels_of_one_busy_port_spread_over_the_workers(start_vireo, service, account, real_node):
    proc, api = start_vireo("--workers=4")
    ip, sn = "198.51.100.88", "SCB"
    node = real_node(upstream_user(USER_NAME, "US", "", sn, "127.0.0.1", ip, "86400"), md5_hex(PASSWORD))
    port = free_port_run(1, low=LOW, high=HIGH)
    account.static_lines = [StaticLine(ip=ip, sn=sn, server="127.0.0.1", server_port=str(node.port))]
    assert control_get(api, f"/api/static?port={port}") == (200, answer_for([port]))

    # A sink that reads and drops whatever each tunnel carries.
    sink = socket.create_server(("127.0.0.1", 0))
    sink.listen(16)
    received = []

    def drain(conn: socket.socket) -> None:
        got = 0
        with conn:
            buf = bytearray(1 << 20)
            while n := conn.recv_into(buf):
                got += n
        received.append(got)

    def accept_all() -> None:
        while True:
            try:
                conn, _ = sink.accept()
            except OSError:
                return
            threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()

    tunnels = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"CONNECT 127.0.0.1:{sink.getsockname()[1]} HTTP/1.1\r\n\r\n".encode())
        assert s.recv(64).startswith(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tunnels.append(s)
    before = thread_cpu(proc.proc.pid)
    chunk = b"\0" * (1 << 20)
    stop_at = time.monotonic() + 4

    def push(s: socket.socket) -> None:
        while time.monotonic() < stop_at:
            s.sendall(chunk)
        s.shutdown(socket.SHUT_WR)

    pushers = [threading.Thread(target=push, args=(s,)) for s in tunnels]
    for t in pushers:
        t.start()
    for t in pushers:
        t.join(30)
    after = thread_cpu(proc.proc.pid)
    for s in tunnels:
        s.close()
    sink.close()

    used = sorted((after[t] - before.get(t, 0) for t in after), reverse=True)
    total = sum(used)
    assert total >= 20, f"too little CPU to tell ({total} ticks): {used}"
    # Served by one worker, a thread would carry nearly all of it.
    assert used[0] <= 0.6 * total, used
    assert sum(1 for u in used if u >= 0.1 * total) >= 2, used
