"""Small clients the end-to-end tests share."""

from __future__ import annotations

import http.client
import os
import shutil
import socket
import ssl
import subprocess

import pytest

_PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
               "NO_PROXY", "no_proxy")
# The environment without proxy settings, for clients that must go only where
# they are told.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}


def curl(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """curl -sS with args and no proxy from the environment."""
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    return subprocess.run(["curl", "-sS", "--max-time", str(int(timeout)), *args], capture_output=True,
                          env=CLEAN_ENV, timeout=timeout + 10)


def http_request(port: int, method: str, path: str, headers: dict[str, str] | None = None,
                 body: bytes | None = None, host: str = "127.0.0.1", timeout: float = 10.0):
    """One request on a fresh connection; redirects are not followed.
    Returns (status, headers as a lower-cased dict, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def https_via_router(router: tuple[str, int], host: str, path: str, form: bytes,
                     context: ssl.SSLContext, timeout: float = 10.0):
    """A form POST to https://host/path, tunnelled through the CONNECT router."""
    name, _, port = host.partition(":")
    conn = http.client.HTTPSConnection(router[0], router[1], context=context, timeout=timeout)
    conn.set_tunnel(name, int(port) if port else 443)
    try:
        conn.request("POST", path, body=form, headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def socks_handshake(sock: socket.socket, version: int, user: bytes, password: bytes,
                    host: str, port: int) -> bytes:
    """Client side of the node exchange with username/password; returns the reply head
    (version, code, reserved, type) after reading the bound address."""
    sock.sendall(bytes([version, 2, 0, 2]))
    ver, method = _exact(sock, 2)
    if method == 2:
        sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
        auth = _exact(sock, 2)
        if auth[1] != 0:
            return bytes([ver, 0xFF]) + auth
    name = host.encode()
    sock.sendall(bytes([version, 1, 0, 3, len(name)]) + name + port.to_bytes(2, "big"))
    head = _exact(sock, 4)
    _exact(sock, {1: 4, 4: 16}.get(head[3], 0) + 2)
    return head


def _exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    return data


# -- the control API and the granted ports ---------------------------------------

def control_get(api_port: int, path: str, headers: dict[str, str] | None = None,
                timeout: float = 60.0) -> tuple[int, bytes]:
    status, _, body = http_request(api_port, "GET", path, headers=headers, timeout=timeout)
    return status, body


def answer_ports(body: bytes, host: str = "127.0.0.1") -> list[int]:
    """The ports of a get_ip/static answer, after checking that every line is
    host:port ended by CR LF and nothing else is in the body."""
    if not body:
        return []
    assert body.endswith(b"\r\n"), body
    ports = []
    for line in body[:-2].split(b"\r\n"):
        name, sep, port = line.decode().rpartition(":")
        assert sep and name == host and port.isdigit(), body
        ports.append(int(port))
    return ports


def answer_for(ports: list[int], host: str = "127.0.0.1") -> bytes:
    return b"".join(f"{host}:{p}\r\n".encode() for p in ports)


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def free_port_run(n: int, low: int = 20000, high: int = 32000) -> int:
    """The first of n consecutive ports of 127.0.0.1 that are free now, below the
    kernel's ephemeral range so that outgoing connections do not take them."""
    import random
    for _ in range(200):
        start = random.randrange(low, high - n)
        if all(port_is_free(p) for p in range(start, start + n)):
            return start
    raise AssertionError(f"no run of {n} free ports in {low}-{high}")


def exchange(port: int, data: bytes, timeout: float = 15.0, host: str = "127.0.0.1",
             half_close: bool = False) -> bytes:
    """Sends data on a fresh connection and reads until the peer closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


def read_to_end(sock: socket.socket) -> bytes:
    out = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


# -- what the proxy ports say and send -------------------------------------------

def error_reply(msg: str) -> bytes:
    """The exact bytes of the refusal a proxy client gets for message msg."""
    return (b"HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\n"
            b'Proxy-Authenticate: Basic realm=""\n\nerrorMsg: ' + msg.encode())


def upstream_user(user: str, country: str, city: str, sn: str, server: str, ip: str, ip_time: str) -> str:
    """The upstream user name of a line as the ports store it (twelve fields)."""
    import hashlib
    session_id = hashlib.md5((user + ip).encode()).hexdigest()
    return "-".join([user, country, city, sn, server, session_id, ip_time, "1", ip, "api_", "2", "0"])


# -- what the fake nodes saw -------------------------------------------------------

def sessions_to(nodes: dict, host: str, count: int = 1, timeout: float = 15.0) -> list[tuple[str, object]]:
    """Waits until the nodes together hold `count` sessions whose destination host
    is `host` and whose request has been read; returns them as (region, session)."""
    import time
    deadline = time.monotonic() + timeout
    while True:
        found = [(region, s) for region, node in nodes.items() for s in node.sessions.all()
                 if s.host == host and s.port is not None]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(found)} of {count} node sessions to {host} within {timeout}s: {found!r}")
        time.sleep(0.02)


def proxy_get(port: int, host: str, path: str = "/") -> bytes:
    """A plain-HTTP proxy request through a local port, read to the end."""
    return exchange(port, f"GET http://{host}{path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
