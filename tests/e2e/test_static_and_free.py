"""GET /api/static and GET /api/port_free end to end: static lines dialled at
their own node, released ports, and lines moving between ports."""

from __future__ import annotations

import socket

import pytest

from conftest import PASSWORD, USER_NAME
from fakes import Line, StaticLine, md5_hex
from fakes.service import STATIC_LIST
from helpers import (answer_for, control_get, error_reply, free_port_run, proxy_get, read_to_end, sessions_to,
                     upstream_user)

OK_ANSWER = b"HTTP/1.1 200 OK\r\n"
NO_SESSION = error_reply("No IP selected for this port")


@pytest.fixture
def api(start_vireo, nodes):
    return start_vireo()[1]


def static_line(n: int, node, **fields) -> StaticLine:
    fields.setdefault("server_port", str(node.port))
    return StaticLine(ip=f"198.51.100.{n}", sn=f"ST{n:03d}", server=node.address[0], **fields)


# -- /api/static ----------------------------------------------------------------------

@pytest.mark.parametrize("query,answer", [
    ("", b"Port error"), ("?port=0", b"Port error"), ("?port=", b"Port error"), ("?port=x1", b"Port error"),
    ("?port=1025", b"Port range error (1026-65534)"), ("?port=65535", b"Port range error (1026-65534)"),
    ("?port=-4", b"Port range error (1026-65534)"),
])
def test_static_port_checks_come_before_the_service(api, service, query, answer):
    assert control_get(api, "/api/static" + query) == (200, answer)
    assert not service.requests_to(STATIC_LIST)


@pytest.mark.parametrize("query,fields", [
    ("", dict(country="us", ip="")),
    ("&country=all&ip=198.51.100.1", dict(country="all", ip="198.51.100.1")),
    ("&country=gb", dict(country="gb", ip="")),
    ("&country=&ip=", dict(country="", ip="")),
])
def test_static_form(api, service, static_node, query, fields):
    start = free_port_run(1)
    control_get(api, f"/api/static?port={start}{query}")
    (req,) = service.requests_to(STATIC_LIST)
    assert req.fields == dict(user_name=USER_NAME, **fields)


@pytest.mark.parametrize("override,answer", [
    (dict(drop=True), b"Failed to obtain static IP"),
    (dict(body=""), b"Failed to obtain static IP"),
    (dict(body="{oops", content_type="text/plain"), b"Failed to obtain static IP"),
    (dict(body={"code": 0, "data": {"ip": 1}}), b"Failed to obtain static IP"),
    (dict(body={"ret": 0, "code": 3, "data": [{"ip": "1.2.3.4"}]}), b"No static IP obtained"),
    (dict(body={"ret": 1, "code": 0, "data": []}), b"No static IP obtained"),
    (dict(body={"code": 0}), b"No static IP obtained"),
])
def test_static_failures(api, service, override, answer):
    service.override(STATIC_LIST, **override)
    assert control_get(api, f"/api/static?port={free_port_run(1)}") == (200, answer)


def test_static_lines_are_dialled_at_their_own_node_in_version_5(api, service, account, static_node,
                                                                   first_use_host):
    start = free_port_run(2)
    account.static_lines = [
        static_line(1, static_node, raw={"server_port": "not-enciphered"}),  # skipped, costs no port
        static_line(2, static_node, country="U S", city="Los Angeles"),
        static_line(3, static_node, raw={"sn": ""}),                          # skipped
        static_line(4, static_node, server_port="80x"),                       # bound, but no usable node port
    ]
    assert control_get(api, f"/api/static?port={start}&country=all") == (200, answer_for([start, start + 1]))

    # Sessions that carry no request yet are the port's node connections kept ready.
    requested = lambda ss: [s for s in ss if s.port is not None]  # noqa: E731
    (first_use,) = requested(static_node.sessions.wait_for(requested))
    assert (first_use.host, first_use.port, first_use.version) == (first_use_host, 80, 5)
    assert proxy_get(start, "static.test").startswith(OK_ANSWER)
    (s,) = [s for s in static_node.sessions.all() if s.host == "static.test"]
    assert s.version == 5 and s.auth_version == 1
    assert s.username == upstream_user(USER_NAME, "US", "LosAngeles", "ST002", "127.0.0.1", "198.51.100.2",
                                       "86400")
    assert s.password == md5_hex(PASSWORD)

    assert proxy_get(start + 1, "static.test") == error_reply("Service acquisition failed")


