"""A scripted upstream SOCKS node.

It speaks SOCKS5 with username/password authentication, and the service's
variant that carries version byte 6 in the greeting, the method selection, the
request and the reply (the username/password exchange keeps its version 1).
By default it answers in the version the client greeted with. Accepted CONNECT
requests are carried to a local server picked by `routes`, so no real network
is ever used. Every session is recorded byte for byte.
"""

from __future__ import annotations

import dataclasses
import hashlib
import ipaddress
import socket
import socketserver
import time
from typing import Callable

from .net import IO_TIMEOUT, BackgroundServer, PeerClosed, Records, TrackingTCPServer, pipe, recv_exact

ATYP_IPV4, ATYP_NAME, ATYP_IPV6 = 1, 3, 4
UPSTREAM_KEPT = 64 * 1024


@dataclasses.dataclass
class NodeSession:
    peer: tuple[str, int]
    greeting: bytes = b""
    version: int | None = None
    methods: bytes = b""
    chosen_method: int | None = None
    auth_version: int | None = None
    username: str | None = None
    password: str | None = None
    auth_ok: bool | None = None
    request: bytes = b""
    command: int | None = None
    atyp: int | None = None
    host: str | None = None          # text form of the address, or the name
    port: int | None = None
    reply_code: int | None = None
    routed_to: tuple[str, int] | None = None
    # Bytes relayed from the client after the reply: their count, their
    # SHA-256, and the first UPSTREAM_KEPT of them. Keeping them all, by
    # repeated `bytes +=`, is quadratic and pinned the fake at full CPU under
    # large uploads.
    upstream_size: int = 0
    upstream_head: bytearray = dataclasses.field(default_factory=bytearray)
    upstream_hash: "hashlib._Hash" = dataclasses.field(default_factory=hashlib.sha256, repr=False)
    ended: str = ""                  # why the session ended
    at: float = dataclasses.field(default_factory=time.time)

    @property
    def upstream_bytes(self) -> bytes:
        """The relayed bytes, for sessions that carried no more than UPSTREAM_KEPT."""
        assert self.upstream_size <= UPSTREAM_KEPT, "only the first bytes of a large upload are kept"
        return bytes(self.upstream_head)

    @property
    def upstream_sha256(self) -> str:
        return self.upstream_hash.hexdigest()

    def record_upstream(self, chunk: bytes) -> None:
        self.upstream_size += len(chunk)
        self.upstream_hash.update(chunk)
        room = UPSTREAM_KEPT - len(self.upstream_head)
        if room > 0:
            self.upstream_head += chunk[:room]

    @property
    def destination(self) -> str:
        host = f"[{self.host}]" if self.host and ":" in self.host else self.host
        return f"{host}:{self.port}"


