"""The delay relay (loadgen relay): how long it holds bytes each way, the handshake's round trip
charged to the first bytes only, order, half-close and reset passed through, and its counts. And,
through it, a SOCKS5 client of a real node waits the five round trips the latency figure is about."""

import hashlib
import os
import shutil
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from vbench import harness, measure
from vbench.procs import Supervisor
from vbench.relay import Relay
from vbench.services import Microsocks
from standin import ThreadedServer


@pytest.fixture(scope="module")
def loadgen():
    return harness.build_loadgen()


@pytest.fixture
def sup(tmp_path):
    s = Supervisor(tmp_path / "logs")
    yield s
    s.stop_all()


class NodeStandIn(ThreadedServer):
    """A TCP server on loopback that runs handler(conn, log) for each connection on a thread of
    its own; log is a list of (time.monotonic(), what) the handler appends to."""

    def __init__(self, handler):
        self.handler = handler
        self.logs = []
        super().__init__(backlog=256)

    def serve(self, conn):
        log = []
        self.logs.append(log)
        with conn:
            try:
                self.handler(conn, log)
            except OSError as e:
                log.append((time.monotonic(), type(e).__name__))


def echo_each_chunk(conn, log):
    """Answers every chunk at once with "r" and the chunk; closes after the client's end."""
    while data := conn.recv(65536):
        log.append((time.monotonic(), data))
        conn.sendall(b"r" + data)


def read_to_end(sock):
    data = bytearray()
    while chunk := sock.recv(1 << 20):
        data += chunk
    return bytes(data)


# (what, round trip ms, when the client sends each chunk after its connect() returned, and when
# each must reach the node; both in round trips). A connection counts as usable a round trip
# after it was accepted, so bytes sent before then reach the node 1.5 round trips after it;
# anything later half a round trip after it was sent.
TIMING_CASES = [
    ("sent at once", 80, [0.0], [1.5]),
    ("sent during the handshake's round trip", 100, [0.6], [1.5]),
    ("sent after it", 60, [1.3], [1.8]),
    ("only the first bytes wait for the handshake", 80, [0.0, 2.0], [1.5, 2.5]),
]
EARLY_MS, LATE_MS = 3, 30  # scheduling on a busy machine makes things late, never early


@pytest.mark.parametrize("what,rtt,sends,arrivals", TIMING_CASES, ids=[c[0] for c in TIMING_CASES])
def test_delay_each_way_and_the_handshake_round_trip(what, rtt, sends, arrivals, loadgen, sup):
    node = NodeStandIn(echo_each_chunk)
    try:
        relay = Relay(sup, loadgen, [("127.0.0.1", node.port)], rtt_ms=7).start()
        relay.set_rtt(rtt)  # a connection takes the round trip in force when it is accepted
        client = socket.create_connection(relay.address(), timeout=10)
        t0 = time.monotonic()
        answers = []
        for i, at in enumerate(sends):
            time.sleep(max(0.0, t0 + at * rtt / 1000 - time.monotonic()))
            client.sendall(b"chunk%d" % i)
            answers.append((client.recv(100), time.monotonic()))
        client.close()
        got = node.logs[0]
        assert [data for _, data in got] == [b"chunk%d" % i for i in range(len(sends))]
        for i, ((reached, _), want) in enumerate(zip(got, arrivals)):
            late_ms = (reached - t0) * 1000 - want * rtt
            assert -EARLY_MS <= late_ms <= LATE_MS, f"chunk {i} reached the node {late_ms:+.1f} ms off"
        # The node answers at once; its answer takes half a round trip back.
        for i, ((answer, back), (reached, _)) in enumerate(zip(answers, got)):
            assert answer == b"rchunk%d" % i
            late_ms = (back - reached) * 1000 - rtt / 2
            assert -EARLY_MS <= late_ms <= LATE_MS, f"answer {i} came back {late_ms:+.1f} ms off"
    finally:
        node.close()