# -- /api/port_free ---------------------------------------------------------------------

def grant(api: int, service, start: int, count: int) -> None:
    service.line_picker = lambda account, fields: [
        Line(ip=f"203.0.113.{n}", sn=f"SN{n}", server=f"srv{n}") for n in range(count)]
    assert control_get(api, f"/api/get_ip?port={start}&num={count}")[1] == \
        answer_for(list(range(start, start + count)))


def served(port: int) -> bool:
    reply = proxy_get(port, "free.test")
    assert reply.startswith(OK_ANSWER) or reply == NO_SESSION, reply
    return reply.startswith(OK_ANSWER)


def test_releasing_one_port(api, service):
    start = free_port_run(3)
    grant(api, service, start, 3)
    assert control_get(api, f"/api/port_free?port={start + 1}") == (200, b"Success")
    assert proxy_get(start + 1, "free.test") == NO_SESSION
    assert [served(p) for p in (start, start + 2)] == [True, True]
    # A port with no line, even a negative one, changes nothing.
    for other in (start + 1, -5, 70000):
        assert control_get(api, f"/api/port_free?port={other}") == (200, b"Success")
    assert [served(p) for p in range(start, start + 3)] == [True, False, True]
    # The same listener serves the next line bound there.
    grant(api, service, start + 1, 1)
    assert served(start + 1)


@pytest.mark.parametrize("query", ["", "?port=0", "?port=", "?port=all"])
def test_releasing_every_port(api, service, query):
    start = free_port_run(3)
    grant(api, service, start, 3)
    assert control_get(api, "/api/port_free" + query) == (200, b"Success")
    assert [served(p) for p in range(start, start + 3)] == [False, False, False]


def test_release_leaves_running_connections_alone(api, service, origin):
    origin.mode = "echo"
    start = free_port_run(1)
    grant(api, service, start, 1)
    with socket.create_connection(("127.0.0.1", start), timeout=15) as s:
        s.sendall(b"CONNECT echo.test:9 HTTP/1.1\r\n\r\n")
        assert s.recv(39) == b"HTTP/1.1 200 Connection established\r\n\r\n"
        s.sendall(b"before")
        assert s.recv(6) == b"before"
        assert control_get(api, f"/api/port_free?port={start}") == (200, b"Success")
        s.sendall(b"after")
        assert s.recv(5) == b"after"
    assert exchange_connect(start) == NO_SESSION


def exchange_connect(port: int) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"CONNECT echo.test:9 HTTP/1.1\r\n\r\n")
        return read_to_end(s)


# -- a line bound again -------------------------------------------------------------------

def test_binding_a_line_again_moves_it(api, service, nodes, static_node, account):
    start = free_port_run(4)
    grant(api, service, start, 1)
    # The same line (same serial) asked for at another port leaves the first one.
    grant(api, service, start + 2, 1)
    assert [served(p) for p in (start, start + 2)] == [False, True]
    ((_, s),) = sessions_to(nodes, "free.test")
    assert s.username.split("-")[3] == "SN0"

    # Static lines follow the same rule, across both routes.
    account.static_lines = [StaticLine(ip="203.0.113.0", sn="SN0", server="127.0.0.1",
                                       server_port=str(static_node.port))]
    assert control_get(api, f"/api/static?port={start + 3}") == (200, answer_for([start + 3]))
    assert [served(p) for p in (start + 2, start + 3)] == [False, True]
