"""New connections as vireoproxy's workers grow (figure `scale`).

One connection per request, as the rate figure's close mode, with more connections in flight and
a load generator of several threads, so that it can load every worker. vireoproxy runs once per
worker count (--workers 1, 2, 4, 8, at most the machine's cores), each process with several
static lines, so that the same process is measured with every client on one port (the hot port)
and with the clients spread over all its ports. Line 0's node is the chain's node, the one the
peers use; every other line has a node of its own kind (microsocks expects one user name, and
each line composes its own). All the processes stay up for the whole figure and are idle while
another is measured, so that the runs can take the cells in turns, as the other figures do.

Beside them, at the same load (connections, threads, durations): the comparison peers (one port
each), the node alone (its one port, and spread over the lines' nodes), and the client straight
to the origin. Those two show where the node and the load generator with the origin are the
limit. The origin is an nginx of its own with a few worker processes, so that a single origin
process does not set the ceiling for everyone. Each cell also reads the load generator's CPU (of
its threads) and the whole machine's, since on a shared machine either may be what ran out.
"""

import dataclasses

from . import measure, services, vireo
from .measure import MeasureError, Route, Settings
from .procs import StartError, cores
from .relay import Relay
from .services import HOST, Node

WORKERS = (1, 2, 4, 8)
HOT = "1 port"
# The clients' source addresses, 127.0.0.2 onwards. At these rates the TIME_WAIT of the clients'
# closed connections would hold most of 127.0.0.1's ephemeral ports, and a node that binds its
# outgoing socket before connecting (Dante) would then find none free.
SOURCES = 64
PROTOCOLS = ("http", "connect", "socks5")


def spread_mode(ports):
    return f"{ports} ports"


def worker_counts(wanted, available):
    """The worker counts measured: those of `wanted` that the machine's cores allow, in order,
    and a note naming the ones left out (None when none are)."""
    kept = [w for w in wanted if w <= available]
    dropped = [w for w in wanted if w > available]
    note = (f"Scale: --workers {', '.join(map(str, dropped))} not measured: this machine has {available} "
            f"core{'s' if available != 1 else ''}." if dropped else None)
    return kept, note


def tool_name(workers):
    """The record's tool for vireoproxy at `workers` (None: the binary's own default)."""
    return "vireoproxy" if workers is None else f"vireoproxy-w{workers}"


def origin_workers(available):
    """nginx worker processes of the figure's origin: a few, never more than the cores."""
    return max(1, min(4, available))


