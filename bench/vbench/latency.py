"""New-connection latency over a distant node (figure `latency`).

Nodes: microsocks with a user name and password (signing in is a round trip of its own), one per
line, each behind the delay relay (relay.py), which is set to each round-trip time in turn; a
relay is there at RTT 0 too, so that node connections are counted alike at every RTT. Every proxy
under test reaches its node through the relay. Load: new connections, one per request, open-loop
at a steady rate on each port (loadgen open); for vireoproxy on each of its LINES lines' ports,
for a peer (one port) the same total rate on its port. Every cell starts its proxy afresh, so its
memory and descriptors at the end of the load are its own, and any connections it keeps ready to
the node are made at the cell's RTT.

Over the relay, a client of a proxy that opens its node connection for the client waits five
round trips for its first answer byte through a CONNECT or SOCKS5 tunnel: TCP, the SOCKS5
greeting, signing in, the request, then the client's own request. A node connection made ready
beforehand saves the first three.
"""

import dataclasses
import hashlib

from . import measure, report, services, vireo
from .measure import MeasureError, Route, Settings
from .procs import StartError
from .relay import Relay
from .services import HOST, Node

LINES = 4              # vireoproxy ports (static lines) the load is spread over
RATE_PER_PORT = 20.0   # new connections per second on each of them
NODE_NAME = "microsocks-relayed"
NODE_LABEL = "microsocks (user name and password) behind the delay relay"
WARM_OFF = ("--warm_max", "0")


@dataclasses.dataclass
class Tool:
    tool: str        # record's tool name
    kind: str        # "peer" or "vireoproxy"
    protocols: tuple


TOOLS = (
    Tool("tinyproxy", "peer", ("connect",)),
    Tool("privoxy", "peer", ("connect",)),
    Tool("proxy-chain", "peer", ("connect",)),
    Tool("dante", "peer", ("socks5",)),
    Tool("vireoproxy", "vireoproxy", ("connect", "socks5")),
    Tool("vireoproxy-warm-off", "vireoproxy", ("connect", "socks5")),
)

PEER_SERVICES = {"tinyproxy": services.Tinyproxy, "privoxy": services.Privoxy, "proxy-chain": services.ProxyChain,
                 "dante": services.DanteChain}


def cells(rtts, tools, runs):
    """(rtt, run, protocol, tool) in the order measured: RTT by RTT, protocol by protocol; each
    run starts one cell further on within an RTT, so slow drift spreads over the tools."""
    out = []
    for rtt in rtts:
        one = [(protocol, t) for protocol in ("connect", "socks5") for t in tools if protocol in t.protocols]
        for r in range(runs):
            k = r % len(one) if one else 0
            out.extend((rtt, r + 1, protocol, t) for protocol, t in one[k:] + one[:k])
    return out


