"""New connections towards one node address are not capped by TIME_WAIT on
this side.

Every client connection of a port is one connection to the line's node, and
all of them go to one node address. The side of a connection that ends it
first with an end of stream keeps its address pair in TIME_WAIT for a minute,
and an outgoing connection's local port stays taken towards that address
meanwhile: ending node connections that way caps the new ones at the ephemeral
ports a minute. Loopback normally hides this (the kernel reuses TIME_WAIT pairs
there), so this file moves its whole test process into a network namespace of
its own: only its loopback, no TIME_WAIT reuse, and an ephemeral range of
PORTS ports. There, for each way a connection ends that leaves nothing to
deliver when this side ends its node connection, several times more new
connections than the range allows within a minute all succeed, and none of the
node connections is left holding a port.

The fakes' fixed addresses (the nodes on port 80 of 127.0.0.11-13) are its own
in the namespace, so the file runs beside the others; it needs root, and a
pytest process of its own (CTest runs each file alone).
"""

from __future__ import annotations

import ctypes
import os
import shutil
import socket
import struct
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from fakes import KeepAliveOrigin
from helpers import error_reply, read_to_end

CLONE_NEWNET = 0x40000000
IP_BIND_ADDRESS_NO_PORT = 24
PORTS = 100                 # ephemeral ports in the namespace
CONNECTIONS = 4 * PORTS     # per way of ending: four times what the range allows within a minute
NODE = ("127.0.0.13", 80)   # the node of the granted line
# The destinations stand on addresses of their own, and the clients come from
# addresses of their own, so that the node's connections onwards and the
# clients' connections to the port have ports enough: only the port's node
# connections share one address pair.
ORIGIN_HOSTS = [f"127.0.2.{i}" for i in range(1, 33)]
CLIENT_HOSTS = [f"127.0.3.{i}" for i in range(1, 201)]
UNROUTED = "127.0.4.1"      # a destination the node refuses (host unreachable)

# /proc/net/tcp states in which a close of this side holds its port.
HOLDING = {"04": "FIN_WAIT1", "05": "FIN_WAIT2", "06": "TIME_WAIT", "0B": "CLOSING"}


