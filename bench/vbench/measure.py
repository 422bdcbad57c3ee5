"""One measurement each: a bulk download, a timed run of small requests, a set of idle tunnels.

Each returns a dict of figures, or raises MeasureError with the reason; nothing here decides how
runs are repeated or compared.
"""

import json
import os
import selectors
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from .procs import Supervisor, cpu_seconds, machine_cpu, process_tree, rss_kb, thread_cpu_seconds, thread_count
from .services import BENCH_DIR, HOST

GIB = 1 << 30


class MeasureError(RuntimeError):
    pass


@dataclass
class Route:
    """How a client reaches the origin: straight ("direct"), or through a proxy on `port` by
    plain HTTP proxying ("http"), a CONNECT tunnel ("connect") or SOCKS5 ("socks5"). With
    `spread`, (port, user) pairs of more ports of the same proxy (or of more nodes), the rate
    load is spread over `port` and those, each port's connections with its own user name."""
    via: str
    port: int = 0
    user: str = ""
    password: str = ""
    pid: int = 0  # the proxy process whose CPU and memory are read; 0 for none
    spread: tuple = ()
    also: tuple = ()  # more processes whose CPU time counts with pid's in a request rate (spread nodes)

    def loadgen_args(self):
        args = ["--via", self.via]
        hops = [(self.port, self.user), *self.spread]
        if self.via != "direct":
            args += ["--proxy", ",".join(f"{HOST}:{port}" for port, _ in hops)]
        users = [user for _, user in hops]
        if len(set(users)) > 1:
            args += ["--users", ",".join(users), "--pass", self.password]
        elif self.user:
            args += ["--user", self.user, "--pass", self.password]
        return args


@dataclass
class Settings:
    loadgen: Path
    origin_port: int
    big_size: int
    duration: float
    warmup: float
    conns: int
    threads: int = 1         # the load generator's event loops (threads) for request rates
    sources: int = 0         # request rates from 127.0.0.2 onwards, over this many addresses (0: 127.0.0.1)
    http_tool: str = "wrk"   # "wrk" or "loadgen" for plain HTTP request rates
    settle: float = 1.0      # seconds for a proxy's memory to settle before RSS is read
    extra_timeout: float = 60.0
    notes: list = field(default_factory=list)

    @property
    def origin(self):
        return f"{HOST}:{self.origin_port}"


def _last_json(text):
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    raise MeasureError(f"no result line in output: {text[-300:]!r}")


def _run(argv, timeout, env=None):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise MeasureError(f"{Path(argv[0]).name} did not finish within {timeout:.0f} s") from None
    return r


def bulk(s: Settings, route: Route):
    """Downloads the big file once; MB/s (10^6 bytes) and the proxy's CPU seconds per GiB."""
    cpu0 = cpu_seconds(route.pid) if route.pid else None
    r = _run([str(s.loadgen), "bulk", *route.loadgen_args(), "--target", s.origin, "--path", "/big",
              "--expect", str(s.big_size), "--timeout", str(s.extra_timeout + s.big_size / 20e6)],
             timeout=s.extra_timeout * 2 + s.big_size / 20e6)
    out = _last_json(r.stdout) if r.stdout.strip() else {"error": r.stderr.strip()[-300:]}
    if "error" in out or r.returncode != 0:
        raise MeasureError(out.get("error") or r.stderr.strip()[-300:])
    result = {"mbps": out["mbps"]}
    if cpu0 is not None:
        result["cpu_s_per_gib"] = (cpu_seconds(route.pid) - cpu0) / (out["bytes"] / GIB)
    return result


def rate(s: Settings, route: Route, close: bool, with_wrk: bool):
    """Small GETs from `s.conns` connections for the set time; requests/s and p50/p99 in ms.
    wrk speaks plain HTTP only (to a proxy or to the origin); tunnels need our load generator."""
    if with_wrk:
        if route.via not in ("http", "direct"):
            raise ValueError("wrk cannot open tunnels")
        return _rate_wrk(s, route, close)
    return _rate_loadgen(s, route, close)


