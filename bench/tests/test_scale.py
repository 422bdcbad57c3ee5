"""The scale figure's pieces: which worker counts a machine allows, its command-line defaults,
and the load generator spreading one rate run over several ports, each with its own user name,
and over source addresses."""

import json
import subprocess
import threading

import pytest

from vbench import harness, measure, scale
from standin import ThreadedServer, read_exact


@pytest.mark.parametrize("wanted,cores,kept,dropped", [
    ([1, 2, 4, 8], 15, [1, 2, 4, 8], None),
    ([1, 2, 4, 8], 2, [1, 2], "--workers 4, 8 not measured: this machine has 2 cores."),
    ([1, 2, 4, 8], 1, [1], "--workers 2, 4, 8 not measured: this machine has 1 core."),
    ([8, 16], 4, [], "--workers 8, 16 not measured: this machine has 4 cores."),
])
def test_worker_counts_up_to_the_cores(wanted, cores, kept, dropped):
    got, note = scale.worker_counts(wanted, cores)
    assert got == kept
    assert (note and note.split("Scale: ", 1)[1]) == dropped


def test_scale_options_and_their_defaults(monkeypatch):
    monkeypatch.setattr(harness, "cores", lambda: 15)
    full = harness.parse_args([])
    assert (full.scale_workers, full.scale_ports, full.scale_threads, full.scale_conns) == ([1, 2, 4, 8], 4, 5, 320)
    smoke = harness.parse_args(["--smoke"])
    assert (smoke.scale_workers, smoke.scale_ports, smoke.scale_threads, smoke.scale_conns) == ([1, 2], 2, 2, 10)
    monkeypatch.setattr(harness, "cores", lambda: 2)
    small = harness.parse_args(["--scale-workers", "1,2,16", "--scale-conns", "99"])
    assert (small.scale_workers, small.scale_threads, small.scale_conns) == ([1, 2, 16], 1, 99)
    for bad in (["--scale-workers", "0,2"], ["--scale-workers", "257"], ["--scale-ports", "0"],
                ["--scale-threads", "-1"]):
        with pytest.raises(SystemExit):
            harness.parse_args(bad)


class SocksOrigin(ThreadedServer):
    """A SOCKS5 node and origin in one: it asks for a user name and password, records the name,
    grants any IPv4 CONNECT and answers the request on the tunnel itself with a short 200."""

    def __init__(self):
        self.users = []
        self.sources = set()
        self.lock = threading.Lock()
        super().__init__(backlog=256)

    def serve(self, conn):
        with conn:
            with self.lock:
                self.sources.add(conn.getpeername()[0])
            try:
                _, n = read_exact(conn, 2)
                read_exact(conn, n)
                conn.sendall(b"\x05\x02")
                _, ulen = read_exact(conn, 2)
                user = read_exact(conn, ulen).decode()
                read_exact(conn, read_exact(conn, 1)[0])
                conn.sendall(b"\x01\x00")
                read_exact(conn, 10)  # version, CONNECT, reserved, IPv4, address and port
                conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
                head = b""
                while b"\r\n\r\n" not in head:
                    head += read_exact(conn, 1)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
                with self.lock:
                    self.users.append(user)
            except (OSError, EOFError):
                pass


@pytest.fixture(scope="module")
def loadgen():
    return harness.build_loadgen()


def test_a_rate_run_spreads_over_ports_each_with_its_own_user(loadgen):
    nodes = [SocksOrigin(), SocksOrigin(), SocksOrigin()]
    try:
        route = measure.Route("socks5", nodes[0].port, "user-0", "pw",
                              spread=tuple((n.port, f"user-{i}") for i, n in enumerate(nodes) if i))
        r = subprocess.run([str(loadgen), "rps", *route.loadgen_args(), "--target", "127.0.0.1:9", "--path", "/",
                            "--conns", "6", "--threads", "2", "--duration", "0.5", "--warmup", "0", "--timeout", "5",
                            "--close"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout.splitlines()[-1])
        assert out["requests"] > 0 and out["errors"] == out["non200"] == 0
        # Every node got connections, and only with its own user name.
        for i, node in enumerate(nodes):
            assert node.users and set(node.users) == {f"user-{i}"}
        # Two connections per node: their shares are alike (each runs as fast as the others).
        counts = [len(n.users) for n in nodes]
        assert max(counts) < 3 * min(counts)
    finally:
        for node in nodes:
            node.close()


def test_clients_from_source_addresses_in_turn(loadgen):
    node = SocksOrigin()
    try:
        route = measure.Route("socks5", node.port, "u", "pw")
        argv = [str(loadgen), "rps", *route.loadgen_args(), "--target", "127.0.0.1:9", "--path", "/", "--conns", "6",
                "--duration", "0.3", "--warmup", "0", "--timeout", "5", "--close"]
        r = subprocess.run(argv + ["--sources", "3"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout.splitlines()[-1])["errors"] == 0
        assert node.sources == {"127.0.0.2", "127.0.0.3", "127.0.0.4"}
        node.sources.clear()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and node.sources == {"127.0.0.1"}
    finally:
        node.close()


def test_one_user_name_per_port_or_none(loadgen):
    r = subprocess.run([str(loadgen), "rps", "--via", "socks5", "--proxy", "127.0.0.1:1,127.0.0.1:2", "--users", "a",
                        "--pass", "p", "--target", "127.0.0.1:9"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and "--users needs one name per --proxy port" in r.stderr
