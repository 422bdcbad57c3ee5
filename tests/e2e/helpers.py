"""Small clients the end-to-end tests share."""

from __future__ import annotations

import http.client
import socket
import ssl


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