def _check_rate(requests, failures, what):
    if requests == 0:
        raise MeasureError(f"no request completed ({what})")
    # A proxy that fails some requests under load gets no figure: its rate would flatter it.
    if failures > requests / 100:
        raise MeasureError(f"{failures} failed requests against {requests} completed ({what})")


def cpu_ms_per_request(cpu_seconds_used, requests):
    """The proxy's CPU time charged to each completed request, in milliseconds."""
    if cpu_seconds_used is None or requests <= 0:
        return None
    return cpu_seconds_used * 1000.0 / requests


def _run_marked(argv, timeout, pid):
    """Runs the load generator and reads the CPU time of process `pid` (with its threads and
    helpers, procs.cpu_seconds) when the generator marks the start and the end of its measured
    window. Returns (exit status, stdout, stderr, CPU seconds in the window or None)."""
    returncode, out, err, window = _run_window(argv, timeout, pid)
    return returncode, out, err, window and window["cpu"]


def _run_window(argv, timeout, pid, also=()):
    """Runs the load generator and reads, as it marks the start and the end of its measured
    window, the CPU time of process `pid` (none for 0) and of the processes `also`, the
    generator's own and the whole machine's. Returns (exit status, stdout, stderr, window) with
    window None without both marks, else {"seconds", "cpu": those processes' CPU seconds in it
    (None for pid 0), "busiest_thread": the busy share of the busiest thread of process `pid`
    (None for 0), "generator_cpu", "machine_busy": the share of all the machine's CPU time that
    was busy, 0 to 1}."""
    def probe(event, generator):
        return {"at": time.monotonic(), "cpu": sum(cpu_seconds(p) for p in (pid, *also)) if pid else None,
                "threads": thread_cpu_seconds(pid) if pid else {},
                "generator": cpu_seconds(generator), "machine": machine_cpu()}

    returncode, out, err, marks = _run_probed(argv, timeout, probe)
    if not {"measuring", "stopped"} <= marks.keys():
        return returncode, out, err, None
    a, b = marks["measuring"], marks["stopped"]
    ticks = b["machine"][1] - a["machine"][1]
    seconds = b["at"] - a["at"]
    # A thread started inside the window counts from nothing; one that ended in it is not seen.
    busiest = max((used - a["threads"].get(tid, 0.0) for tid, used in b["threads"].items()), default=None)
    return returncode, out, err, {
        "seconds": seconds, "cpu": b["cpu"] - a["cpu"] if pid else None,
        "busiest_thread": busiest / seconds if busiest is not None and seconds > 0 else None,
        "generator_cpu": b["generator"] - a["generator"],
        "machine_busy": (b["machine"][0] - a["machine"][0]) / ticks if ticks else None}