class _Handler(socketserver.BaseRequestHandler):
    server: "_Server"

    def handle(self) -> None:
        node: SocksNode = self.server.owner
        sock: socket.socket = self.request
        sock.settimeout(IO_TIMEOUT)
        session = node.sessions.add(NodeSession(peer=self.client_address[:2]))
        try:
            self._serve(node, sock, session)
        except PeerClosed:
            session.ended = session.ended or "client closed"
        except OSError as exc:
            session.ended = session.ended or f"error: {exc}"
        finally:
            node.sessions.changed()

    def _serve(self, node: "SocksNode", sock: socket.socket, s: NodeSession) -> None:
        ver, nmethods = recv_exact(sock, 2)
        methods = recv_exact(sock, nmethods)
        s.greeting, s.version, s.methods = bytes([ver, nmethods]) + methods, ver, methods
        node.sessions.changed()
        if node.answer_version is None and ver not in node.versions:
            s.ended = f"greeting version {ver} refused"
            return
        v = node.answer_version if node.answer_version is not None else ver

        if node.method is not None:
            chosen = node.method
        else:
            chosen = 2 if 2 in methods else (0 if 0 in methods and not node.require_auth else 255)
        s.chosen_method = chosen
        sock.sendall(bytes([v, chosen]))
        if chosen == 255:
            s.ended = "no acceptable method"
            return
        if chosen == 2:
            auth_ver, ulen = recv_exact(sock, 2)
            user = recv_exact(sock, ulen)
            (plen,) = recv_exact(sock, 1)
            pwd = recv_exact(sock, plen)
            s.auth_version = auth_ver
            s.username = user.decode("utf-8", "surrogateescape")
            s.password = pwd.decode("utf-8", "surrogateescape")
            s.auth_ok = auth_ver == 1 and node.check_auth(s.username, s.password)
            node.sessions.changed()
            status = node.auth_status if node.auth_status is not None else (0 if s.auth_ok else 1)
            sock.sendall(bytes([1, status]))
            if status != 0:
                s.ended = "authentication refused"
                return
            if node.close_after_sign_in:
                s.ended = "closed after the sign-in"
                return

        head = recv_exact(sock, 4)
        # A connection signed in ahead of need may carry its request after a
        # test cleared the records: it belongs to the test that uses it.
        node.sessions.readd(s)
        rver, cmd, _rsv, atyp = head
        if atyp == ATYP_IPV4:
            raw = recv_exact(sock, 4)
            host = str(ipaddress.IPv4Address(raw))
        elif atyp == ATYP_IPV6:
            raw = recv_exact(sock, 16)
            host = str(ipaddress.IPv6Address(raw))
        elif atyp == ATYP_NAME:
            (length,) = recv_exact(sock, 1)
            name = recv_exact(sock, length)
            raw = bytes([length]) + name
            host = name.decode("utf-8", "surrogateescape")
        else:
            s.request = head
            s.ended = f"unknown address type {atyp}"
            return
        port_bytes = recv_exact(sock, 2)
        s.request = head + raw + port_bytes
        s.command, s.atyp, s.host, s.port = cmd, atyp, host, int.from_bytes(port_bytes, "big")
        node.sessions.changed()

        code = node.reply_code_for.get(s.username or "", node.reply_code)
        destination = None
        if code == 0:
            if rver != ver or cmd != 1:
                code = 7  # command not supported
            else:
                destination = node.route(host, s.port)
                if destination is None:
                    code = 4  # host unreachable: nothing beyond loopback is ever dialled
        upstream = None
        if destination is not None:
            try:
                upstream = socket.create_connection(destination, timeout=IO_TIMEOUT)
            except OSError:
                code = 5
        s.reply_code = code
        s.routed_to = destination if upstream is not None else None
        bound = upstream.getsockname() if upstream is not None else ("0.0.0.0", 0)
        if node.bound_name is not None:
            address = bytes([ATYP_NAME, len(node.bound_name)]) + node.bound_name
        else:
            address = bytes([ATYP_IPV4]) + socket.inet_aton(bound[0])
        reply = bytes([v, code, 0]) + address + bound[1].to_bytes(2, "big")
        sock.sendall(reply + node.after_reply)
        node.sessions.changed()
        if upstream is None:
            s.ended = f"reply {code}"
            return
        self.server.track(upstream)

        def seen(direction: str, chunk: bytes) -> None:
            if direction == "up":
                s.record_upstream(chunk)
                node.sessions.changed()

        sock.settimeout(None)
        upstream.settimeout(None)
        try:
            pipe(sock, upstream, seen)
        finally:
            self.server.untrack(upstream)
            s.ended = "relayed"


class _Server(TrackingTCPServer):
    owner: "SocksNode"


class SocksNode(BackgroundServer):
    """A node at (host, port). Port 0 picks a free port (static lines carry their
    own node port); the ordinary nodes need port 80, which only root may bind.

    Knobs, all changeable while it runs:
      versions      greeting versions it accepts (others are closed at once)
      answer_version  a fixed version byte for its answers, instead of echoing
      method        a fixed method byte to choose, instead of 2 when offered
      credentials   {user: password} it accepts; None accepts any pair
      auth_status   a fixed status byte for the username/password reply
      reply_code    the reply code for every request (0 grants it)
      reply_code_for  {user name: reply code} for the requests of those users only
      routes        {host or "host:port": (address, port)} of local servers
      default_route where any other destination goes; None refuses it
      after_reply   bytes sent right after a granting reply, in the same write
      bound_name    a name to give as the bound address, instead of the IPv4 one
      close_after_sign_in  closes every connection once its sign-in is granted
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *,
                 default_route: tuple[str, int] | None = None):
        self._bind = (host, port)
        self.versions: tuple[int, ...] = (5, 6)
        self.answer_version: int | None = None
        self.method: int | None = None
        self.require_auth = True
        self.credentials: dict[str, str] | None = None
        self.auth_check: Callable[[str, str], bool] | None = None
        self.auth_status: int | None = None
        self.reply_code = 0
        self.reply_code_for: dict[str, int] = {}
        self.routes: dict[str, tuple[str, int]] = {}
        self.default_route = default_route
        self.after_reply = b""
        self.bound_name: bytes | None = None
        self.close_after_sign_in = False
        self.sessions: Records[NodeSession] = Records()

    def _make_server(self) -> _Server:
        server = _Server(self._bind, _Handler)
        server.owner = self
        return server

    def reset(self) -> None:
        """Back to a node that accepts everything and routes as constructed."""
        self.versions, self.answer_version, self.method = (5, 6), None, None
        self.require_auth, self.credentials, self.auth_check, self.auth_status = True, None, None, None
        self.reply_code, self.routes, self.after_reply, self.bound_name = 0, {}, b"", None
        self.reply_code_for = {}
        self.close_after_sign_in = False
        self.sessions.clear()

    def check_auth(self, user: str, password: str) -> bool:
        if self.auth_check is not None:
            return self.auth_check(user, password)
        if self.credentials is not None:
            return self.credentials.get(user) == password
        return True

    def route(self, host: str, port: int) -> tuple[str, int] | None:
        key = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        return self.routes.get(key) or self.routes.get(host) or self.default_route
