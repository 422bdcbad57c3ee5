"""A tiny HTTP CONNECT proxy that stands in for the network between the binary
and the service: it tunnels CONNECT to the known API host names to the fake
service and refuses every other target."""

from __future__ import annotations

import dataclasses
import socket
import socketserver

from .net import IO_TIMEOUT, BackgroundServer, PeerClosed, Records, TrackingTCPServer, pipe, recv_head


@dataclasses.dataclass
class ConnectAttempt:
    target: str          # the request target as written, host:port
    routed: bool


class _Handler(socketserver.BaseRequestHandler):
    server: "_Server"

    def handle(self) -> None:
        client: socket.socket = self.request
        client.settimeout(IO_TIMEOUT)
        try:
            head, rest = recv_head(client, limit=16384)
        except (PeerClosed, OSError):
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.server.owner.attempts.add(ConnectAttempt(request_line, False))
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        target = parts[1]
        host, _, port = target.rpartition(":")
        destination = self.server.owner.routes.get((host.lower(), int(port) if port.isdigit() else -1))
        self.server.owner.attempts.add(ConnectAttempt(target, destination is not None))
        if destination is None:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(destination, timeout=IO_TIMEOUT)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self.server.track(upstream)
        try:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            client.settimeout(None)
            upstream.settimeout(None)
            pipe(client, upstream)
        except OSError:
            pass
        finally:
            self.server.untrack(upstream)
            upstream.close()


class _Server(TrackingTCPServer):
    owner: "ConnectRouter"


class ConnectRouter(BackgroundServer):
    """routes maps (host name, port) of each allowed CONNECT target to the local
    (address, port) it is tunnelled to."""

    def __init__(self, routes: dict[tuple[str, int], tuple[str, int]], host: str = "127.0.0.1", port: int = 0):
        self.routes = {(h.lower(), p): dest for (h, p), dest in routes.items()}
        self._bind = (host, port)
        self.attempts: Records[ConnectAttempt] = Records()

    def _make_server(self) -> _Server:
        server = _Server(self._bind, _Handler)
        server.owner = self
        return server

    @property
    def url(self) -> str:
        host, port = self.address
        return f"http://{host}:{port}"
