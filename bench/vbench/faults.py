"""A node that fails at one handshake step, and clients that must each get one clean refusal.

`FaultyNode` is a SOCKS5 node on loopback whose `mode` says where it gives up: it refuses the
connection, closes after the greeting, after the username/password sub-negotiation or after the
request, stalls for ever, or answers garbage. `run(...)` sends `tries` clients through the proxy
port for every mode, a third each plain HTTP, CONNECT and SOCKS5, and counts how each ended. A
clean end is exactly one refusal (the 403 error reply, or a SOCKS5 failure reply after the method
selection) followed by the end of the stream; anything else (a reset, silence past the dial limit,
a success reply, garbage) is counted as unclean. The proxy's descriptors and threads are read
before and after, once every connection has drained.
"""

import asyncio
import os
import threading
import time

from .procs import thread_count
from .services import HOST

MODES = ("refuse", "after-greeting", "after-auth", "after-request", "stall", "garbage")


class FaultyNode:
    def __init__(self, port):
        self.port = port
        self.mode = "after-greeting"
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._stalled = []
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    async def _listen(self):
        if self._server is None:
            self._server = await asyncio.start_server(self._serve, HOST, self.port, backlog=4096, reuse_address=True)

    async def _unlisten(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        for w in self._stalled:
            w.close()
        self._stalled.clear()

    def start(self):
        self._call(self._listen())
        return self

    def set_mode(self, mode):
        self.mode = mode
        self._call(self._unlisten() if mode == "refuse" else self._listen())

    def stop(self):
        self._call(self._unlisten())
        self._loop.call_soon_threadsafe(self._loop.stop)

    async def _serve(self, reader, writer):
        mode = self.mode
        try:
            head = await reader.readexactly(2)
            await reader.readexactly(head[1])
            if mode == "after-greeting":
                return
            if mode == "stall":
                self._stalled.append(writer)
                await reader.read()  # until the proxy gives up
                return
            if mode == "garbage":
                writer.write(b"HTTP/1.1 400 Bad Request\r\n\r\n" + os.urandom(64))
                await writer.drain()
                return
            writer.write(bytes([head[0], 2]))
            await writer.drain()
            _, ulen = await reader.readexactly(2)
            await reader.readexactly(ulen)
            (plen,) = await reader.readexactly(1)
            await reader.readexactly(plen)
            if mode == "after-auth":
                return
            writer.write(b"\x01\x00")
            await writer.drain()
            req = await reader.readexactly(4)
            length = {1: 4, 4: 16}.get(req[3])
            if length is None:
                (length,) = await reader.readexactly(1)
            await reader.readexactly(length + 2)
            # after-request: gone without a reply
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


def _socks_connect(host, port):
    return bytes([5, 1, 0, 3, len(host)]) + host.encode() + port.to_bytes(2, "big")


# What each kind of client sends, and how a clean refusal begins.
CLIENTS = {
    "http": (b"GET http://fault.test/ HTTP/1.1\r\nHost: fault.test\r\n\r\n", b"HTTP/1.1 403 "),
    "connect": (b"CONNECT fault.test:443 HTTP/1.1\r\n\r\n", b"HTTP/1.1 403 "),
    "socks5": (b"\x05\x01\x00" + _socks_connect("fault.test", 443), b"\x05\x00\x05"),
}


async def _try(port, kind, limit):
    sent, clean_start = CLIENTS[kind]
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
    except (OSError, asyncio.TimeoutError) as e:
        return f"connect: {type(e).__name__}"
    try:
        writer.write(sent)
        await writer.drain()
        got = await asyncio.wait_for(reader.read(-1), limit)
    except asyncio.TimeoutError:
        return "no end within the limit"
    except ConnectionResetError:
        return "reset"
    finally:
        writer.close()
    if not got.startswith(clean_start):
        return f"began {got[:12]!r}"
    if kind == "socks5" and (len(got) != 12 or got[3] == 0):
        return f"SOCKS reply {got[2:]!r}"
    if kind != "socks5" and b"200 Connection established" in got:
        return "announced a tunnel"
    return None


async def _tries(port, tries, limit, width):
    kinds = list(CLIENTS)
    outcomes = {}
    sem = asyncio.Semaphore(width)

    async def one(i):
        async with sem:
            why = await _try(port, kinds[i % 3], limit)
        outcomes[why] = outcomes.get(why, 0) + 1

    await asyncio.gather(*(one(i) for i in range(tries)))
    return outcomes


def _fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def run(node, proxy_port, pid, tries, dial_limit=30.0):
    """{mode: {"clean": n, "unclean": {reason: n}, "seconds": s}} plus descriptor and thread
    counts before and after."""
    result = {"fds_before": _fds(pid), "threads_before": thread_count(pid), "modes": {}}
    for mode in MODES:
        node.set_mode(mode)
        t0 = time.monotonic()
        # Stalls last the whole dial limit each: they all wait at once.
        width = tries if mode == "stall" else 256
        outcomes = asyncio.run(_tries(proxy_port, tries, dial_limit + 15, width))
        clean = outcomes.pop(None, 0)
        result["modes"][mode] = {"clean": clean, "unclean": outcomes, "seconds": round(time.monotonic() - t0, 1)}
        print(f"[faults] {mode}: {clean:,} of {tries:,} clean" + (f", unclean {outcomes}" if outcomes else ""),
              flush=True)
    node.set_mode("after-greeting")
    deadline = time.monotonic() + 30
    while _fds(pid) > result["fds_before"] and time.monotonic() < deadline:
        time.sleep(0.5)
    result["fds_after"] = _fds(pid)
    result["threads_after"] = thread_count(pid)
    return result
