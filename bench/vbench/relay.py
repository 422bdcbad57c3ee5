"""The delay relay: makes a node on loopback look distant (`loadgen relay`).

Every chunk is held for half the round-trip time in each direction, in order. The kernel
completes a TCP handshake before the relay even accepts the connection, so its round trip is
charged to the first bytes instead: bytes from the client reach the node no sooner than
RTT + RTT/2 after the relay accepted the connection. A client that connects and sends at once
therefore waits two round trips for its first answer byte, as it would over a real distance.
The relay counts the connections it accepted (node connections opened) and those still open.
"""

import json
import os
import selectors
import subprocess
import time

from .procs import StartError, Supervisor
from .services import HOST


class Relay:
    """One relay process with a listening port in front of each target (host, port)."""

    def __init__(self, sup: Supervisor, loadgen, targets, rtt_ms=0.0, name="relay"):
        self.sup, self.loadgen, self.targets, self.name = sup, loadgen, list(targets), name
        self.rtt_ms = rtt_ms
        self.child = None
        self.ports = []
        self._buf = b""

    def start(self):
        argv = [str(self.loadgen), "relay", "--rtt", str(self.rtt_ms)]
        for host, port in self.targets:
            argv += ["--to", f"{host}:{port}"]
        self.child = self.sup.start(self.name, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.ports = self._event(10)["ports"]
        except StartError:
            self.stop()
            raise
        if len(self.ports) != len(self.targets):
            self.stop()
            raise StartError(f"{self.name}: listening on {self.ports} for {len(self.targets)} targets")
        return self

    @property
    def pid(self):
        return self.child.pid

    def address(self, i=0):
        return HOST, self.ports[i]

    def stats(self):
        """{"accepted": connections accepted so far, "open": relayed connections still open}."""
        answer = self._ask("stats")
        return {"accepted": answer["accepted"], "open": answer["open"]}

    def set_rtt(self, rtt_ms):
        """The round trip for connections accepted from now on; those open keep theirs."""
        self._ask(f"rtt {rtt_ms}")
        self.rtt_ms = rtt_ms

    def stop(self):
        if self.child is not None:
            self.sup.stop(self.child)
            self.child = None

    def _ask(self, line):
        try:
            self.child.popen.stdin.write(line.encode() + b"\n")
            self.child.popen.stdin.flush()
        except (BrokenPipeError, AttributeError):
            raise StartError(f"{self.name} is not running") from None
        answer = self._event(10)
        if answer.get("event") == "error":
            raise StartError(f"{self.name} did not take {line!r}")
        return answer

    def _event(self, timeout):
        """The next line the relay prints, as JSON."""
        out = self.child.popen.stdout
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(out, selectors.EVENT_READ)
            while b"\n" not in self._buf:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise StartError(f"{self.name}: no answer within {timeout} s:\n{self.child.log_tail()}")
                chunk = os.read(out.fileno(), 4096)
                if not chunk:
                    raise StartError(f"{self.name} ended (status {self.child.popen.wait()}):\n"
                                     f"{self.child.log_tail()}")
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line)
