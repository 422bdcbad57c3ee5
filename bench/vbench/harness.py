"""The benchmark run: starts every server, measures each figure for every tool in the same run,
and writes a Markdown table and a JSON record into bench/results/.

Chains measured, all on loopback:
    client -> proxy under test -> upstream SOCKS5 node -> web server
with two nodes (one asking for user name and password, one asking for nothing), the comparison
proxies in front of each (HTTP and CONNECT peers, and a chaining Dante for SOCKS5), and two
baselines: the client straight to the web server, and straight to the node (one SOCKS5 hop).
With --node-rtt, every node is reached through the delay relay (relay.py), which makes it look
that many milliseconds away. The latency figure (latency.py) brings its own nodes and relay; the
scale figure (scale.py) its own origin, more nodes and a vireoproxy per worker count.
"""

import argparse
import dataclasses
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from . import faults, heal, latency, measure, report, scale, services, vireo
from .measure import MeasureError, Route, Settings
from .procs import Supervisor, StartError, cores, free_port
from .relay import Relay
from .services import BENCH_DIR, HOST, Node

PROTOCOLS = ("http", "connect", "socks5")
RATE_MODES = ("keep-alive", "close")
DEFAULT_FIGURES = ("bulk", "rate", "tunnels", "burst", "latency", "lines", "heal")

# The account the node is told about. A node of the service authenticates the user name composed
# for a line (account-country-city-sn-server-session-iptime-deduction-ip-extend-clienttype-usetype)
# and the lower-case hex MD5 of the account password; the name is the one vireoproxy composes for
# the benchmark's static line (vireo.composed_user), so that every proxy carries the same
# authentication work.
ACCOUNT_USER = "benchacct"
ACCOUNT_PASSWORD = "bench-account-password"
NODE_USER = vireo.composed_user(ACCOUNT_USER, HOST)
NODE_PASSWORD = hashlib.md5(ACCOUNT_PASSWORD.encode()).hexdigest()


