"""Socket helpers shared by the fakes: bounded reads, a two-way pipe, a record log."""

from __future__ import annotations

import socket
import socketserver
import threading
import time
from typing import Callable, Generic, TypeVar

T = TypeVar("T")

# No fake waits on a silent peer for longer than this.
IO_TIMEOUT = 15.0


class PeerClosed(Exception):
    """The peer closed the stream before the awaited bytes arrived."""


def recv_exact(sock: socket.socket, n: int) -> bytes:
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise PeerClosed(bytes(data))
        data += chunk
    return bytes(data)


def recv_head(sock: socket.socket, limit: int = 65536) -> tuple[bytes, bytes]:
    """Reads up to the blank line ending an HTTP head: (head with its CRLFCRLF, bytes after it)."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            raise PeerClosed(bytes(data))
        chunk = sock.recv(4096)
        if not chunk:
            raise PeerClosed(bytes(data))
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return bytes(data[:end]), bytes(data[end:])


def pipe(a: socket.socket, b: socket.socket, on_bytes: Callable[[str, bytes], None] | None = None) -> None:
    """Copies both ways until both directions have ended; then closes both sockets.

    An end of stream in one direction is passed on as a half-close, so a peer that
    sends its request and shuts down its side still gets the answer.
    """

    def copy(src: socket.socket, dst: socket.socket, tag: str) -> None:
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                if on_bytes:
                    on_bytes(tag, chunk)
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    other = threading.Thread(target=copy, args=(b, a, "down"), daemon=True)
    other.start()
    copy(a, b, "up")
    other.join(IO_TIMEOUT * 4)
    for s in (a, b):
        try:
            s.close()
        except OSError:
            pass


class Records(Generic[T]):
    """A thread-safe list of records that a test can wait on."""

    def __init__(self) -> None:
        self._items: list[T] = []
        self._cond = threading.Condition()

    def add(self, item: T) -> T:
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()
        return item

    def readd(self, item: T) -> None:
        """Puts back a record that a clear() took out while it was still being
        written (a connection opened before the clear that is used after it)."""
        with self._cond:
            if not any(x is item for x in self._items):
                self._items.append(item)
            self._cond.notify_all()

    def changed(self) -> None:
        """Wakes waiters after a record already in the list was updated in place."""
        with self._cond:
            self._cond.notify_all()

    def clear(self) -> None:
        with self._cond:
            self._items.clear()

    def all(self) -> list[T]:
        with self._cond:
            return list(self._items)

    def __len__(self) -> int:
        with self._cond:
            return len(self._items)

    def wait_for(self, predicate: Callable[[list[T]], bool], timeout: float = 10.0) -> list[T]:
        """Waits until predicate(records) holds; returns the records, or raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self._items):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"condition not met within {timeout}s; records: {self._items!r}")
                self._cond.wait(left)
            return list(self._items)


class TrackingTCPServer(socketserver.ThreadingTCPServer):
    """A threaded TCP server whose open connections are closed on stop."""

    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False
    # Bursts of a thousand connections wait in the kernel's queue, not in SYN retries.
    request_queue_size = 4096

    def __init__(self, address, handler, family=socket.AF_INET):
        self.address_family = family
        self._open: set[socket.socket] = set()
        self._open_lock = threading.Lock()
        super().__init__(address, handler)

    def track(self, sock: socket.socket) -> None:
        with self._open_lock:
            self._open.add(sock)

    def untrack(self, sock: socket.socket) -> None:
        with self._open_lock:
            self._open.discard(sock)

    def process_request(self, request, client_address):
        self.track(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        self.untrack(request)
        super().shutdown_request(request)

    def close_all(self) -> None:
        with self._open_lock:
            socks, self._open = list(self._open), set()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass


class BackgroundServer:
    """start()/stop() around a socketserver served on its own thread."""

    server: socketserver.BaseServer | None = None

    def _make_server(self) -> socketserver.BaseServer:
        raise NotImplementedError

    def start(self):
        self.server = self._make_server()
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=type(self).__name__, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        close_all = getattr(self.server, "close_all", None)
        if close_all:
            close_all()
        self._thread.join(5)
        self.server = None

    @property
    def address(self) -> tuple[str, int]:
        host, port = self.server.server_address[:2]
        return host, port

    @property
    def port(self) -> int:
        return self.address[1]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