class ScaleFigure:
    def __init__(self, sup, workdir, loadgen, settings: Settings, args, cols, nodes, account_user,
                 account_password):
        self.sup, self.workdir, self.loadgen, self.args = sup, workdir, loadgen, args
        self.cols, self.nodes = cols, nodes
        self.account_user, self.account_password = account_user, account_password
        self.cores = cores()
        self.settings = dataclasses.replace(settings, conns=args.scale_conns, threads=args.scale_threads,
                                            sources=SOURCES)
        self.notes = []
        self.spread = {}      # node name -> [Node] of every line, line 0's first
        self.vireo = {}       # (node name, workers) -> VireoService

    # ---- set-up ------------------------------------------------------------------------------

    def start_origin(self):
        nginx = services.Nginx(self.sup, self.workdir, 1 << 20, workers=origin_workers(self.cores))
        nginx.name = "nginx-scale"
        nginx.start()
        self.settings = dataclasses.replace(self.settings, origin_port=nginx.port)

    def start_line_nodes(self, node):
        """Nodes for lines 1 and on of the spread layout, of the same kind as `node` (line 0's),
        each expecting the user name vireoproxy composes for its line; behind a delay relay of
        their own when the chain's nodes are."""
        extra = []
        for line in range(1, self.args.scale_ports):
            if node.name == "microsocks":
                user = vireo.composed_user(self.account_user, HOST, line=line)
                svc = services.Microsocks(self.sup, self.workdir, user, node.password)
            else:
                user, svc = "", services.Dante(self.sup, self.workdir)
            svc.name = f"{node.name}-scale-{line}"
            extra.append(Node(node.name, node.label, HOST, svc.start().port, user, node.password, svc))
        if self.args.node_rtt > 0 and extra:
            relay = Relay(self.sup, self.loadgen, [(n.host, n.port) for n in extra], self.args.node_rtt,
                          name=f"relay-scale-{node.name}").start()
            extra = [dataclasses.replace(n, port=relay.ports[i]) for i, n in enumerate(extra)]
        self.spread[node.name] = [node, *extra]

    def start_vireoproxies(self, node, counts):
        lines = self.spread[node.name]
        for workers in counts:
            svc = vireo.start_vireoproxy(self.sup, self.workdir, node.host, node.port, node.user, node.password,
                                         self.account_user, self.account_password,
                                         more_node_ports=[n.port for n in lines[1:]], workers=workers,
                                         name=f"{tool_name(workers)}-scale-{node.name}")
            if svc is None:
                return False
            self.vireo[(node.name, workers)] = svc
        return True

    # ---- the cells ---------------------------------------------------------------------------

    def cells(self, counts):
        """(record fields, route) of every cell, in a fixed order: the baselines, then for each
        protocol the peers and vireoproxy at each worker count, on one port and on all its ports."""
        spread = spread_mode(self.args.scale_ports)
        out = [(("direct", "baseline", None, "http", HOT), Route("direct"))]
        for node in self.nodes:
            lines = self.spread[node.name]
            alone = Route("socks5", node.port, node.user, node.password, node.service.pid)
            out.append((("node", "baseline", node.name, "socks5", HOT), alone))
            out.append((("node", "baseline", node.name, "socks5", spread),
                        dataclasses.replace(alone, spread=tuple((n.port, n.user) for n in lines[1:]),
                                            also=tuple(n.service.pid for n in lines[1:]))))
            for protocol in PROTOCOLS:
                for col in self.cols:
                    if col.kind == "peer" and col.node is node and protocol in col.protocols:
                        out.append(((col.tool, "peer", node.name, protocol, HOT), col.route(protocol)))
                for mode in (HOT, spread):
                    for workers in counts:
                        svc = self.vireo.get((node.name, workers))
                        if svc is None:
                            continue
                        route = Route(protocol, svc.port, pid=svc.pid)
                        if mode != HOT:
                            route = dataclasses.replace(route, spread=tuple((p, "") for p in svc.ports[1:]))
                        out.append(((tool_name(workers), "vireoproxy", node.name, protocol, mode), route))
        return out

    def run(self, records, progress=print):
        args = self.args
        counts, note = worker_counts(args.scale_workers, self.cores)
        if note:
            self.notes.append(note)
        if not vireo.has_option("workers"):
            # An older build: one process with its own default, so that builds can be compared.
            counts = [None]
            self.notes.append("Scale: this vireoproxy build has no --workers option; its rows run with the build's "
                              "default worker threads.")
        self.start_origin()
        missing = False
        for node in self.nodes:
            self.start_line_nodes(node)
            missing = not self.start_vireoproxies(node, counts) or missing
        if missing:
            self.notes.append("Scale: vireoproxy not measured, its binary is missing.")
        cells = self.cells(counts)
        for r in range(args.runs):
            # Each run starts one cell further on, so slow drift of the machine spreads over tools.
            for (tool, kind, node, protocol, mode), route in cells[r % len(cells):] + cells[:r % len(cells)]:
                rec = {"figure": "scale", "node": node, "protocol": protocol, "mode": mode, "tool": tool,
                       "kind": kind, "run": r + 1}
                label = f"[scale {r + 1}/{args.runs}] {node or '-'} {protocol} {mode} {tool}"
                try:
                    rec["values"] = measure.rate(self.settings, route, close=True, with_wrk=False)
                    v = rec["values"]
                    progress(f"{label}: {v['rps']:,.0f} req/s, p99 {v['p99_ms']:.1f} ms, proxy CPU "
                             f"{_ms(v.get('cpu_ms_per_conn'))} ms/conn, load generator {_pct(v.get('load_busy'))} "
                             f"busy, machine {_pct(v.get('machine_busy'))}")
                except (MeasureError, StartError) as e:
                    rec["error"] = str(e)
                    progress(f"{label}: FAILED {e}")
                records.append(rec)
        self.notes.insert(0, self.description(counts))
        return self.notes

    def description(self, counts):
        a, s = self.args, self.settings
        shown = ", ".join("its default" if w is None else str(w) for w in counts)
        return (f"Scale: one connection per request (GET /small, Connection: close) from {s.conns} connections on "
                f"{s.threads} load-generator thread{'s' if s.threads != 1 else ''} (from {s.sources} source addresses, "
                f"127.0.0.2 onwards), {s.warmup:g} s of warm-up, then "
                f"{s.duration:g} s measured, for every row alike. vireoproxy with --workers {shown}, one process each "
                f"with {a.scale_ports} static lines: \"{HOT}\" puts every client on line 0's port, "
                f"\"{spread_mode(a.scale_ports)}\" spreads them evenly over all its ports. Line 0's node is the one "
                f"the peers use; every other line has a node of the same kind of its own, and the node-only row on "
                f"{spread_mode(a.scale_ports)} spreads its clients over those same nodes. The origin is an nginx "
                f"with {origin_workers(self.cores)} worker processes. Load generator CPU is its CPU time over the "
                f"window per thread (near 100 %: the generator sets the rate); machine CPU is the busy share of all "
                f"{self.cores} cores, whoever used them.")


def _pct(x):
    return "-" if x is None else f"{100 * x:.0f} %"


def _ms(x):
    return "-" if x is None else f"{x:.3f}"