def _run_probed(argv, timeout, probe):
    """Runs the load generator and calls probe(event, the generator's pid) as soon as it prints
    an event line ("measuring", "stopped"). Returns (exit status, stdout, stderr, {event: what
    probe returned})."""
    popen = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    marks = {}
    out = b""
    sel = selectors.DefaultSelector()
    sel.register(popen.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise MeasureError(f"{Path(argv[0]).name} did not finish within {timeout:.0f} s")
            if not sel.select(left):
                continue
            chunk = os.read(popen.stdout.fileno(), 65536)
            if not chunk:
                break
            start = out.rfind(b"\n") + 1
            out += chunk
            for line in out[start:].split(b"\n")[:-1]:
                if line.startswith(b'{"event"'):
                    event = json.loads(line)["event"]
                    marks[event] = probe(event, popen.pid)
        popen.wait(timeout=max(1.0, deadline - time.monotonic()))
    except (MeasureError, subprocess.TimeoutExpired):
        popen.kill()
        popen.wait()
        raise MeasureError(f"{Path(argv[0]).name} did not finish within {timeout:.0f} s") from None
    finally:
        sel.close()
        if popen.poll() is None:  # a probe failed: the generator goes too
            popen.kill()
            popen.wait()
        err = popen.stderr.read().decode(errors="replace")
        popen.stderr.close()
        popen.stdout.close()
    return popen.returncode, out.decode(errors="replace"), err, marks


def _rate_loadgen(s, route, close):
    argv = [str(s.loadgen), "rps", *route.loadgen_args(), "--target", s.origin, "--path", "/small",
            "--conns", str(s.conns), "--threads", str(s.threads), "--duration", str(s.duration),
            "--warmup", str(s.warmup), "--timeout", "10"]
    if close:
        argv.append("--close")
    if s.sources:
        argv += ["--sources", str(s.sources)]
    timeout = s.warmup + s.duration + s.extra_timeout
    # With one connection per request, the proxy's CPU time over the measured window is charged
    # to the requests (each a new connection) completed in it; the generator's own CPU and the
    # machine's tell whether they, rather than the chain, set the rate.
    window = None
    if close:
        returncode, stdout, stderr, window = _run_window(argv, timeout, route.pid, route.also)
    else:
        r = _run(argv, timeout=timeout)
        returncode, stdout, stderr = r.returncode, r.stdout, r.stderr
    if returncode != 0:
        raise MeasureError(stderr.strip()[-300:] or f"load generator exited with {returncode}")
    out = _last_json(stdout)
    failures = out["errors"] + out["non200"] + out["stalled"]
    _check_rate(out["requests"], failures, out["first_error"] or "non-200 answers")
    result = {"rps": out["rps"], "p50_ms": out["p50_ms"], "p99_ms": out["p99_ms"],
              "reconnects_per_request": out["reconnects"] / out["requests"]}
    if window:
        if window["cpu"] is not None:
            result["cpu_ms_per_conn"] = cpu_ms_per_request(window["cpu"], out["requests"])
            result["busiest_thread"] = window["busiest_thread"]
        result["load_busy"] = generator_busy(window["generator_cpu"], window["seconds"], s.threads)
        result["machine_busy"] = window["machine_busy"]
    return result


def generator_busy(cpu_seconds_used, seconds, threads):
    """How busy the load generator's threads were over a window, 0 to 1: near 1, the generator
    itself sets the rate."""
    if seconds <= 0:
        return None
    return cpu_seconds_used / (seconds * threads)


def _rate_wrk(s, route, close):
    # wrk has no warm-up phase of its own: the warm-up time is spent in a short separate run.
    env = dict(os.environ, BENCH_TARGET=s.origin, BENCH_PATH="/small",
               BENCH_ABSOLUTE="1" if route.via == "http" else "0", BENCH_CLOSE="1" if close else "0")
    url = f"http://{HOST}:{route.port if route.via == 'http' else s.origin_port}/"
    script = str(BENCH_DIR / "wrk_proxy.lua")

    def wrk(seconds):
        # wrk counts time in whole seconds.
        argv = ["wrk", "-t1", f"-c{s.conns}", f"-d{max(1, round(seconds))}s", "--timeout", "10s",
                "-s", script, url]
        r = _run(argv, timeout=seconds + s.extra_timeout, env=env)
        if r.returncode != 0:
            raise MeasureError(r.stderr.strip()[-300:] or f"wrk exited with {r.returncode}")
        return _last_json(r.stdout)

    if s.warmup > 0:
        wrk(s.warmup)
    # wrk's whole measured run is the window the proxy's CPU time is read over.
    sample = close and route.pid
    cpu0 = cpu_seconds(route.pid) if sample else None
    out = wrk(s.duration)
    cpu = cpu_seconds(route.pid) - cpu0 if sample else None
    # wrk counts a connection that the server closed between requests as a read error and opens
    # a new one; those are reported as reconnects, not failures (a proxy that breaks responses
    # shows up as failed writes, bad statuses or too few requests).
    failures = out["connect"] + out["write"] + out["status"] + out["timeout"]
    _check_rate(out["requests"], failures, "wrk socket errors or non-2xx answers")
    result = {"rps": out["requests"] / (out["duration_us"] / 1e6), "p50_ms": out["p50_us"] / 1000.0,
              "p99_ms": out["p99_us"] / 1000.0, "reconnects_per_request": out["read"] / out["requests"]}
    if cpu is not None:
        result["cpu_ms_per_conn"] = cpu_ms_per_request(cpu, out["requests"])
    return result


def _read_event(popen, timeout):
    """Next JSON line the hold process prints, within `timeout` seconds."""
    sel = selectors.DefaultSelector()
    sel.register(popen.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    buf = b""
    try:
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise MeasureError(f"no answer from the tunnel holder within {timeout:.0f} s")
            chunk = os.read(popen.stdout.fileno(), 4096)
            if not chunk:
                raise MeasureError(f"tunnel holder ended early (status {popen.wait()})")
            buf += chunk
    finally:
        sel.close()
    return json.loads(buf.split(b"\n", 1)[0])


def _time_wait_sockets():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("tw") + 1])
    return 0


