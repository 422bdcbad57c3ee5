"""Runs the vireoproxy binary and watches its output."""

from __future__ import annotations

import datetime
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import IO

# Proxy settings of the caller's environment never reach the binary.
_PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
               "NO_PROXY", "no_proxy")

LOG_FOLDER = "vireoproxy_logs"


def binary_env(router_url: str | None, ca_file: str | os.PathLike | None,
               ca_dir: str | os.PathLike | None = None, extra: dict[str, str] | None = None) -> dict[str, str]:
    """The environment for the binary: HTTPS through the router, the test CA as trust root."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
    if router_url:
        env["HTTPS_PROXY"] = env["https_proxy"] = router_url
    if ca_file:
        env["SSL_CERT_FILE"] = str(ca_file)
    if ca_dir:
        env["SSL_CERT_DIR"] = str(ca_dir)
    env.update(extra or {})
    return env


def free_port(host: str = "127.0.0.1") -> int:
    """A port of `host` that is free now, below the kernel's ephemeral range:
    one the kernel handed out could go to another test's outgoing connection
    before the process that was given it binds it."""
    import random
    for _ in range(500):
        port = random.randrange(10000, 15000)
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port of {host} in 10000-15000")


class VireoProcess:
    """One run of the binary in its own working directory; output is collected
    line by line on background threads."""

    def __init__(self, binary: str | os.PathLike, args: list[str], cwd: str | os.PathLike, env: dict[str, str]):
        self.args = [str(binary), *args]
        self.cwd = Path(cwd)
        self._out: list[bytes] = []
        self._err: list[bytes] = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(self.args, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream: IO[bytes], sink: list[bytes]) -> None:
        for line in iter(stream.readline, b""):
            with self._cond:
                sink.append(line)
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._cond.notify_all()

    # -- output -----------------------------------------------------------
    @property
    def stdout(self) -> str:
        with self._cond:
            return b"".join(self._out).decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        with self._cond:
            return b"".join(self._err).decode("utf-8", "replace")

    def wait_for_stdout(self, pattern: str, timeout: float = 10.0) -> re.Match:
        """Waits for a full stdout line matching the regular expression."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._out:
                    if line.endswith(b"\n"):
                        match = regex.fullmatch(line[:-1].decode("utf-8", "replace"))
                        if match:
                            return match
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError(f"no stdout line matching {pattern!r} within {timeout}s; "
                                         f"exit={self.proc.poll()} stdout={self.stdout!r} stderr={self.stderr!r}")
                self._cond.wait(min(left, 0.1))

    def wait_exit(self, timeout: float = 15.0) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout}s; stdout={self.stdout!r} "
                                 f"stderr={self.stderr!r}") from None
        for t in self._readers:
            t.join(5)
        return code

    def wait_listening(self, port: int, timeout: float = 10.0) -> None:
        """Waits until 127.0.0.1:port accepts a connection (or the process ends)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise AssertionError(f"exited with {self.proc.returncode} before listening on {port}; "
                                     f"stdout={self.stdout!r} stderr={self.stderr!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing listening on {port} after {timeout}s")
            time.sleep(0.02)

    @property
    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        for t in self._readers:
            t.join(5)

    # -- log --------------------------------------------------------------
    def log_files(self) -> list[Path]:
        return sorted((self.cwd / LOG_FOLDER).glob("*.log"))

    def log_lines(self) -> list[str]:
        """All lines of the log files in the working directory, oldest day first."""
        lines: list[str] = []
        for path in self.log_files():
            lines += path.read_text(encoding="utf-8", errors="replace").splitlines()
        return lines

    def log_messages(self) -> list[str]:
        return [parse_log_line(line)["msg"] for line in self.log_lines()]


_LOG_LINE = re.compile(r'time="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" level=([a-z]+)(?: msg=(.*))?')


def parse_log_line(line: str) -> dict[str, str]:
    """Splits one log line into time, level and msg (msg unquoted)."""
    match = _LOG_LINE.fullmatch(line)
    if not match:
        raise AssertionError(f"log line not in time/level/msg form: {line!r}")
    raw = match.group(3) or ""
    return {"time": match.group(1), "level": match.group(2), "msg": _unquote(raw), "raw_msg": raw}


_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "a": "\a", "b": "\b", "f": "\f", "v": "\v", '"': '"', "\\": "\\"}


def _unquote(raw: str) -> str:
    if not raw.startswith('"'):
        return raw
    if len(raw) < 2 or not raw.endswith('"'):
        raise AssertionError(f"badly quoted log value: {raw!r}")
    out, i, body = [], 0, raw[1:-1]
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = body[i + 1]
        if nxt in _ESCAPES:
            out.append(_ESCAPES[nxt])
            i += 2
        elif nxt == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif nxt == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        elif nxt == "U":
            out.append(chr(int(body[i + 2:i + 10], 16)))
            i += 10
        else:
            raise AssertionError(f"unknown escape in log value: {raw!r}")
    return "".join(out)


def log_value(text: str) -> str:
    """How the log writes a value: bare when it has only safe characters, else quoted."""
    if re.fullmatch(r"[A-Za-z0-9\-./@^_+]*", text):
        return text
    out = []
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\n\r\t\a\b\f\v":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t", "\a": "\\a", "\b": "\\b",
                        "\f": "\\f", "\v": "\\v"}[ch])
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def today_log_names() -> set[str]:
    """File names the log may have right now (two around midnight)."""
    now = datetime.datetime.now()
    return {f"{d:%Y-%m-%d}.log" for d in (now, now - datetime.timedelta(seconds=5))}
