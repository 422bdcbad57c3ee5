"""A killed line replaced on its own port under load (figure `heal`).

vireoproxy binds LINES ordinary lines with renewal on (`/api/get_ip?num=LINES&renew=1`) through
the sandbox's fake service, which grants a fresh line (exit address, serial, node name) on every
line-list call. Every line's node is one `HealNode` on port 80 of a loopback address of this run's
own: a SOCKS5 node that grants every request (carrying it to the origin, or answering the
first-use request with an IP-information page itself) except those of the user names in
`killed`, which it answers 04 (host unreachable).

Clients open new CONNECT tunnels at a steady rate, open-loop, spread round-robin over the ports,
each to one of DESTINATIONS (the line must fail towards two destinations at least to count as
dead), and each fetches the origin's small file through its tunnel. After the warm-up, the line of
the first port is killed at the node. The figures (`figures`): the client connections of that port
that failed from the kill on, and the time from the node's third refusal of the killed line to its
first grant of a client's request on the port's new line.
"""

import asyncio
import json
import os
import threading
import time
import urllib.request

from . import report, vireo  # also puts the test fakes on the import path
from .services import HOST

LINES = 10
RATE = 200.0              # new client connections per second, over all ports
WARMUP = 2.0              # seconds of load before the kill
AFTER_KILL = 6.0          # seconds of load after it
NODE_NAME = "heal"
NODE_LABEL = "a scripted SOCKS5 node for every line, one of them killed (04 host unreachable) under load"
DESTINATIONS = tuple(f"site{i}.heal.test" for i in range(4))
TARGET_FAILED = 3
TARGET_HEAL_S = 2.0
CLIENT_TIMEOUT = 10.0


def node_host():
    """A loopback address of this run's own, so that the node's port 80 meets no other run's."""
    pid = os.getpid()
    return f"127.38.{pid >> 8 & 255}.{(pid & 255) or 1}"


def line_picker():
    """A line picker for the fake service that grants new lines on every call, never one twice."""
    from fakes import Line

    counter = iter(range(1, 1 << 16))

    def pick(account, fields):
        lines = []
        for _ in range(max(int(fields.get("num") or 0), 0)):
            n = next(counter)
            lines.append(Line(ip=f"10.38.{n >> 8 & 255}.{n & 255}", sn=f"H{n}", server=f"heal-{n}", country="US",
                              continent="North America"))
        return lines
    return pick


class HealNode:
    """The SOCKS5 node of every line. `events` records (monotonic time, user name, destination
    host, reply code) for every request answered."""

    def __init__(self, host, origin_port, first_use_host):
        self.host, self.origin_port, self.first_use_host = host, origin_port, first_use_host
        self.killed = set()
        self.events = []
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    async def _listen(self):
        self._server = await asyncio.start_server(self._serve, self.host, 80, backlog=4096, reuse_address=True)

    async def _unlisten(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()

    def start(self):
        self._call(self._listen())
        return self

    def stop(self):
        self._call(self._unlisten())
        self._loop.call_soon_threadsafe(self._loop.stop)

    def kill(self, user):
        self._loop.call_soon_threadsafe(self.killed.add, user)

    async def _serve(self, reader, writer):
        try:
            head = await reader.readexactly(2)
            await reader.readexactly(head[1])
            # Ordinary lines speak version 6 of the greeting; every answer carries the client's.
            writer.write(bytes([head[0], 2]))
            _, ulen = await reader.readexactly(2)
            user = (await reader.readexactly(ulen)).decode(errors="replace")
            (plen,) = await reader.readexactly(1)
            await reader.readexactly(plen)
            writer.write(b"\x01\x00")
            req = await reader.readexactly(4)
            if req[3] != 3:
                return
            (hlen,) = await reader.readexactly(1)
            host = (await reader.readexactly(hlen + 2))[:-2].decode(errors="replace")
            code = 4 if user in self.killed else 0
            self.events.append((time.monotonic(), user, host, code))
            writer.write(bytes([head[0], code, 0, 1, 127, 0, 0, 1, 0, 0]))
            if code:
                return
            if host == self.first_use_host:
                await self._ip_page(reader, writer, user)
            else:
                await self._carry(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _ip_page(reader, writer, user):
        await reader.readuntil(b"\r\n\r\n")
        # The exit address is the one field of the composed user name that looks like one.
        ip = next((f for f in user.split("-") if f.count(".") == 3), "")
        body = json.dumps({"ip": ip}).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        await writer.drain()

    async def _carry(self, reader, writer):
        o_reader, o_writer = await asyncio.open_connection(HOST, self.origin_port)

        async def pipe(src, dst):
            try:
                while chunk := await src.read(65536):
                    dst.write(chunk)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, o_writer), pipe(o_reader, writer))


