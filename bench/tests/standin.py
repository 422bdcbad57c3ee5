"""A loopback TCP server for the harness tests' stand-ins: it accepts on a thread of its own and
serves each connection on a thread of its own with serve(conn), which subclasses provide."""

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