@pytest.fixture(scope="session", autouse=True)
def own_network(request):
    """Moves this test process into a fresh network namespace, before any fake
    binds a socket: loopback up, net.ipv4.tcp_tw_reuse=0, PORTS ephemeral ports."""
    if os.geteuid() != 0:
        pytest.skip("makes a network namespace of its own, which needs root")
    if shutil.which("ip") is None:
        pytest.skip("needs ip (iproute2) to bring the namespace's loopback up")
    here = Path(__file__).resolve()
    if any(Path(str(item.path)).resolve() != here for item in request.session.items):
        pytest.skip("moves its whole test process into a network namespace: run this file on its own")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip(f"no network namespace of its own: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    Path("/proc/sys/net/ipv4/tcp_tw_reuse").write_text("0\n")
    Path("/proc/sys/net/ipv4/ip_local_port_range").write_text(f"{61000 - PORTS} 60999\n")
    low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    assert high - low + 1 == PORTS


@pytest.fixture
def origins(nodes):
    """A kept-alive origin on each of ORIGIN_HOSTS, routed to by every node;
    other destinations are refused by the nodes."""
    started = [KeepAliveOrigin(f"origin-{host}", host=host).start() for host in ORIGIN_HOSTS]
    for node in nodes.values():
        node.routes = {origin.address[0]: origin.address for origin in started}
        node.default_route = None
    yield started
    for origin in started:
        origin.stop()


def held_node_ports() -> set[tuple[str, str]]:
    """This side's connections to the node whose close holds their port: (local address, state)."""
    remote = f"{socket.inet_aton(NODE[0])[::-1].hex().upper()}:{NODE[1]:04X}"
    held = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[2] == remote and fields[3] in HOLDING:
            held.add((fields[1], HOLDING[fields[3]]))
    return held


def client_socket(i: int) -> socket.socket:
    s = socket.socket()
    s.settimeout(15)
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((CLIENT_HOSTS[i % len(CLIENT_HOSTS)], 0))
    return s


def recv_answer(s: socket.socket) -> bytes:
    """One answer with a Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, f"the stream ended after {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(4096)
        assert chunk, f"the stream ended after {data!r}"
        body += chunk
    return head + b"\r\n\r\n" + body


def reset(s: socket.socket) -> None:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def plain_closing(port: int, i: int, host: str) -> bytes:
    with client_socket(i) as s:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET http://{host}/p{i} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        return read_to_end(s)


def plain_kept_then_closed(port: int, i: int, host: str) -> bytes:
    with client_socket(i) as s:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET http://{host}/p{i} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        return recv_answer(s)


def tunnel_then_reset(port: int, i: int, host: str, socks: bool) -> bytes:
    s = client_socket(i)
    try:
        s.connect(("127.0.0.1", port))
        if socks:
            s.sendall(b"\x05\x01\x00")
            assert s.recv(2) == b"\x05\x00"
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host.split(":")[0])
                      + struct.pack(">H", int(host.split(":")[1])))
            reply = s.recv(10)
            assert reply[:2] == b"\x05\x00", reply
        else:
            s.sendall(f"CONNECT {host} HTTP/1.1\r\n\r\n".encode())
            assert s.recv(64) == b"HTTP/1.1 200 Connection established\r\n\r\n"
        s.sendall(f"GET /p{i} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        return recv_answer(s)
    finally:
        reset(s)  # the client is gone at once, its answer read


def refused_tunnel(port: int, i: int, host: str) -> bytes:
    with client_socket(i) as s:
        s.connect(("127.0.0.1", port))
        s.sendall(f"CONNECT {UNROUTED}:80 HTTP/1.1\r\n\r\n".encode())
        return read_to_end(s)


# Each way of ending, with what the client does and whether the node itself
# refuses. None of them leaves anything to deliver when the port ends its node
# connection: the answer is whole, or the client is gone, or the node refused.
WAYS = {
    "plain HTTP with Connection: close": plain_closing,
    "plain HTTP kept alive, the client closes after its answer": plain_kept_then_closed,
    "CONNECT, the client resets after its answer": lambda port, i, host: tunnel_then_reset(port, i, host, False),
    "SOCKS5, the client resets after its answer": lambda port, i, host: tunnel_then_reset(port, i, host, True),
    "CONNECT that the node refuses": refused_tunnel,
}


@pytest.mark.parametrize("way", list(WAYS))
def test_new_node_connections_hold_no_port_of_this_side(granted, origins, way):
    port, _ = granted
    # Processes of the tests before this one left their ready node connections
    # to the kernel at their exit.
    before = held_node_ports()
    run = WAYS[way]
    hosts = [f"{origin.address[0]}:{origin.address[1]}" for origin in origins]

    def one(i: int) -> tuple[int, bytes]:
        return i, run(port, i, hosts[i % len(hosts)])

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = dict(pool.map(one, range(CONNECTIONS)))
    wrong = {}
    for i, answer in answers.items():
        host = hosts[i % len(hosts)]
        if run is refused_tunnel:
            expected = error_reply(f"NET:ERROR:socks connect tcp {NODE[0]}:{NODE[1]}->{UNROUTED}:80: "
                                   "unknown error host unreachable")
            ok = answer == expected
        else:
            body = f"origin-{host.split(':')[0]} /p{i}".encode()
            ok = answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(body)
        if not ok:
            wrong[i] = answer[-200:]
    # Before the ports ran out, the first PORTS would have gone through and
    # the rest been refused for "cannot assign requested address".
    assert not wrong, f"{len(wrong)} of {CONNECTIONS} failed, e.g. {next(iter(wrong.values()))!r}"
    # The last closes may still be on their way; a port held by one would
    # stay held for a minute.
    deadline = time.monotonic() + 3
    while held_node_ports() - before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sorted(state for _, state in held_node_ports() - before) == []