async def _client(port, destination, origin_port):
    """One CONNECT tunnel through `port` and a GET of the small file in it; None when it worked,
    else what went wrong."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), CLIENT_TIMEOUT)
    except (OSError, asyncio.TimeoutError) as e:
        return f"connect: {type(e).__name__}"
    try:
        writer.write(f"CONNECT {destination}:{origin_port} HTTP/1.1\r\nHost: {destination}\r\n\r\n".encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), CLIENT_TIMEOUT)
        if not head.startswith(b"HTTP/1.1 200"):
            return head.split(b"\r\n", 1)[0].decode(errors="replace")
        writer.write(f"GET /small HTTP/1.1\r\nHost: {destination}\r\nConnection: close\r\n\r\n".encode())
        answer = await asyncio.wait_for(reader.read(-1), CLIENT_TIMEOUT)
        return None if answer.startswith(b"HTTP/1.1 200") else f"answer {answer[:20]!r}"
    except asyncio.IncompleteReadError as e:
        first = e.partial.split(b"\n", 1)[0].strip()
        return f"closed after {first.decode(errors='replace')!r}"
    except (asyncio.TimeoutError, ConnectionError) as e:
        return type(e).__name__
    finally:
        writer.close()


async def drive(ports, origin_port, rate, seconds, at=(), outcomes=None):
    """New clients at `rate` per second for `seconds`, round-robin over `ports`; `at` holds
    (seconds from the start, callable) to run at those times. Returns (port, started, ended,
    None or the failure) for every client."""
    outcomes = [] if outcomes is None else outcomes
    pending = sorted(at, key=lambda a: a[0])
    t0 = time.monotonic()
    tasks = []

    async def one(i, port):
        started = time.monotonic()
        why = await _client(port, DESTINATIONS[i // len(ports) % len(DESTINATIONS)], origin_port)
        outcomes.append((port, started, time.monotonic(), why))

    for i in range(int(rate * seconds)):
        due = t0 + i / rate
        while pending and t0 + pending[0][0] <= due:
            pending.pop(0)[1]()
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        tasks.append(asyncio.create_task(one(i, ports[i % len(ports)])))
    await asyncio.gather(*tasks)
    return outcomes


def figures(kill_at, killed_user, new_user, killed_port, node_events, outcomes):
    """The figure from what the node answered and how the clients fared.

    node_events: (time, user name, destination host, reply code) of each request the node
    answered; only client destinations (DESTINATIONS) count. outcomes: (port, started, ended,
    None or the failure) per client. Returns the killed port's client failures from the kill on,
    the other failures, the node's refusals of the killed line, and the seconds from the third
    of them to the first client request granted on the new line, and to the new line's first-use
    request (the renewal reaching the node); None when either end is missing."""
    client = [e for e in node_events if e[2] in DESTINATIONS]
    faults = sorted(t for t, user, _, code in client if user == killed_user and code and t >= kill_at)
    third = faults[2] if len(faults) >= 3 else None

    def since_third(events):
        times = [t for t, user, _, code in events if new_user and user == new_user and code == 0]
        return min(times) - third if times and third is not None else None
    failed = [o for o in outcomes if o[3] is not None]
    failed_killed = [o for o in failed if o[0] == killed_port and o[1] >= kill_at]
    return {
        "conns": len(outcomes),
        "failed_killed": len(failed_killed),
        "failed_others": len(failed) - len(failed_killed),
        "line_faults": len(faults),
        "heal_s": since_third(client),
        "first_use_s": since_third([e for e in node_events if e[2] not in DESTINATIONS]),
        "failures": sorted({o[3] for o in failed}),
    }


def _ports(api_port):
    with urllib.request.urlopen(f"http://{HOST}:{api_port}/api/ports", timeout=30) as answer:
        return {row["port"]: row for row in json.loads(answer.read())}


def _user_of(node, ip):
    return next((user for _, user, _, _ in node.events if f"-{ip}-" in user), None)


def _wait(check, seconds, what):
    deadline = time.monotonic() + seconds
    while not (got := check()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"heal: {what} within {seconds:g} s")
        time.sleep(0.1)
    return got


def measure(svc, node, origin_port, rate=RATE, warmup=WARMUP, after_kill=AFTER_KILL):
    """One run against a started vireoproxy whose renewing ports are `svc.ports`; returns the
    figure's values."""
    ports = svc.ports
    rows = _wait(lambda: (r := _ports(svc.api_port)) and all(r[p]["exit_ip"] for p in ports) and r, 30,
                 "no first-use answer on every port")
    killed_port = ports[0]
    old_ip = rows[killed_port]["ip"]
    killed_user = _user_of(node, old_ip)
    kill_at = []

    def kill():
        kill_at.append(time.monotonic())
        node.kill(killed_user)

    outcomes = asyncio.run(drive(ports, origin_port, rate, warmup + after_kill, [(warmup, kill)]))
    row = _ports(svc.api_port)[killed_port]
    new_user = _user_of(node, row["ip"]) if row["ip"] != old_ip else None
    values = figures(kill_at[0], killed_user, new_user, killed_port, node.events, outcomes)
    values.update(renewals=row["renewals"], state=row["health"]["state"], old_ip=old_ip, new_ip=row["ip"],
                  rate=rate, ports=len(ports))
    return values


