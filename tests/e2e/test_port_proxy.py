"""A granted port end to end with raw clients: the bytes a plain-HTTP request
arrives with at the destination, and the exact refusals a client gets."""

from __future__ import annotations

import os
import socket
import threading
import time

import pytest

from fakes import Line
from helpers import (answer_for, control_get, error_reply, exchange, free_port_run, proxy_get, read_to_end,
                     sessions_to)

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"
SOCKS_OK = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])
NA_NODE = "127.0.0.13:80"


def arrived(origin) -> bytes:
    (hit,) = origin.hits.wait_for(lambda hs: hs and hs[0].done)
    origin.hits.clear()
    return hit.received


# -- the first bytes of a plain-HTTP client ------------------------------------------

BODY = b"a=1&b=2\r\nProxy-Authorization: stays in the body\r\n"

# (sent by the client, received by the destination, destination the node was asked for)
FORWARDED = {
    "get-absolute": (
        b"GET http://dest.test/a/b?c HTTP/1.1\r\nHost: dest.test\r\nProxy-Authorization: Basic dTpw\r\n"
        b"Accept: */*\r\n\r\n",
        b"GET /a/b?c HTTP/1.1\r\nHost: dest.test\r\nAccept: */*\r\n\r\n", "dest.test:80"),
    "lower-case-method-and-scheme": (
        b"get HTTP://dest.test:8080/x HTTP/1.1\r\nHost: dest.test:8080\r\n\r\n",
        b"get /x HTTP/1.1\r\nHost: dest.test:8080\r\n\r\n", "dest.test:8080"),
    "no-path": (
        b"GET http://dest.test HTTP/1.1\r\nHost: dest.test\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: dest.test\r\n\r\n", "dest.test:80"),
    "no-path-with-port-and-query": (
        b"GET http://dest.test:81?q=1 HTTP/1.1\r\nHost: dest.test:81\r\n\r\n",
        b"GET /?q=1 HTTP/1.1\r\nHost: dest.test:81\r\n\r\n", "dest.test:81"),
    "ip-literal": (
        b"GET http://192.0.2.5:8081/ip HTTP/1.1\r\nHost: other.test\r\n\r\n",
        b"GET /ip HTTP/1.1\r\nHost: 192.0.2.5:8081\r\n\r\n", "192.0.2.5:8081"),
    "ipv6-literal": (
        b"GET http://[2001:db8::6]:81/v6 HTTP/1.1\r\nHost: [2001:db8::6]:81\r\n\r\n",
        b"GET /v6 HTTP/1.1\r\nHost: [2001:db8::6]:81\r\n\r\n", "[2001:db8::6]:81"),
    "options-any-proxy-authorization-spelling": (
        b"OPTIONS http://dest.test/o HTTP/1.1\r\nproxy-authorization:  one\r\nHost: dest.test\r\n"
        b"PROXY-AUTHORIZATION:two\r\n\r\n",
        b"OPTIONS /o HTTP/1.1\r\nHost: dest.test\r\n\r\n", "dest.test:80"),
    "post-body-untouched": (
        b"POST http://dest.test/form HTTP/1.1\r\nHost: dest.test\r\nProxy-Authorization: Basic x\r\n"
        b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY,
        b"POST /form HTTP/1.1\r\nHost: dest.test\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY, "dest.test:80"),
    "put-in-origin-form": (
        b"PUT http://dest.test/p HTTP/1.1\r\nHost: dest.test\r\nProxy-Authorization: Basic x\r\n"
        b"Content-Length: 2\r\n\r\nok",
        b"PUT /p HTTP/1.1\r\nHost: dest.test\r\nContent-Length: 2\r\n\r\nok", "dest.test:80"),
    "delete-in-origin-form": (
        b"DELETE http://dest.test/d HTTP/1.1\r\nProxy-Authorization: x\r\nHost: dest.test\r\n\r\n",
        b"DELETE /d HTTP/1.1\r\nHost: dest.test\r\n\r\n", "dest.test:80"),
    "host-from-the-target": (
        b"GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n",
        b"GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", "a.test:80"),
    # RFC 9112 3.2.2: the target's authority is the one Host, even where
    # HTTP/1.0 needs none.
    "http10-without-host": (
        b"GET http://dest.test:8080/old HTTP/1.0\r\nAccept: */*\r\n\r\n",
        b"GET /old HTTP/1.0\r\nHost: dest.test:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n",
        "dest.test:8080"),
    # A fragment names a part of the answer: it never leaves the client.
    "fragment": (
        b"GET http://dest.test/a?q#part HTTP/1.1\r\nHost: dest.test\r\n\r\n",
        b"GET /a?q HTTP/1.1\r\nHost: dest.test\r\n\r\n", "dest.test:80"),
    "fragment-in-origin-form": (
        b"GET /a#part HTTP/1.1\r\nHost: dest.test:82\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: dest.test:82\r\n\r\n", "dest.test:82"),
    # RFC 9110 8.6: one Content-Length field with one value goes on.
    "content-length-list": (
        b"POST http://dest.test/f HTTP/1.1\r\nHost: dest.test\r\nContent-Length: 2, 2\r\n\r\nok",
        b"POST /f HTTP/1.1\r\nHost: dest.test\r\nContent-Length: 2\r\n\r\nok", "dest.test:80"),
    "content-length-repeated": (
        b"POST http://dest.test/f HTTP/1.1\r\nContent-Length: 2\r\nHost: dest.test\r\nContent-Length: 2\r\n\r\nok",
        b"POST /f HTTP/1.1\r\nContent-Length: 2\r\nHost: dest.test\r\n\r\nok", "dest.test:80"),
    "origin-form": (
        b"GET /help HTTP/1.1\r\nHost: dest.test:82\r\nProxy-Authorization: x\r\n\r\n",
        b"GET /help HTTP/1.1\r\nHost: dest.test:82\r\n\r\n", "dest.test:82"),
    "line-across-the-examined-head": (
        b"GET http://dest.test/long HTTP/1.1\r\nHost: dest.test\r\nX-Pad: " + b"p" * 3000 + b"\r\n\r\n",
        b"GET /long HTTP/1.1\r\nHost: dest.test\r\nX-Pad: " + b"p" * 3000 + b"\r\n\r\n", "dest.test:80"),
}


@pytest.mark.parametrize("sent,received,destination", FORWARDED.values(), ids=FORWARDED.keys())
def test_first_request_bytes_at_the_destination(granted, nodes, origin, sent, received, destination):
    answer = exchange(granted[0], sent)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(origin.body)
    assert arrived(origin) == received
    ((region, session),) = sessions_to(nodes, destination.rsplit(":", 1)[0].strip("[]"))
    assert (region, session.destination) == ("na", destination)


def test_large_body_after_the_head_is_relayed_unchanged(granted, origin):
    body = os.urandom(300_000)
    head = b"POST http://dest.test/up HTTP/1.1\r\nHost: dest.test\r\nContent-Length: %d\r\n\r\n" % len(body)
    answer = exchange(granted[0], head + body)
    assert answer.endswith(origin.body)
    assert arrived(origin) == b"POST /up HTTP/1.1\r\nHost: dest.test\r\nContent-Length: %d\r\n\r\n" % len(body) + body


# -- refusals, byte for byte -------------------------------------------------------

def recv_n(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"closed after {len(data)} of {n} bytes"
        data += chunk
    return data


def socks_exchange(port: int, request: bytes) -> tuple[bytes, bytes]:
    """A SOCKS5 client: greeting (no authentication offered), then request;
    returns (method selection, everything after it until the close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"\x05\x01\x00")
        selection = recv_n(s, 2)
        s.sendall(request)
        return selection, read_to_end(s)


def socks_reply(code: int) -> bytes:
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


def socks_connect(host: str, port: int) -> bytes:
    return bytes([5, 1, 0, 3, len(host)]) + host.encode() + port.to_bytes(2, "big")


def test_released_port_refuses_every_kind_of_client(granted):
    local, api = granted
    assert control_get(api, f"/api/port_free?port={local}") == (200, b"Success")
    refusal = error_reply("No IP selected for this port")
    assert proxy_get(local, "dest.test") == refusal
    assert exchange(local, b"CONNECT dest.test:443 HTTP/1.1\r\nHost: dest.test:443\r\n\r\n") == refusal
    assert socks_exchange(local, socks_connect("dest.test", 443)) == (b"\x05\x00", socks_reply(1))


@pytest.mark.parametrize("knob,value,cause,code", [
    ("auth_status", 1, "username/password authentication failed", 1),
    ("reply_code", 5, "unknown error connection refused", 5),
    ("reply_code", 2, "unknown error connection not allowed by ruleset", 2),
    ("answer_version", 5, "unexpected protocol version 5", 1),
    ("method", 255, "no acceptable authentication methods", 1),
])
def test_node_failures_reach_the_client(granted, nodes, knob, value, cause, code):
    setattr(nodes["na"], knob, value)
    # Connections the port signed in ahead of need, before the node changed,
    # stay good for it: binding the line again closes them, so that every dial
    # below meets the changed node.
    port, api = granted
    assert control_get(api, f"/api/get_ip?port={port}")[1] == answer_for([port])
    text = f"NET:ERROR:socks connect tcp {NA_NODE}->dest.test:80: {cause}"
    assert proxy_get(granted[0], "dest.test") == error_reply(text)
    # A tunnel is only announced once the node granted it: a CONNECT client
    # gets the refusal alone, a SOCKS5 client a failure reply with the node's
    # own code (1 when the node sent none).
    text443 = text.replace("dest.test:80", "dest.test:443")
    assert exchange(granted[0], b"CONNECT dest.test:443 HTTP/1.1\r\n\r\n") == error_reply(text443)
    assert socks_exchange(granted[0], socks_connect("dest.test", 443)) == (b"\x05\x00", socks_reply(code))


@pytest.mark.parametrize("sent", [
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",     # a TLS client hello
    b"Connect dest.test:443 HTTP/1.1\r\n\r\n",          # methods match in one case only
    b"\x05\x01\x00GET / HTTP/1.1\r\n\r\n",              # a SOCKS5 greeting, then no request
    b"\x05\x00",
    b"",                                                 # closed before sending anything
], ids=["tls", "mixed-case-connect", "socks-greeting-then-http", "socks-no-methods", "nothing"])
def test_unsupported_protocol(granted, nodes, sent):
    assert exchange(granted[0], sent, half_close=True) == error_reply("Unsupported protocol")
    assert not any(node.sessions.all() for node in nodes.values())


@pytest.mark.parametrize("request_bytes,reply,refusal", [
    (bytes([5, 2, 0, 1, 127, 0, 0, 1, 0, 80]), bytes([5, 9, 0, 1, 0, 0, 0, 0, 0, 0]), "CMD_BIND_ERROR:"),
    (bytes([5, 3, 0, 1, 127, 0, 0, 1, 0, 80]), bytes([5, 7, 0, 1, 0, 0, 0, 0, 0, 0]), "CMD_ASSOCIATE_ERROR"),
    (bytes([4, 1, 0, 1, 127, 0, 0, 1, 0, 80]), b"", "NewRequest:sosck version supported"),
], ids=["bind", "udp-associate", "wrong-version"])
def test_socks_refusals(granted, nodes, request_bytes, reply, refusal):
    assert socks_exchange(granted[0], request_bytes) == (b"\x05\x00", reply + error_reply(refusal))
    assert not any(node.sessions.all() for node in nodes.values())


def test_unreadable_http_request(granted):
    answer = exchange(granted[0], b"GET http://[dest/ HTTP/1.1\r\n\r\n")
    assert answer.startswith(error_reply("http.NewHTTPRequest:"))
    answer = exchange(granted[0], b"GET http://dest.test/ HTTP/1.1", half_close=True)
    assert answer.startswith(error_reply("http.NewHTTPRequest:http decoder data line err:"))


def test_socks5_and_connect_carry_bytes_both_ways(granted, nodes, origin):
    origin.mode = "echo"
    payload = os.urandom(200_000)
    with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
        s.sendall(b"\x05\x02\x00\x02")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(socks_connect("echo.test", 7))
        assert recv_n(s, len(SOCKS_OK)) == SOCKS_OK
        s.sendall(payload)
        assert recv_n(s, len(payload)) == payload
    with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
        s.sendall(b"CONNECT echo.test:8443 HTTP/1.1\r\nHost: echo.test:8443\r\n\r\n")
        assert recv_n(s, len(ESTABLISHED)) == ESTABLISHED
        s.sendall(payload)
        assert recv_n(s, len(payload)) == payload
    assert sorted(s.destination for _, s in sessions_to(nodes, "echo.test", count=2)) == \
        ["echo.test:7", "echo.test:8443"]


@pytest.mark.parametrize("bound_name", [b"n", b"node.example"], ids=["short-name", "long-name"])
def test_destination_bytes_right_behind_the_reply_reach_the_client(granted, nodes, bound_name):
    # A destination that speaks first: its bytes may come in the same receive
    # as the node's reply, whose length depends on the bound address.
    banner = b"220 banner of a destination that speaks first\r\n"
    for node in nodes.values():
        node.bound_name, node.after_reply = bound_name, banner
    with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
        s.sendall(b"CONNECT dest.test:25 HTTP/1.1\r\nHost: dest.test:25\r\n\r\n")
        assert recv_n(s, len(ESTABLISHED) + len(banner)) == ESTABLISHED + banner
    with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
        s.sendall(b"\x05\x01\x00" + socks_connect("dest.test", 25))
        assert recv_n(s, 2 + len(SOCKS_OK) + len(banner)) == b"\x05\x00" + SOCKS_OK + banner


# -- clients and destinations that end their sending first ------------------------------

GET_DEST = b"GET / HTTP/1.1\r\nHost: dest.test\r\n\r\n"
HALF_CLOSED = {
    "http": (b"GET http://dest.test/ HTTP/1.1\r\nHost: dest.test\r\n\r\n", b""),
    "connect": (b"CONNECT dest.test:80 HTTP/1.1\r\n\r\n" + GET_DEST, ESTABLISHED),
    "socks5": (b"\x05\x01\x00" + socks_connect("dest.test", 80) + GET_DEST, b"\x05\x00" + SOCKS_OK),
}


@pytest.mark.parametrize("kind", HALF_CLOSED)
def test_a_client_that_ends_its_sending_still_gets_the_answer(granted, origin, kind):
    sent, before = HALF_CLOSED[kind]
    answer = exchange(granted[0], sent, half_close=True)
    assert answer.startswith(before + b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert answer.endswith(origin.body)
    assert arrived(origin).startswith(GET_DEST[:-2])


class HalfClosingDestination:
    """Answers at once, ends its sending, and reads until the client is done."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.received = bytearray()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self) -> tuple[str, int]:
        return self.server.getsockname()

    def _serve(self) -> None:
        conn, _ = self.server.accept()
        with conn:
            conn.settimeout(15)
            conn.sendall(b"ANSWER")
            conn.shutdown(socket.SHUT_WR)
            try:
                while chunk := conn.recv(65536):
                    self.received += chunk
            except OSError:
                pass
        self.ended.set()

    def close(self) -> None:
        self.server.close()


@pytest.mark.parametrize("kind", ["connect", "socks5"])
def test_a_destination_that_ends_its_sending_still_gets_the_upload(granted, nodes, kind):
    destination = HalfClosingDestination()
    try:
        for node in nodes.values():
            node.routes = {"half.test": destination.address}
        upload = os.urandom(1 << 20)
        with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
            if kind == "connect":
                s.sendall(b"CONNECT half.test:80 HTTP/1.1\r\n\r\n")
                assert recv_n(s, len(ESTABLISHED)) == ESTABLISHED
            else:
                s.sendall(b"\x05\x01\x00" + socks_connect("half.test", 80))
                assert recv_n(s, 2 + len(SOCKS_OK)) == b"\x05\x00" + SOCKS_OK
            assert read_to_end(s) == b"ANSWER"  # and then the end of its stream
            s.sendall(upload)
            s.shutdown(socket.SHUT_WR)
            assert destination.ended.wait(15)
            assert read_to_end(s) == b""
        assert bytes(destination.received) == upload
    finally:
        destination.close()


# -- a SOCKS5 request is read by its own length fields ------------------------------------

NAMED = socks_connect("echo.test", 7)
IPV4 = bytes([5, 1, 0, 1, 127, 0, 0, 1, 0, 7])


@pytest.mark.parametrize("pieces,destination", [
    ([b"\x05\x01\x00", IPV4[:4], IPV4[4:] + b"PAYLOAD"], "127.0.0.1:7"),
    ([b"\x05\x01\x00", NAMED[:5], NAMED[5:] + b"PAYLOAD"], "echo.test:7"),
    ([b"\x05\x01\x00", IPV4 + b"PAYLOAD"], "127.0.0.1:7"),
    ([b"\x05\x01\x00" + NAMED + b"PAYLOAD"], "echo.test:7"),
], ids=["split-after-4", "name-split-after-5", "payload-with-the-request", "pipelined-after-the-greeting"])
def test_socks5_request_framed_by_its_length_fields(granted, nodes, origin, pieces, destination):
    origin.mode = "echo"
    with socket.create_connection(("127.0.0.1", granted[0]), timeout=15) as s:
        for n, piece in enumerate(pieces):
            if n:
                time.sleep(0.2)  # a receive of its own
            s.sendall(piece)
        assert recv_n(s, 2 + len(SOCKS_OK)) == b"\x05\x00" + SOCKS_OK
        assert recv_n(s, 7) == b"PAYLOAD"
    ((_, session),) = sessions_to(nodes, destination.rsplit(":", 1)[0])
    assert session.destination == destination
