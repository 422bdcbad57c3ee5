"""A real SOCKS5 server (microsocks, from Debian) as a node of static lines:
C, so that a test's traffic is not bounded by a Python stand-in."""

from __future__ import annotations

import shutil
import socket
import subprocess
import time

import pytest

from .process import free_port


class Microsocks:
    def __init__(self, user: str, password: str):
        binary = shutil.which("microsocks")
        if binary is None:
            pytest.skip("microsocks is not installed (scripts/setup installs it)")
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "-i", "127.0.0.1", "-p", str(self.port), "-u", user, "-P", password],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError(f"microsocks did not start: {self.proc.stderr.read()!r}")
                time.sleep(0.05)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stderr.close()