@dataclass
class Column:
    """One tool in one chain."""
    tool: str                 # "direct", "node", "tinyproxy", "privoxy", "proxy-chain", "dante", "vireoproxy"
    kind: str                 # "baseline", "peer" or "vireoproxy"
    node: Node = None
    service: services.Service = None
    protocols: tuple = ()

    def route(self, protocol):
        if self.tool == "direct":
            return Route("direct")
        if self.tool == "node":
            return Route("socks5", self.node.port, self.node.user, self.node.password, self.node.service.pid)
        if isinstance(self.service, services.DanteChain):
            user, password = self.service.client_credentials()
            return Route("socks5", self.service.port, user, password, self.service.pid)
        return Route(protocol, self.service.port, pid=self.service.pid)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run", description="Benchmark vireoproxy's port proxy against peers.")
    p.add_argument("--smoke", action="store_true", help="tiny sizes and one run: checks that every chain works")
    p.add_argument("--runs", type=int, help="runs per figure (default 3; smoke 1)")
    p.add_argument("--size-mib", type=int, help="size of the bulk download in MiB (default 1024; smoke 8)")
    p.add_argument("--duration", type=float, help="seconds measured per request-rate run (default 10)")
    p.add_argument("--warmup", type=float, help="seconds before each request-rate run is measured (default 2)")
    p.add_argument("--conns", type=int, help="connections for request rates (default 50; smoke 10)")
    p.add_argument("--tunnels", help="comma-separated tunnel counts (default 2000,10000; smoke 20)")
    p.add_argument("--burst-tunnels", type=int,
                   help="CONNECT tunnels of the burst figure (default 10,000; smoke 20)")
    p.add_argument("--flood", type=int,
                   help="silent client connections of the burst figure's flood (default 20,000; smoke 200)")
    p.add_argument("--burst-calls", type=int,
                   help="control calls at once, in each of the burst figure's rounds (default 1,000; smoke 20)")
    p.add_argument("--burst-wait", type=float,
                   help="seconds after a burst has closed until memory is read (default 10; smoke 1)")
    p.add_argument("--held", type=int,
                   help="idle client connections held open in the fdload figure (default 100,000, or as many "
                        "as the descriptor limit allows; smoke 200)")
    p.add_argument("--figures",
                   help="which figures to measure (default " + ",".join(DEFAULT_FIGURES) + "; smoke adds "
                        "fdload and scale; also fdload, scale, soak and faults; lines: one control request for "
                        "1,000 lines; heal: one of 10 renewing lines killed under load)")
    p.add_argument("--nodes", default="microsocks,dante", help="which upstream nodes to use")
    p.add_argument("--node-rtt", type=float, default=0.0, metavar="MS",
                   help="round trip to every node in ms, made by the delay relay in front of each (default 0: no "
                        "relay); the latency figure sets its own")
    p.add_argument("--latency-rtts",
                   help="comma-separated node round trips in ms of the latency figure (default 0,20,80; smoke 20)")
    p.add_argument("--latency-duration", type=float,
                   help="seconds measured per latency cell (default 20; smoke 2)")
    p.add_argument("--latency-warmup", type=float,
                   help="seconds of load before each latency cell is measured (default 3; smoke 1)")
    p.add_argument("--latency-hold", type=float,
                   help="seconds after the load until vireoproxy's node connections still open are counted "
                        "(default 30; smoke 0: not counted)")
    p.add_argument("--latency-runs", type=int, help="runs of the latency figure (default 1)")
    p.add_argument("--scale-workers",
                   help="comma-separated vireoproxy --workers counts of the scale figure, those up to the "
                        "machine's cores (default 1,2,4,8; smoke 1,2)")
    p.add_argument("--scale-ports", type=int,
                   help="static lines (ports) of each vireoproxy of the scale figure, the clients of its spread "
                        "rows go over all of them (default 4; smoke 2)")
    p.add_argument("--scale-threads", type=int,
                   help="load generator threads of the scale figure (default: a third of the cores, 1 to 8; "
                        "smoke at most 2)")
    p.add_argument("--scale-conns", type=int,
                   help="connections in flight in the scale figure (default 64 per load generator thread; "
                        "smoke 10)")
    p.add_argument("--fault-tries", type=int, default=10_000,
                   help="clients per failing handshake step of the faults figure (default 10,000)")
    p.add_argument("--soak", type=int, default=1_000_000,
                   help="connections of the soak figure (default 1,000,000; figure soak, never in --smoke)")
    p.add_argument("--http-tool", choices=("wrk", "loadgen"),
                   help="load tool for plain HTTP request rates (default wrk; smoke loadgen, since wrk "
                        "runs for whole seconds, plus one short wrk check)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (configs, logs, files)")
    a = p.parse_args(argv)
    smoke = a.smoke
    a.runs = a.runs or (1 if smoke else 3)
    a.size_mib = a.size_mib or (8 if smoke else 1024)
    a.duration = a.duration if a.duration is not None else (0.25 if smoke else 10.0)
    a.warmup = a.warmup if a.warmup is not None else (0.05 if smoke else 2.0)
    a.conns = a.conns or (10 if smoke else 50)
    a.tunnels = [int(x) for x in (a.tunnels or ("20" if smoke else "2000,10000")).split(",") if x]
    a.burst_tunnels = a.burst_tunnels or (20 if smoke else 10_000)
    a.flood = a.flood or (200 if smoke else 20_000)
    a.burst_calls = a.burst_calls or (20 if smoke else 1_000)
    a.burst_wait = a.burst_wait if a.burst_wait is not None else (1.0 if smoke else 10.0)
    a.held = a.held or (200 if smoke else 100_000)
    a.http_tool = a.http_tool or ("loadgen" if smoke else "wrk")
    a.latency_rtts = [float(x) for x in (a.latency_rtts or ("20" if smoke else "0,20,80")).split(",") if x]
    a.latency_duration = a.latency_duration if a.latency_duration is not None else (2.0 if smoke else 20.0)
    a.latency_warmup = a.latency_warmup if a.latency_warmup is not None else (1.0 if smoke else 3.0)
    a.latency_hold = a.latency_hold if a.latency_hold is not None else (0.0 if smoke else 30.0)
    a.latency_runs = a.latency_runs or 1
    a.scale_workers = [int(x) for x in (a.scale_workers or ("1,2" if smoke else ",".join(map(str, scale.WORKERS))))
                       .split(",") if x]
    a.scale_ports = a.scale_ports if a.scale_ports is not None else (2 if smoke else 4)
    a.scale_threads = a.scale_threads if a.scale_threads is not None else min(2 if smoke else 8, max(1, cores() // 3))
    a.scale_conns = a.scale_conns if a.scale_conns is not None else (10 if smoke else 64 * a.scale_threads)
    a.figures = [f for f in (a.figures or ",".join(DEFAULT_FIGURES + (("fdload", "scale") if smoke else ())))
                 .split(",") if f]
    a.nodes = [n for n in a.nodes.split(",") if n]
    for f in a.figures:
        if f not in report.METRICS and f not in ("lines", "soak", "faults"):
            p.error(f"unknown figure {f}")
    for n in a.nodes:
        if n not in ("microsocks", "dante"):
            p.error(f"unknown node {n}")
    if a.node_rtt < 0 or any(r < 0 for r in a.latency_rtts):
        p.error("round trips are not negative")
    if any(not 1 <= w <= 256 for w in a.scale_workers):
        p.error("--scale-workers counts are from 1 to 256")
    if a.scale_ports < 1 or a.scale_threads < 1 or a.scale_conns < 1:
        p.error("--scale-ports, --scale-threads and --scale-conns are at least 1")
    return a


def descriptor_caps(fd_limit, args):
    """What the descriptor limit allows each figure, and notes for the counts it cuts. A proxy
    holds two descriptors per tunnel and one per silent client connection, plus its own; vireoproxy
    keeps a reserve of a fiftieth of its limit (at least 64) that its ports do not accept into, so
    every count leaves that free (the peers get the same count), and the load tool's connections
    during the fdload figure need some more."""
    notes = []
    reserve = max(64, fd_limit // 50)

    def cap(n, per, overhead, what):
        most = (fd_limit - overhead) // per
        if n <= most:
            return n
        notes.append(f"{n:,} {what} need about {per * n + overhead:,} descriptors in one process, but the file "
                     f"limit here is {fd_limit:,}: measured {most:,} instead.")
        return most

    return {
        "tunnels": [cap(n, 2, reserve + 256, "tunnels") for n in args.tunnels],
        "burst_tunnels": cap(args.burst_tunnels, 2, reserve + 256, "tunnels (burst figure)"),
        "flood": cap(args.flood, 1, reserve + 256, "silent client connections (burst figure's flood)"),
        # Each call holds a control connection and a service connection in vireoproxy, and the
        # caller, the router's two ends and the fake service's end here.
        "burst_calls": cap(args.burst_calls, 4, 256, "control calls at once (burst figure)"),
        "held": cap(args.held, 1, reserve + 4 * args.conns + 512, "idle client connections held (fdload figure)"),
    }, notes


def raise_file_limit():
    """Lifts the soft descriptor limit to the hard one (children inherit it) and tries to lift the
    hard one too; returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for want in (1 << 20, 1 << 18, 1 << 17):
        if want <= hard:
            break
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            continue
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def build_loadgen():
    src = BENCH_DIR / "loadgen" / "loadgen.cpp"
    out = BENCH_DIR / "build" / "loadgen"
    if out.exists() and out.stat().st_mtime >= src.stat().st_mtime:
        return out
    out.parent.mkdir(exist_ok=True)
    print("building the load generator ...", flush=True)
    subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-DBOOST_ASIO_NO_DEPRECATED",
                    "-o", str(out), str(src), "-pthread"], check=True)
    return out


def start_nodes(sup, workdir, names, loadgen=None, rtt_ms=0.0):
    """The nodes as the proxies reach them: straight, or with `rtt_ms`, through one delay relay
    with a port in front of each (the node's address is then the relay's port; its service is
    still the node's, whose CPU and memory are read)."""
    nodes = []
    for name in names:
        if name == "microsocks":
            svc = services.Microsocks(sup, workdir, NODE_USER, NODE_PASSWORD).start()
            nodes.append(Node("microsocks", "microsocks (user name and password)", HOST, svc.port,
                              NODE_USER, NODE_PASSWORD, svc))
        else:
            svc = services.Dante(sup, workdir).start()
            nodes.append(Node("dante", "Dante (no authentication)", HOST, svc.port, "", "", svc))
    if rtt_ms > 0 and nodes:
        relay = Relay(sup, loadgen, [(n.host, n.port) for n in nodes], rtt_ms).start()
        nodes = [dataclasses.replace(n, port=relay.ports[i], label=f"{n.label}, {rtt_ms:g} ms away")
                 for i, n in enumerate(nodes)]
    return nodes


def start_columns(sup, workdir, nodes, notes):
    cols = [Column("direct", "baseline", protocols=PROTOCOLS)]
    vireo_missing = False
    for node in nodes:
        cols.append(Column("node", "baseline", node, node.service, ("socks5",)))
        for peer in services.PEERS:
            svc = peer(sup, workdir, node).start()
            cols.append(Column(peer.name, "peer", node, svc, ("http", "connect")))
        svc = services.DanteChain(sup, workdir, node).start()
        cols.append(Column("dante", "peer", node, svc, ("socks5",)))
        svc = vireo.start_vireoproxy(sup, Path(workdir), node.host, node.port, node.user, node.password,
                                     ACCOUNT_USER, ACCOUNT_PASSWORD)
        if svc is None:
            vireo_missing = True
        else:
            cols.append(Column("vireoproxy", "vireoproxy", node, svc, PROTOCOLS))
    if vireo_missing:
        notes.append(vireo.NOT_READY)
    notes.append("SOCKS5 rows are compared with a Dante in front of the node (server chaining, the one peer that "
                 "takes SOCKS5 from clients); the node alone is shown as a one-hop baseline.")
    return cols


def plan(figure, cols, args, caps):
    """Cells of one figure as (record fields, what the measurement needs) pairs, in a fixed order."""
    cells = []
    tunnel_counts = caps["tunnels"]
    if figure == "burst":
        count, flood, calls = caps["burst_tunnels"], caps["flood"], caps["burst_calls"]
        for col in cols:
            if col.kind == "vireoproxy":
                cells.append(((figure, col, "connect", f"{count:,} / {flood:,} / {calls:,}"), (count, flood, calls)))
        return cells
    if figure == "fdload":
        for col in cols:
            if col.kind == "vireoproxy":
                cells.append(((figure, col, "connect", f"{caps['held']:,}"), caps["held"]))
        return cells
    if figure in ("bulk", "rate"):
        modes = ("-",) if figure == "bulk" else RATE_MODES
        for mode in modes:
            for protocol in PROTOCOLS:
                for col in cols:
                    if protocol in col.protocols:
                        cells.append(((figure, col, protocol, mode), None))
    else:
        for count in tunnel_counts:
            for col in cols:
                if col.kind != "baseline" and "connect" in col.protocols:
                    cells.append(((figure, col, "connect", str(count)), count))
        # At the smallest count: SOCKS5 tunnels, through vireoproxy and the chaining Dante (the
        # node itself serves every other chain, so it is not restarted for a fresh reading), and
        # kept-alive plain-HTTP client connections held idle after one request each, vireoproxy's
        # only, the figure it promises (the peers are not held to keeping client connections open).
        if tunnel_counts:
            count = min(tunnel_counts)
            for col in cols:
                if col.kind != "baseline" and "socks5" in col.protocols:
                    cells.append(((figure, col, "socks5", str(count)), count))
            for col in cols:
                if col.kind == "vireoproxy" and "http" in col.protocols:
                    cells.append(((figure, col, "http", str(count)), count))
    return cells


def measure_cell(figure, col, protocol, mode, arg, settings, sup, args):
    if figure == "bulk":
        return measure.bulk(settings, col.route(protocol))
    if figure == "rate":
        with_wrk = protocol == "http" and args.http_tool == "wrk"
        return measure.rate(settings, col.route(protocol), mode == "close", with_wrk)
    # Memory and descriptors are read from a fresh process so that earlier figures' allocations
    # and connections do not hide growth.
    col.service.restart()
    if figure == "burst":
        count, flood, calls = arg
        return measure.burst(settings, sup, col.route(protocol), count, flood, args.burst_wait,
                             getattr(col.service, "control_burst", None), calls)
    if figure == "fdload":
        return measure.fdload(settings, sup, col.route(protocol), arg)
    return measure.tunnels(settings, sup, col.route(protocol), arg)


def wrk_check(settings, cols, notes):
    """When plain-HTTP rates come from the load generator, wrk and its script still get one short
    run through the first peer, so that a full run does not find them broken."""
    peers = [c for c in cols if c.kind == "peer"]
    if not peers:
        return True
    # A peer that keeps client connections open, so the check measures requests, not reconnects.
    peer = next((c for c in peers if c.tool == "privoxy"), peers[0])
    quick = dataclasses.replace(settings, duration=1, warmup=0)
    try:
        v = measure.rate(quick, peer.route("http"), False, True)
    except MeasureError as e:
        notes.append(f"wrk check through {peer.tool} FAILED: {e}")
        print(notes[-1], flush=True)
        return False
    notes.append(f"wrk check (1 s, plain HTTP keep-alive through {peer.tool} and {peer.node.name}): "
                 f"{report.fmt(v['rps'])} req/s, p99 {report.fmt(v['p99_ms'])} ms.")
    print(notes[-1], flush=True)
    return True


def soak_note(node, v):
    if "error" in v:
        return f"Soak ({node} run) FAILED: {v['error']}"
    return (f"Soak ({node} run): {v['connections']:,} proxied connections in {v['seconds']:.0f} s, a third each "
            f"plain HTTP, CONNECT and SOCKS5, {v['cut']:,} of them cut by a reset on purpose; "
            f"{v['failed']:,} others failed{' (first: ' + v['first_error'] + ')' if v['failed'] else ''}. "
            f"Rate {v['rate']:,.0f}/s over the run, {v['rate_first_tenth']:,.0f}/s in its first tenth and "
            f"{v['rate_last_tenth']:,.0f}/s in its last (lowest second {v['rate_min']:,}). Descriptors "
            f"{v['fds_before']} before, {v['fds_after']} after; threads {v['threads_before']} -> "
            f"{v['threads_after']}; resident memory {v['rss_before_kb']:,} KB -> {v['rss_after_kb']:,} KB.")


def faults_note(v, tries):
    parts = []
    for mode, m in v["modes"].items():
        text = f"{mode} {m['clean']:,}/{tries:,} ({m['seconds']} s)"
        if m["unclean"]:
            text += " unclean: " + ", ".join(f"{k} {n:,}" for k, n in m["unclean"].items())
        parts.append(text)
    return (f"Faults: a node that gives up at each handshake step, {tries:,} clients per step (a third each plain "
            f"HTTP, CONNECT and SOCKS5), each ended by exactly one refusal: " + "; ".join(parts) +
            f". Descriptors {v['fds_before']} before, {v['fds_after']} after; threads {v['threads_before']} -> "
            f"{v['threads_after']}.")


def describe(values):
    return ", ".join(f"{k} {report.fmt(v)}" for k, v in values.items() if k in
                     ("mbps", "cpu_s_per_gib", "rps", "p50_ms", "p99_ms", "cpu_ms_per_conn", "kb_per_tunnel",
                      "rss_fresh_kb", "rss_after_tunnels_kb", "after_tunnels_x", "rss_after_flood_kb",
                      "after_flood_x", "rss_after_calls_kb", "after_calls_x", "flood_taken", "rps_without", "rps_x",
                      "held_still_open"))


def burst_notes(records, args):
    """What the burst figure did, and every run that ended above the 2× target or in which the
    proxy did not take the whole flood."""
    runs = [r for r in records if r["figure"] == "burst" and "values" in r]
    if not runs:
        return []
    v = runs[0]["values"]
    notes = [f"After a burst: a freshly started vireoproxy carries a few requests, then its resident memory is read "
             f"(fresh); {v['tunnels']:,} CONNECT tunnels are opened, 64 at a time, each carrying one GET, and all "
             f"closed at once; memory is read {args.burst_wait:g} s after the last closed (\"after close\"). Then "
             f"{v['flood']:,} client connections that send nothing are opened (up to 1,024 connects at a time, from "
             f"127.0.0.2 onwards), held until the proxy has accepted them, and closed at once; memory again "
             f"{args.burst_wait:g} s later."]
    if "calls" in v:
        notes[0] += (f" Then {v['call_rounds']} rounds of {v['calls']:,} control calls at once (/api/get_ip, each "
                     f"waiting {vireo.CALL_SERVICE_DELAY:g} s on the service's answer, a refusal); memory is read as "
                     f"the last is answered (\"calls done\") and {args.burst_wait:g} s later.")
    notes[0] += " Target: every \"after\" within 2× of fresh."
    for r in runs:
        v = r["values"]
        where = f"{r['node']} run {r['run']}"
        over = [f"{name} {v[key]:.2f}×" for name, key in (("after the tunnels", "after_tunnels_x"),
                                                          ("after the flood", "after_flood_x"),
                                                          ("after the calls", "after_calls_x"))
                if v.get(key, 0) > 2]
        if over:
            notes.append(f"After a burst ({where}): above the 2× target " + ", ".join(over) + ".")
        if v["flood_taken"] < v["flood"]:
            notes.append(f"After a burst ({where}): the proxy held {v['flood_taken']:,} of the {v['flood']:,} flood "
                         f"connections at once (descriptors {v['fds_after_tunnels']:,} -> {v['fds_flood']:,}).")
    return notes


def fdload_notes(records, fd_limit, args):
    runs = [r for r in records if r["figure"] == "fdload" and "values" in r]
    if not runs:
        return []
    held = runs[0]["values"]["held"]
    notes = [f"Many descriptors held: a freshly started vireoproxy's new-connection rate (CONNECT, one connection per "
             f"request, {args.conns} connections, as the small-requests figure) is measured first with nothing "
             f"held, then with {held:,} idle client connections open on it (from 127.0.0.2 onwards, each having "
             f"sent nothing, so each holds one of its descriptors). " +
             (f"The goal is {args.held:,}; the file limit here ({fd_limit:,}) allows no more. "
              if held < args.held else "") +
             "vireoproxy closes a client that sends nothing after its first-request limit (60 s), so the idle "
             "connections are opened right before the measured run and checked at its end."]
    for r in runs:
        v = r["values"]
        if v["held_lost"] or v["held_taken"] < v["held"]:
            notes.append(f"Many descriptors held ({r['node']} run {r['run']}): the proxy took {v['held_taken']:,} of "
                         f"{v['held']:,} idle connections, and {v['held_still_open']:,} were still open and silent "
                         f"at the end.")
    return notes


def run(args):
    t_start = time.monotonic()
    notes = []
    fd_limit = raise_file_limit()
    caps, cap_notes = descriptor_caps(fd_limit, args)
    notes.extend(cap_notes)
    tunnel_counts = caps["tunnels"]

    if services.missing_programs():
        print("installing what the benchmark needs (bench/setup) ...", flush=True)
        subprocess.run([str(BENCH_DIR / "setup")], check=False)
    missing = services.missing_programs()
    if missing:
        print("missing: " + ", ".join(missing) + " (run bench/setup)", file=sys.stderr)
        return 2
    loadgen = build_loadgen()
    if not vireo.build():
        notes.append("scripts/build failed: vireoproxy's column is from the binary already in build/, if any.")

    stamp = datetime.now().strftime("%Y%m%d-%H%M%S") + ("-smoke" if args.smoke else "")
    out_dir = BENCH_DIR / "results" / stamp
    workdir = Path(tempfile.mkdtemp(prefix="vireo-bench-"))
    os.chmod(workdir, 0o755)  # the servers' unprivileged workers read the files below it
    sup = Supervisor(workdir / "logs")
    records = []
    meta = {
        "started": datetime.now().isoformat(timespec="seconds"), "smoke": args.smoke, "runs": args.runs,
        "big_file": f"{args.size_mib} MiB", "big_bytes": args.size_mib << 20, "conns": args.conns,
        "duration_s": args.duration, "warmup_s": args.warmup, "tunnels": tunnel_counts,
        "burst_tunnels": caps["burst_tunnels"], "flood": caps["flood"], "burst_calls": caps["burst_calls"],
        "burst_wait_s": args.burst_wait,
        "held": caps["held"],
        "http_rate_tool": args.http_tool, "cpus": os.cpu_count(), "file_limit": fd_limit,
        "loadavg_start": " ".join(f"{x:.2f}" for x in os.getloadavg()), "versions": services.versions(),
        "node_user": NODE_USER, "node_rtt_ms": args.node_rtt,
    }
    if "latency" in args.figures:
        meta["latency"] = {"rtts_ms": args.latency_rtts, "duration_s": args.latency_duration,
                           "warmup_s": args.latency_warmup, "hold_s": args.latency_hold, "runs": args.latency_runs,
                           "ports": latency.LINES, "rate_per_port": latency.RATE_PER_PORT}
    if "scale" in args.figures:
        meta["scale"] = {"workers": args.scale_workers, "ports": args.scale_ports, "threads": args.scale_threads,
                         "conns": args.scale_conns, "cores": cores(),
                         "origin_workers": scale.origin_workers(cores())}
    nodes = []
    latency_label = {}
    soaked = {}
    faulted = {}
    check_failed = False
    try:
        nginx = services.Nginx(sup, workdir, args.size_mib << 20).start()
        nodes = start_nodes(sup, workdir, args.nodes, loadgen, args.node_rtt)
        if args.node_rtt > 0:
            notes.append(f"Every node is reached through the delay relay at {args.node_rtt:g} ms round trip (each chunk "
                         f"held {args.node_rtt / 2:g} ms each way; the first bytes from a proxy reach the node "
                         f"{1.5 * args.node_rtt:g} ms after it connected, standing in for the TCP handshake); the "
                         f"node-only rows go through it too.")
        cols = start_columns(sup, workdir, nodes, notes)
        settings = Settings(loadgen=loadgen, origin_port=nginx.port, big_size=args.size_mib << 20,
                            duration=args.duration, warmup=args.warmup, conns=args.conns, http_tool=args.http_tool,
                            settle=0.2 if args.smoke else 1.0)
        for figure in (f for f in args.figures if f in report.METRICS and f not in ("latency", "scale", "heal")):
            cells = plan(figure, cols, args, caps)
            for r in range(args.runs):
                # Each run starts one cell further on, so slow drift of the machine spreads over tools.
                order = cells[r % len(cells):] + cells[:r % len(cells)] if cells else []
                for (fig, col, protocol, mode), arg in order:
                    rec = {"figure": fig, "node": col.node.name if col.node else None, "protocol": protocol,
                           "mode": mode, "tool": col.tool, "kind": col.kind, "run": r + 1}
                    label = f"[{fig} {r + 1}/{args.runs}] {rec['node'] or '-'} {protocol} {mode} {col.tool}"
                    try:
                        rec["values"] = measure_cell(fig, col, protocol, mode, arg, settings, sup, args)
                        print(f"{label}: {describe(rec['values'])}", flush=True)
                    except (MeasureError, StartError) as e:
                        rec["error"] = str(e)
                        print(f"{label}: FAILED {e}", flush=True)
                    records.append(rec)
        if "rate" in args.figures and args.http_tool != "wrk":
            check_failed = not wrk_check(settings, cols, notes)
        if "latency" in args.figures:
            figure = latency.LatencyFigure(sup, workdir, loadgen, settings, args, ACCOUNT_USER, ACCOUNT_PASSWORD)
            notes.extend(figure.run(records, progress=lambda text: print(text, flush=True)))
            latency_label = {latency.NODE_NAME: latency.NODE_LABEL}
        if "scale" in args.figures:
            figure = scale.ScaleFigure(sup, workdir, loadgen, settings, args, cols, nodes, ACCOUNT_USER,
                                       ACCOUNT_PASSWORD)
            notes.extend(figure.run(records, progress=lambda text: print(text, flush=True)))
        if "heal" in args.figures:
            notes.extend(heal.run(sup, workdir, nginx.port, args.runs, records, ACCOUNT_USER, ACCOUNT_PASSWORD,
                                  progress=lambda text: print(text, flush=True)))
        figure4 = {}
        if "lines" in args.figures:
            for col in cols:
                if col.kind == "vireoproxy":
                    try:
                        # A fresh process, so that memory left from the tunnel figure is not counted.
                        col.service.restart()
                        figure4[col.node.name] = vireo.request_lines(col.service, 1000)
                    except Exception as e:  # a failed request is a figure too
                        figure4[col.node.name] = {"error": str(e)}
                    print(f"[lines] {col.node.name}: {figure4[col.node.name]}", flush=True)
            if not figure4:
                notes.append("A request for 1,000 lines: not measured, it needs vireoproxy.")
        for node, v in figure4.items():
            if v and "error" not in v:
                notes.append(f"A request for 1,000 lines ({node} run): {v['lines']:,} lines granted in "
                             f"{v['seconds']:.2f} s by a freshly started process; afterwards {v['threads']} "
                             f"threads and {v['rss_kb']:,} KB resident.")
            else:
                notes.append(f"A request for 1,000 lines ({node} run) FAILED: {v}")
        if "soak" in args.figures and not args.smoke:
            col = next((c for c in cols if c.kind == "vireoproxy"), None)
            if col is None:
                notes.append("Soak: not measured, it needs vireoproxy.")
            else:
                col.service.restart()
                try:
                    soaked = measure.soak(settings, col.route("http"), args.soak)
                except MeasureError as e:
                    soaked = {"error": str(e)}
                print(f"[soak] {col.node.name}: {soaked}", flush=True)
                notes.append(soak_note(col.node.name, soaked))
        if "faults" in args.figures and not args.smoke:
            node = faults.FaultyNode(free_port()).start()
            try:
                svc = vireo.start_vireoproxy(sup, workdir, HOST, node.port, "", "", ACCOUNT_USER, ACCOUNT_PASSWORD)
                if svc is None:
                    notes.append("Faults: not measured, it needs vireoproxy.")
                else:
                    time.sleep(2)  # the port's first-use request ends first
                    faulted = faults.run(node, svc.port, svc.pid, args.fault_tries)
                    notes.append(faults_note(faulted, args.fault_tries))
            finally:
                node.stop()
    finally:
        sup.stop_all()
        services.remove_pam_services()
        if records or nodes:
            out_dir.mkdir(parents=True, exist_ok=True)
            shutil.copytree(workdir / "logs", out_dir / "logs", dirs_exist_ok=True)
        if args.keep:
            print(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    meta["loadavg_end"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    meta["seconds"] = round(time.monotonic() - t_start, 1)
    if args.http_tool == "wrk" and "rate" in args.figures:
        notes.append("Plain-HTTP request rates come from wrk, the others from bench/loadgen; wrk's latency is timed "
                     "from the request write, the load generator's in connection-per-request mode from the "
                     "connect, so compare within a row group, not across protocols.")
    closers = sorted({f"{r['tool']} ({r['protocol']})" for r in records
                      if r["mode"] == "keep-alive" and r.get("values", {}).get("reconnects_per_request", 0) > 0.01})
    if closers:
        notes.append("Closed client connections between keep-alive requests, so the load tool reconnected "
                     "(its figures include that cost): " + ", ".join(closers) + ".")
    notes.extend(burst_notes(records, args))
    notes.extend(fdload_notes(records, fd_limit, args))
    wanted = [f for f in ("burst", "fdload") if f in args.figures]
    if wanted and not any(c.kind == "vireoproxy" for c in cols):
        notes.append(f"{' and '.join(report.TITLES[f].split(':')[0] for f in wanted)}: not measured, "
                     f"{'they need' if len(wanted) > 1 else 'it needs'} vireoproxy.")
    cells = report.summarise(records)
    node_names = [n.name for n in nodes]
    grouped = report.groups(cells, node_names)
    labels = {**{n.name: n.label for n in nodes}, **latency_label, heal.NODE_NAME: heal.NODE_LABEL}
    md = report.markdown(grouped, labels, meta, notes)
    md += f"\nFinished in {meta['seconds']} s; load average at the end {meta['loadavg_end']}.\n"
    (out_dir / "results.md").write_text(md)
    (out_dir / "results.json").write_text(json.dumps(
        {"meta": meta, "notes": notes, "groups": grouped, "records": records, "figure4": figure4, "soak": soaked,
         "faults": faulted},
        indent=1))
    print()
    print(md)
    print(f"results: {out_dir}")
    failed = [r for r in records if "error" in r]
    soak_failed = bool(soaked) and ("error" in soaked or soaked["failed"] > 0 or soaked["fds_after"] > soaked["fds_before"])
    fault_failed = bool(faulted) and (faulted["fds_after"] > faulted["fds_before"] or
                                      any(m["unclean"] for m in faulted["modes"].values()))
    return 1 if failed or check_failed or soak_failed or fault_failed else 0


def _terminate(signum, frame):
    # Turns a stop request into an ordinary exit, so the clean-up in run() stops every server.
    raise SystemExit(128 + signum)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, _terminate)
    return run(args)