class LatencyFigure:
    def __init__(self, sup, workdir, loadgen, settings: Settings, args, account_user, account_password):
        self.sup, self.workdir, self.loadgen, self.args = sup, workdir, loadgen, args
        self.account_user, self.account_password = account_user, account_password
        self.settings = dataclasses.replace(settings, duration=args.latency_duration, warmup=args.latency_warmup)
        self.relay = None
        self.nodes = []
        self.notes = []

    def start_nodes(self):
        """One microsocks per line, each expecting the user name vireoproxy composes for that
        line, and one relay with a port in front of each. The peers use line 0's node."""
        password = hashlib.md5(self.account_password.encode()).hexdigest()
        real = []
        for i in range(LINES):
            user = vireo.composed_user(self.account_user, HOST, line=i)
            svc = services.Microsocks(self.sup, self.workdir, user, password)
            svc.name = f"microsocks-latency-{i}"
            real.append(svc.start())
        self.relay = Relay(self.sup, self.loadgen, [(HOST, svc.port) for svc in real], 0,
                           name="relay-latency").start()
        # Services name their folders after the node, so "latency" keeps these apart from the
        # other figures' peers in front of the same kind of node.
        self.nodes = [Node("latency", NODE_LABEL, HOST, self.relay.ports[i], svc.user, svc.password, svc)
                      for i, svc in enumerate(real)]

    def _start(self, tool):
        """The tool's fresh service, its ports and its route for each protocol; None for a
        vireoproxy that cannot be measured."""
        node = self.nodes[0]
        if tool.kind == "peer":
            svc = PEER_SERVICES[tool.tool](self.sup, self.workdir, node).start()
            if isinstance(svc, services.DanteChain):
                user, password = svc.client_credentials()
                return svc, [svc.port], lambda protocol: Route("socks5", svc.port, user, password, svc.pid)
            return svc, [svc.port], lambda protocol: Route(protocol, svc.port, pid=svc.pid)
        svc = vireo.start_vireoproxy(self.sup, self.workdir, HOST, node.port, node.user, node.password,
                                     self.account_user, self.account_password,
                                     more_node_ports=[n.port for n in self.nodes[1:]],
                                     options=WARM_OFF if tool.tool == "vireoproxy-warm-off" else (),
                                     name=f"{tool.tool}-latency")
        if svc is None:
            return None
        return svc, svc.ports, lambda protocol: Route(protocol, svc.port, pid=svc.pid)

    def tools(self):
        """The tools this build allows: without --warm_max, only vireoproxy as it is."""
        warm = vireo.has_option("warm_max")
        if not warm:
            self.notes.append("Latency: this vireoproxy build has no --warm_max option (no warm node connections), "
                              "so the warm-off row is not measured and the vireoproxy row runs as the build is.")
        return [t for t in TOOLS if warm or t.tool != "vireoproxy-warm-off"]

    def run(self, records, progress=print):
        self.start_nodes()
        args = self.args
        tools = self.tools()
        missing = False
        current = None
        per_cell = RATE_PER_PORT * LINES * (args.latency_warmup + args.latency_duration)
        for rtt, run, protocol, tool in cells(args.latency_rtts, tools, args.latency_runs):
            if current != rtt:
                self.relay.set_rtt(rtt)
                current = rtt
            rec = {"figure": "latency", "node": NODE_NAME, "protocol": protocol, "mode": f"{rtt:g} ms",
                   "tool": tool.tool, "kind": tool.kind, "run": run}
            label = f"[latency {run}/{args.latency_runs}] RTT {rtt:g} ms {protocol} {tool.tool}"
            measure._wait_for_free_ports(int(per_cell))
            started = None
            try:
                started = self._start(tool)
                if started is None:
                    missing = True
                    continue
                svc, ports, route = started
                # For a peer (one port) the same total rate as vireoproxy's lines get together.
                rate = RATE_PER_PORT * LINES / len(ports)
                hold = args.latency_hold if tool.tool == "vireoproxy" and protocol == "connect" else 0
                rec["values"] = measure.first_byte(self.settings, route(protocol), ports, rate, self.relay, hold)
                v = rec["values"]
                progress(f"{label}: p50 {v['ttfb_p50_ms']:.1f} ms, p99 {v['ttfb_p99_ms']:.1f} ms, node conns/conn "
                         f"{v['node_conns_per_conn']:.2f}, RSS {v['rss_kb']:,} KB, fds {v['fds']}" +
                         (f", held after {hold:g} s: {v['node_conns_held_after']}, none held after "
                          f"{report.fmt(v['none_held_after_s'])} s" if hold else ""))
            except (MeasureError, StartError) as e:
                rec["error"] = str(e)
                progress(f"{label}: FAILED {e}")
            finally:
                if started is not None:
                    started[0].stop()
            records.append(rec)
        if missing:
            self.notes.append("Latency: vireoproxy not measured, its binary is missing.")
        self.notes.insert(0, self.description())
        return self.notes

    def description(self):
        a = self.args
        total = RATE_PER_PORT * LINES
        hold = (f" For vireoproxy with its defaults (CONNECT rows), the relay's open connections {a.latency_hold:g} s "
                f"after the load stopped (it is the relay's only client then), and when the relay first had none "
                f"open (read every 0.25 s from the stop; \"-\" if not within {a.latency_hold + 15:g} s)."
                if a.latency_hold else "")
        return (f"New-connection latency: one connection per request, open-loop at {RATE_PER_PORT:g} new connections "
                f"per second on each of vireoproxy's {LINES} ports (a peer gets the same {total:g}/s on its one "
                f"port), {a.latency_warmup:g} s of warm-up, then {a.latency_duration:g} s measured. Time to first "
                f"byte runs from the start of connect() to the first byte of the origin's answer (GET /small). Each "
                f"proxy reaches the node (microsocks, user name and password) through the delay relay at "
                f"{', '.join(f'{r:g}' for r in a.latency_rtts)} ms round trip (a relay at RTT 0 too, so node "
                f"connections are counted alike); node conns/conn is what the relay accepted over the client "
                f"connections started in the measured window. Memory and descriptors are the proxy's (with its "
                f"child processes) as the measured window closes. Every cell starts its proxy afresh.{hold} "
                f"The ÷ columns: vireoproxy's p50 and p99 over the best peer's (CONNECT: the best of tinyproxy, "
                f"privoxy and proxy-chain; SOCKS5: the chaining Dante); below 1 is faster.")