def meets(values):
    """Whether one run met the target."""
    return (values["failed_killed"] <= TARGET_FAILED and values["heal_s"] is not None
            and values["heal_s"] <= TARGET_HEAL_S)


def description(rate=RATE, warmup=WARMUP, after_kill=AFTER_KILL):
    return (f"Healing: vireoproxy binds {LINES} lines with renewal on (get_ip num={LINES} renew=1; the fake service "
            f"grants a fresh line on every call); {rate:g} new CONNECT tunnels a second, open-loop, round-robin over "
            f"the ports to {len(DESTINATIONS)} destinations, each fetching the small file; after {warmup:g} s the "
            f"node answers every request of the first port's line 04 (host unreachable), and the load goes on "
            f"{after_kill:g} s. Failed: that port's client connections that failed from the kill on (the other "
            f"ports' failures beside them); healed in: from the node's third refusal of the killed line to its first "
            f"grant of a client's request on the port's new line (each port gets a new client every "
            f"{LINES / rate * 1000:g} ms); new line's first-use: from that refusal to the node's grant of the new "
            f"line's first-use request. Target: at most {TARGET_FAILED} failed "
            f"connections per killed line, and the new line carrying traffic within {TARGET_HEAL_S:g} s of the "
            f"third fault.")


def run(sup, workdir, origin_port, runs, records, account_user, account_password, progress=print):
    """`runs` runs, each with a fresh node and vireoproxy; appends a record per run and returns
    the figure's notes."""
    if not os.access(vireo.BINARY, os.X_OK):
        return ["Healing: not measured, it needs vireoproxy."]
    if os.geteuid() != 0:
        return ["Healing: not measured, its node listens on port 80 (as every ordinary line's node), which needs root."]
    notes = [description()]
    box = vireo.sandbox(workdir)
    for r in range(runs):
        rec = {"figure": "heal", "node": NODE_NAME, "protocol": "connect", "mode": f"{RATE:g}/s over {LINES} ports",
               "tool": "vireoproxy", "kind": "vireoproxy", "run": r + 1}
        node = HealNode(node_host(), origin_port, box.first_use_host())
        svc = None
        try:
            node.start()  # port 80, as every ordinary line's node: it needs root
            svc = vireo.RenewingVireo(sup, workdir, node.host, LINES, box, account_user, account_password,
                                      line_picker(), name=f"vireoproxy-heal-{r + 1}").start()
            v = rec["values"] = measure(svc, node, origin_port)
            progress(f"[heal {r + 1}/{runs}] {v['failed_killed']} failed on the killed port, "
                     f"{v['failed_others']} elsewhere, of {v['conns']:,}; healed in {report.fmt(v['heal_s'])} s, "
                     f"first-use of the new line after {report.fmt(v['first_use_s'])} s "
                     f"({v['old_ip']} -> {v['new_ip']}, renewals {v['renewals']}, {v['state']})" +
                     (f"; failures: {v['failures']}" if v["failures"] else ""))
            if not meets(v):
                notes.append(f"Healing run {r + 1}: target missed ({v['failed_killed']} failed, healed in "
                             f"{report.fmt(v['heal_s'])} s).")
        except Exception as e:  # a failed run is a figure too
            rec["error"] = str(e)
            progress(f"[heal {r + 1}/{runs}] FAILED {e}")
        finally:
            if svc is not None:
                svc.stop()
            node.stop()
        records.append(rec)
    return notes
