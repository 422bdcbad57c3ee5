"""A destination server that records exactly the bytes it receives.

In "http" mode it reads one request (head, then a body of Content-Length bytes)
and answers a small fixed body; in "echo" mode it sends back whatever arrives
until the peer closes. `greeting` is sent first on every connection, for
destinations that speak before the client does.
"""

from __future__ import annotations

import dataclasses
import http.server
import itertools
import socket
import socketserver
import threading
import time

from .net import IO_TIMEOUT, BackgroundServer, PeerClosed, Records, TrackingTCPServer, recv_exact, recv_head


@dataclasses.dataclass
class OriginHit:
    peer: tuple[str, int]
    received: bytes = b""
    done: bool = False
    at: float = dataclasses.field(default_factory=time.time)

    @property
    def head(self) -> bytes:
        end = self.received.find(b"\r\n\r\n")
        return self.received if end < 0 else self.received[:end + 4]


def content_length(head: bytes) -> int:
    """The body length a request head announces: its Content-Length, else 0."""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            length = int(value.strip())
    return length


class _Handler(socketserver.BaseRequestHandler):
    server: "_Server"

    def handle(self) -> None:
        origin: OriginServer = self.server.owner
        sock: socket.socket = self.request
        sock.settimeout(IO_TIMEOUT)
        hit = origin.hits.add(OriginHit(peer=self.client_address[:2]))
        try:
            if origin.greeting:
                sock.sendall(origin.greeting)
            if origin.mode == "echo":
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    hit.received += chunk
                    origin.hits.changed()
                    sock.sendall(chunk)
                return
            head, rest = recv_head(sock)
            hit.received = head + rest
            origin.hits.changed()
            length = content_length(head)
            if len(rest) < length:
                hit.received += recv_exact(sock, length - len(rest))
            body = origin.body
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (origin.content_type.encode(), len(body))
                         + body)
        except PeerClosed as closed:
            if closed.args and closed.args[0] and not hit.received:
                hit.received = closed.args[0]
        except OSError:
            pass
        finally:
            hit.done = True
            origin.hits.changed()


class _Server(TrackingTCPServer):
    owner: "OriginServer"


class OriginServer(BackgroundServer):
    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, mode: str = "http",
                 body: bytes = b"origin says hello\n", greeting: bytes = b"", content_type: str = "text/plain"):
        if mode not in ("http", "echo"):
            raise ValueError(mode)
        self._bind = (host, port)
        self.mode = mode
        self.body = body
        self.greeting = greeting
        self.content_type = content_type
        self.hits: Records[OriginHit] = Records()

    def _make_server(self) -> _Server:
        server = _Server(self._bind, _Handler)
        server.owner = self
        return server


@dataclasses.dataclass
class OriginRequest:
    connection: int          # the origin's own count of the connections it accepted
    line: str                # the request line as received
    headers: list[tuple[str, str]]
    body: bytes


class KeepAliveOrigin(BackgroundServer):
    """An HTTP/1.1 destination that keeps its connections open and records
    every request. `pages` maps a path to (content type, body); any other path
    is answered with "<name> <path>"."""

    def __init__(self, name: str, host: str = "127.0.0.1", port: int = 0):
        self._bind = (host, port)
        self.name = name
        self.pages: dict[str, tuple[str, bytes]] = {}
        self.requests: Records[OriginRequest] = Records()
        self._connections = itertools.count()

    def _make_server(self) -> socketserver.BaseServer:
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = IO_TIMEOUT

            def setup(self) -> None:
                super().setup()
                self.connection_number = next(owner._connections)

            def log_message(self, *args) -> None:
                pass

            def serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.add(OriginRequest(self.connection_number, self.requestline,
                                                 list(self.headers.items()), body))
                content_type, payload = owner.pages.get(self.path, ("text/plain", f"{owner.name} {self.path}".encode()))
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_HEAD = serve

        server = http.server.ThreadingHTTPServer(self._bind, Handler)
        server.daemon_threads = True
        return server


@dataclasses.dataclass
class Scripted:
    """One answer of a ScriptedOrigin: `answer` is written once a whole request
    has arrived, `later` after `delay` seconds more, then the connection is
    closed when `close` is set."""
    answer: bytes
    later: bytes = b""
    delay: float = 0.0
    close: bool = False


class ScriptedOrigin(BackgroundServer):
    """A destination that answers each request with the next scripted answer
    (shared by all its connections, in order of arrival) and records, per
    connection, every byte it received. Requests are framed by their head and
    Content-Length; nothing else is parsed."""

    def __init__(self, script: list[Scripted], host: str = "127.0.0.1", port: int = 0):
        self._bind = (host, port)
        self.script = list(script)
        self.connections: Records[OriginHit] = Records()
        self._lock = threading.Lock()

    def _next(self) -> Scripted | None:
        with self._lock:
            return self.script.pop(0) if self.script else None

    def _make_server(self) -> _Server:
        owner = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                sock: socket.socket = self.request
                sock.settimeout(IO_TIMEOUT)
                hit = owner.connections.add(OriginHit(peer=self.client_address[:2]))
                pending = b""

                def receive() -> bytes:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise PeerClosed()
                    hit.received += chunk
                    owner.connections.changed()
                    return chunk

                try:
                    while True:
                        while b"\r\n\r\n" not in pending:
                            pending += receive()
                        head, _, pending = pending.partition(b"\r\n\r\n")
                        length = content_length(head)
                        while len(pending) < length:
                            pending += receive()
                        pending = pending[length:]
                        step = owner._next()
                        if step is None:
                            return
                        sock.sendall(step.answer)
                        if step.later:
                            time.sleep(step.delay)
                            sock.sendall(step.later)
                        if step.close:
                            return
                except (OSError, PeerClosed):
                    pass
                finally:
                    hit.done = True
                    owner.connections.changed()

        server = _Server(self._bind, Handler)
        server.owner = owner
        return server