def _wait_for_free_ports(count, limit_s=75.0):
    """Tunnels closed by an earlier cell leave TIME_WAIT sockets on loopback for 60 s. A chain of
    `count` tunnels takes about three local ports per tunnel, and a node that binds its outgoing
    socket before connecting (Dante) cannot take a port held in TIME_WAIT, so wait until enough
    of the ephemeral range is free again."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(x) for x in f.read().split())
    allowed = max(500, (high - low + 1) - 3 * count - 2000)
    deadline = time.monotonic() + limit_s
    while _time_wait_sockets() > allowed and time.monotonic() < deadline:
        time.sleep(1)


def _warm_up(s: Settings, route: Route):
    """A few requests through the route, so that one-time set-up is behind the proxy. A proxy
    that forks its workers on demand (Dante) may take longer than the first try's 0.2 s to
    answer at all on a busy machine; the second try waits longer."""
    for seconds in (0.2, 3.0):
        warm = _run([str(s.loadgen), "rps", *route.loadgen_args(), "--target", s.origin, "--path", "/small",
                     "--conns", "2", "--duration", str(seconds), "--warmup", "0", "--timeout", "10"], timeout=30)
        out = _last_json(warm.stdout) if warm.returncode == 0 else {}
        if out.get("requests"):
            return
    raise MeasureError("warm-up request failed: " + (out.get("first_error") or warm.stderr.strip()[-200:] or
                                                     "no answer"))


def _tell(child, line):
    child.popen.stdin.write(line.encode() + b"\n")
    child.popen.stdin.flush()


def _hold_tunnels(s: Settings, sup: Supervisor, route: Route, name, count):
    """Starts `loadgen hold` with `count` CONNECT tunnels through `route`, each carrying one GET,
    and waits until they all stand. Returns the holder, its time limit and its ready event; the
    caller stops the holder. On a failure it is stopped here."""
    timeout = 60 + count / 100
    holder = sup.start(name, [str(s.loadgen), "hold", *route.loadgen_args(), "--target", s.origin, "--path", "/small",
                              "--count", str(count), "--concurrency", "64", "--timeout", str(timeout)],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready = _read_event(holder.popen, timeout + 10)
        if ready["failed"]:
            raise MeasureError(f"{ready['failed']} of {count} tunnels could not be opened")
    except BaseException:
        sup.stop(holder)
        raise
    return holder, timeout, ready


def tunnels(s: Settings, sup: Supervisor, route: Route, count):
    """Resident memory per idle CONNECT tunnel: `count` tunnels, each carrying one GET so the
    whole chain behind it is set up, then left idle. The proxy's RSS is read before and after;
    at the end every tunnel must still carry a request."""
    _wait_for_free_ports(count)
    # A first tunnel and request outside the count, so one-time set-up is not charged to tunnels.
    _warm_up(s, route)
    time.sleep(s.settle)
    before = rss_kb(route.pid)
    holder, timeout, ready = _hold_tunnels(s, sup, route, f"hold-{count}", count)
    try:
        time.sleep(s.settle)
        after = rss_kb(route.pid)
        _tell(holder, "check")
        checked = _read_event(holder.popen, timeout + 10)
        if checked["failed"]:
            raise MeasureError(f"{checked['failed']} of {count} idle tunnels no longer carried a request")
    finally:
        sup.stop(holder)
    return {"kb_per_tunnel": (after - before) / count, "rss_before_kb": before, "rss_after_kb": after,
            "open_seconds": ready["seconds"]}


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def first_byte(s: Settings, route: Route, ports, rate, relay, hold_after=0.0):
    """New connections at a steady rate, open-loop (loadgen open): `rate` per second on each of
    `ports` of the proxy, for the warm-up and then the measured time. Each sends one GET for the
    small file and reads the whole answer. Returns the time from the start of connect() to the
    first answer byte (p50, p99), node connections the relay accepted per client connection in
    the measured window, the proxy's resident memory and descriptors (its process and its
    children) as the window closes and, with `hold_after`, the relayed connections still open
    that many seconds after it closed (the proxy is the relay's only client then) and how long
    after it closed the relay first had none open (read every 0.25 s, for at most 15 s more)."""
    argv = [str(s.loadgen), "open", "--via", route.via, "--proxy", ",".join(f"{HOST}:{p}" for p in ports),
            "--target", s.origin, "--path", "/small", "--rate", str(rate), "--duration", str(s.duration),
            "--warmup", str(s.warmup), "--timeout", "10"]
    if route.user:
        argv += ["--user", route.user, "--pass", route.password]

    def probe(event, _generator):
        reading = {"relay": relay.stats(), "at": time.monotonic()}
        if event == "stopped":
            reading.update(rss_kb=rss_kb(route.pid), fds=tree_fds(route.pid))
        return reading

    returncode, stdout, stderr, marks = _run_probed(argv, s.warmup + s.duration + s.extra_timeout, probe)
    if returncode != 0:
        raise MeasureError(stderr.strip()[-300:] or f"load generator exited with {returncode}")
    out = _last_json(stdout)
    if not {"measuring", "stopped"} <= marks.keys():
        raise MeasureError("the load generator did not mark its measured window")
    failures = out["errors"] + out["non200"]
    _check_rate(out["completed"], failures, out["first_error"] or "non-200 answers")
    opened = marks["stopped"]["relay"]["accepted"] - marks["measuring"]["relay"]["accepted"]
    result = {"ttfb_p50_ms": out["p50_ms"], "ttfb_p99_ms": out["p99_ms"], "ttfb_max_ms": out["max_ms"],
              "connections": out["connections"], "failed": failures,
              "node_conns_per_conn": opened / out["connections"],
              "rss_kb": marks["stopped"]["rss_kb"], "fds": marks["stopped"]["fds"],
              "lag_max_ms": out["lag_max_ms"]}
    if hold_after:
        result.update(_held_after(relay, marks["stopped"]["at"], hold_after))
    return result


def _held_after(relay, stopped_at, hold_after, poll=0.25, longer=15.0):
    held = none_after = None
    while True:
        now = time.monotonic()
        still_open = relay.stats()["open"]
        if none_after is None and still_open == 0:
            none_after = now - stopped_at
        if held is None and now >= stopped_at + hold_after:
            held = still_open
        if held is not None and (none_after is not None or now >= stopped_at + hold_after + longer):
            return {"node_conns_held_after": held, "none_held_after_s": none_after}
        # One reading lands on the moment itself.
        wait = poll if held is not None else min(poll, stopped_at + hold_after - now)
        time.sleep(max(0.0, wait))


def tree_fds(pid):
    """Open descriptors of a process and its living descendants (forked workers count too)."""
    total = 0
    for p in process_tree(pid):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


def _wait_fds(pid, done, limit_s):
    """Reads the proxy's open descriptors every 0.1 s until done(count) or `limit_s` seconds;
    returns the last count."""
    deadline = time.monotonic() + limit_s
    while True:
        n = open_fds(pid)
        if done(n) or time.monotonic() >= deadline:
            return n
        time.sleep(0.1)


# Source addresses (127.0.0.2 onwards) of idle client connections: tens of thousands of them to
# one port from 127.0.0.1 alone would use up most of its ephemeral ports.
IDLE_SOURCES = 64


def _start_idle(s: Settings, sup: Supervisor, route: Route, name, count, concurrency):
    """Starts `count` client connections to the proxy that send nothing (loadgen idle) and waits
    until all are open; returns the holder."""
    timeout = 60 + count / 200
    holder = sup.start(name, [str(s.loadgen), "idle", "--via", route.via, "--proxy", f"{HOST}:{route.port}",
                              "--target", s.origin, "--count", str(count), "--concurrency", str(concurrency),
                              "--sources", str(IDLE_SOURCES), "--timeout", str(timeout)],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready = _read_event(holder.popen, timeout + 10)
        if ready["failed"]:
            raise MeasureError(f"{ready['failed']} of {count} idle client connections could not be opened")
    except BaseException:
        sup.stop(holder)
        raise
    holder.ready = ready
    return holder


def after_ratio(after_kb, fresh_kb):
    """Resident memory after a burst as a multiple of the fresh process's."""
    return after_kb / fresh_kb if fresh_kb else None


def _close_held(holder):
    """Tells a holding load generator to close everything it holds; returns when it has."""
    _tell(holder, "close")
    _read_event(holder.popen, 60)
    return time.monotonic()


# Rounds of the burst figure's control calls.
CALL_ROUNDS = 10


def burst(s: Settings, sup: Supervisor, route: Route, tunnel_count, flood_count, quiet_s, control=None,
          calls=0):
    """Resident memory of a fresh proxy, and `quiet_s` seconds after each of its bursts has gone:
    `tunnel_count` CONNECT tunnels (each carrying one GET so the whole chain is up) opened and
    then all closed at once; then `flood_count` client connections that send nothing, opened
    (up to 1,024 connects at a time), held until the proxy has taken them all from its listen
    backlog, and closed at once; then, given `control` (which makes that many control calls at
    once and returns when all are answered), CALL_ROUNDS rounds of `calls` control calls. The
    proxy's descriptors are read alongside."""
    pid = route.pid
    _wait_for_free_ports(tunnel_count)
    _warm_up(s, route)
    time.sleep(s.settle)
    fresh, fds_fresh = rss_kb(pid), open_fds(pid)

    holder, _, ready = _hold_tunnels(s, sup, route, f"burst-tunnels-{tunnel_count}", tunnel_count)
    try:
        time.sleep(s.settle)
        tunnels_peak, fds_tunnels = rss_kb(pid), open_fds(pid)
        closed_at = _close_held(holder)
    finally:
        sup.stop(holder)
    time.sleep(max(0.0, closed_at + quiet_s - time.monotonic()))
    after_tunnels, fds_after_tunnels = rss_kb(pid), open_fds(pid)

    holder = _start_idle(s, sup, route, f"burst-flood-{flood_count}", flood_count, 1024)
    try:
        # Open at the client once the kernel has queued them; the proxy takes them from there.
        fds_flood = _wait_fds(pid, lambda n: n >= fds_after_tunnels + flood_count, 30)
        time.sleep(s.settle)
        flood_peak = rss_kb(pid)
        closed_at = _close_held(holder)
    finally:
        sup.stop(holder)
    time.sleep(max(0.0, closed_at + quiet_s - time.monotonic()))
    after_flood, fds_after_flood = rss_kb(pid), open_fds(pid)
    called = {}
    if control is not None and calls:
        for _ in range(CALL_ROUNDS):
            control(calls)
        done = rss_kb(pid)
        time.sleep(quiet_s)
        after_calls = rss_kb(pid)
        called = {"calls": calls, "call_rounds": CALL_ROUNDS, "rss_calls_done_kb": done,
                  "rss_after_calls_kb": after_calls, "after_calls_x": after_ratio(after_calls, fresh)}
    return {**called, "rss_fresh_kb": fresh, "rss_tunnels_peak_kb": tunnels_peak, "rss_after_tunnels_kb": after_tunnels,
            "after_tunnels_x": after_ratio(after_tunnels, fresh), "rss_flood_peak_kb": flood_peak,
            "rss_after_flood_kb": after_flood, "after_flood_x": after_ratio(after_flood, fresh),
            "tunnels": tunnel_count, "flood": flood_count, "flood_taken": fds_flood - fds_after_tunnels,
            "tunnels_open_seconds": ready["seconds"], "fds_fresh": fds_fresh, "fds_tunnels": fds_tunnels,
            "fds_after_tunnels": fds_after_tunnels, "fds_flood": fds_flood, "fds_after_flood": fds_after_flood}


def fdload(s: Settings, sup: Supervisor, route: Route, held):
    """New-connection rate (one connection per request, as the rate figure's close mode) of a
    fresh proxy without, then with `held` idle client connections open on it (each holding one of
    its descriptors, having sent nothing). At the end the idle connections are checked: the proxy
    must still hold them all."""
    pid = route.pid
    _wait_for_free_ports(0)
    _warm_up(s, route)
    without = _rate_loadgen(s, route, True)
    fds0 = open_fds(pid)
    holder = _start_idle(s, sup, route, f"fdload-{held}", held, 256)
    try:
        fds_held = _wait_fds(pid, lambda n: n >= fds0 + held, 30)
        with_held = _rate_loadgen(s, route, True)
        _tell(holder, "check")
        checked = _read_event(holder.popen, 60)
        _tell(holder, "close")
        _read_event(holder.popen, 60)
    finally:
        sup.stop(holder)
    return {"rps": with_held["rps"], "p50_ms": with_held["p50_ms"], "p99_ms": with_held["p99_ms"],
            "cpu_ms_per_conn": with_held.get("cpu_ms_per_conn"), "rps_without": without["rps"],
            "p99_without_ms": without["p99_ms"], "cpu_ms_per_conn_without": without.get("cpu_ms_per_conn"),
            "rps_x": with_held["rps"] / without["rps"],
            "held": held, "held_open_seconds": holder.ready["seconds"], "held_taken": fds_held - fds0,
            "held_still_open": checked["open"], "held_lost": held - checked["open"]}


def soak(s: Settings, route: Route, count, concurrency=64):
    """`count` short proxied connections in turn, a third each plain HTTP, CONNECT and SOCKS5, one
    in seven cut by a reset (loadgen soak). Every other one must get its whole answer. The proxy's
    descriptors, threads and resident memory are read before and once the last connection has
    drained; the rate is kept per second, to show whether it slows down over the run."""
    _wait_for_free_ports(0)
    _warm_up(s, route)
    time.sleep(s.settle)
    before = {"fds": open_fds(route.pid), "threads": thread_count(route.pid), "rss_kb": rss_kb(route.pid)}
    timeout = 120 + count / 500
    r = _run([str(s.loadgen), "soak", *route.loadgen_args(), "--target", s.origin, "--path", "/small",
              "--count", str(count), "--concurrency", str(concurrency), "--timeout", str(timeout)],
             timeout=timeout + 30)
    res = _last_json(r.stdout)
    # A refused or cut client is drained for up to two seconds before its descriptor goes.
    deadline = time.monotonic() + 30
    while open_fds(route.pid) > before["fds"] and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(s.settle)
    after = {"fds": open_fds(route.pid), "threads": thread_count(route.pid), "rss_kb": rss_kb(route.pid)}
    # Whole seconds only: the last entry counts the part of a second in which the run ended.
    per = res["per_second"][:-1] or res["per_second"] or [0]
    tenth = max(1, len(per) // 10)
    return {"connections": count, "cut": res["cut"], "failed": res["failed"], "seconds": res["seconds"],
            "rate": res["rate"], "rate_first_tenth": sum(per[:tenth]) / tenth,
            "rate_last_tenth": sum(per[-tenth:]) / tenth, "rate_min": min(per), "first_error": res["first_error"],
            "fds_before": before["fds"], "fds_after": after["fds"], "threads_before": before["threads"],
            "threads_after": after["threads"], "rss_before_kb": before["rss_kb"], "rss_after_kb": after["rss_kb"]}