def numbered(n, size):
    return [(b"%06d" % i) * (size // 6) for i in range(n)]


def send_in_bursts(sock, chunks):
    """Sends the chunks with a short pause now and then, so the relay holds several at once."""
    for i, chunk in enumerate(chunks):
        sock.sendall(chunk)
        if i % 10 == 9:
            time.sleep(0.002)


CLIENT_DATA = numbered(300, 600) + [os.urandom(6 << 20)]  # more than the relay holds before it stops reading
NODE_DATA = numbered(200, 900)


def node_reads_then_answers(conn, log):
    log.append((time.monotonic(), hashlib.sha256(read_to_end(conn)).hexdigest()))
    send_in_bursts(conn, NODE_DATA)


def node_answers_and_ends_first(conn, log):
    send_in_bursts(conn, NODE_DATA)
    conn.shutdown(socket.SHUT_WR)
    log.append((time.monotonic(), hashlib.sha256(read_to_end(conn)).hexdigest()))


def node_waits_for_the_end(conn, log):
    conn.recv(100)
    try:
        log.append((time.monotonic(), b"end" if conn.recv(100) == b"" else b"data"))
    except ConnectionResetError:
        log.append((time.monotonic(), b"reset"))


def client_ends_first(sock):
    send_in_bursts(sock, CLIENT_DATA)
    sock.shutdown(socket.SHUT_WR)
    return read_to_end(sock)


def client_reads_then_sends(sock):
    got = read_to_end(sock)  # the node ended its side; this one still carries
    send_in_bursts(sock, CLIENT_DATA)
    sock.shutdown(socket.SHUT_WR)
    assert read_to_end(sock) == b""
    return got


def client_resets(sock):
    sock.sendall(b"hello")
    time.sleep(0.1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()
    return None


def client_closes(sock):
    sock.sendall(b"hello")
    time.sleep(0.1)
    sock.close()
    return None


WHOLE = hashlib.sha256(b"".join(CLIENT_DATA)).hexdigest()

# (what, node, client, what the node must have got, what the client must have got)
END_CASES = [
    ("client half-closes first", node_reads_then_answers, client_ends_first, WHOLE, b"".join(NODE_DATA)),
    ("node half-closes first", node_answers_and_ends_first, client_reads_then_sends, WHOLE, b"".join(NODE_DATA)),
    ("client closes", node_waits_for_the_end, client_closes, b"end", None),
    ("client resets", node_waits_for_the_end, client_resets, b"reset", None),
]


@pytest.mark.parametrize("what,handler,client,node_got,client_got", END_CASES, ids=[c[0] for c in END_CASES])
def test_order_half_close_and_reset_pass_through(what, handler, client, node_got, client_got, loadgen, sup):
    node = NodeStandIn(handler)
    try:
        relay = Relay(sup, loadgen, [("127.0.0.1", node.port)], rtt_ms=20).start()
        sock = socket.create_connection(relay.address(), timeout=20)
        assert client(sock) == client_got
        deadline = time.monotonic() + 10
        while not node.logs or not node.logs[0] or relay.stats()["open"]:
            assert time.monotonic() < deadline, f"node log {node.logs}, relay {relay.stats()}"
            time.sleep(0.02)
        assert [what for _, what in node.logs[0]] == [node_got]
    finally:
        node.close()


def test_counts_connections_accepted_and_open(loadgen, sup):
    node = NodeStandIn(echo_each_chunk)
    nowhere = socket.create_server(("127.0.0.1", 0))
    dead_port = nowhere.getsockname()[1]
    nowhere.close()  # nothing listens there now
    try:
        relay = Relay(sup, loadgen, [("127.0.0.1", node.port), ("127.0.0.1", dead_port)], rtt_ms=10).start()
        assert relay.stats() == {"accepted": 0, "open": 0}
        clients = [socket.create_connection(relay.address(0), timeout=10) for _ in range(40)]
        for c in clients:
            c.sendall(b"x")
        for c in clients:
            assert c.recv(10) == b"rx"
        assert relay.stats() == {"accepted": 40, "open": 40}
        # A node that refuses: the relay accepted the client, then closes it.
        refused = socket.create_connection(relay.address(1), timeout=10)
        assert refused.recv(10) == b""
        refused.close()
        for c in clients:
            c.close()
        deadline = time.monotonic() + 10
        while relay.stats()["open"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert relay.stats() == {"accepted": 41, "open": 0}
    finally:
        node.close()


class Small(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the base class's name)
        body = b"x" * 100
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.mark.skipif(shutil.which("microsocks") is None, reason="needs microsocks")
def test_a_socks5_client_of_a_distant_node_waits_five_round_trips(loadgen, sup, tmp_path):
    """TCP, greeting, signing in, the request, then the client's own GET: five round trips to
    its first answer byte; and one node connection per client connection."""
    origin = ThreadingHTTPServer(("127.0.0.1", 0), Small)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    try:
        node = Microsocks(sup, tmp_path, "user", "secret").start()
        rtt = 40
        relay = Relay(sup, loadgen, [("127.0.0.1", node.port)], rtt_ms=rtt).start()
        settings = measure.Settings(loadgen=loadgen, origin_port=origin.server_address[1], big_size=0,
                                    duration=1.5, warmup=0.3, conns=1, settle=0)
        route = measure.Route("socks5", relay.ports[0], "user", "secret", node.pid)
        got = measure.first_byte(settings, route, relay.ports, 20, relay, hold_after=1.0)
        assert abs(got["connections"] - 30) <= 1 and got["failed"] == 0
        assert 5 * rtt - EARLY_MS <= got["ttfb_p50_ms"] <= 5 * rtt + LATE_MS
        # The relay is read a moment after each mark: a connection may fall either side of an edge.
        assert abs(got["node_conns_per_conn"] * got["connections"] - got["connections"]) <= 2
        assert got["node_conns_held_after"] == 0 and got["none_held_after_s"] <= 1.0
        assert got["rss_kb"] > 0 and got["fds"] > 2
    finally:
        origin.shutdown()
