"""A destination server that records exactly the bytes it receives.

In "http" mode it reads one request (head, then a body of Content-Length bytes)
and answers a small fixed body; in "echo" mode it sends back whatever arrives
until the peer closes. `greeting` is sent first on every connection, for
destinations that speak before the client does.
"""

from __future__ import annotations

import dataclasses
import socket
import socketserver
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
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length" and value.strip().isdigit():
                    length = int(value.strip())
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
