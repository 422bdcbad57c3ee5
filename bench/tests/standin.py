"""A loopback TCP server for the harness tests' stand-ins: it accepts on a thread of its own and
serves each connection on a thread of its own with serve(conn), which subclasses provide; and
read_exact, for the stand-ins that speak SOCKS5."""

import socket
import threading


class ThreadedServer:
    def __init__(self, backlog=128):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


def read_exact(conn, n):
    """Exactly n bytes from conn; EOFError if it ends first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data
