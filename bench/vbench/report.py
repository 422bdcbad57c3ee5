"""Turning repeated measurements into figures: median with min and max of the runs, and each
tool's median as a ratio to the best comparison peer in the same row group."""

import statistics

# figure -> [(metric, heading, higher_is_better)]
METRICS = {
    "bulk": [("mbps", "MB/s", True), ("cpu_s_per_gib", "proxy CPU s/GiB", False)],
    # CPU per connection is read in the one-connection-per-request mode only.
    "rate": [("rps", "req/s", True), ("p50_ms", "p50 ms", False), ("p99_ms", "p99 ms", False),
             ("cpu_ms_per_conn", "proxy CPU ms/conn", False)],
    "tunnels": [("kb_per_tunnel", "KB/tunnel", False)],
    "burst": [("rss_fresh_kb", "fresh KB", False), ("rss_tunnels_peak_kb", "KB, tunnels open", False),
              ("rss_after_tunnels_kb", "KB, after close", False), ("after_tunnels_x", "÷ fresh", False),
              ("rss_flood_peak_kb", "KB, flood open", False), ("rss_after_flood_kb", "KB, after close", False),
              ("after_flood_x", "÷ fresh", False), ("rss_calls_done_kb", "KB, calls done", False),
              ("rss_after_calls_kb", "KB, after", False), ("after_calls_x", "÷ fresh", False)],
    "fdload": [("rps", "req/s", True), ("p99_ms", "p99 ms", False), ("cpu_ms_per_conn", "proxy CPU ms/conn", False),
               ("rps_without", "req/s, none held", True), ("p99_without_ms", "p99 ms, none held", False),
               ("cpu_ms_per_conn_without", "CPU ms/conn, none held", False), ("rps_x", "req/s ÷ none held", True)],
    "latency": [("ttfb_p50_ms", "first byte p50 ms", False), ("ttfb_p99_ms", "first byte p99 ms", False),
                ("node_conns_per_conn", "node conns / client conn", False), ("rss_kb", "RSS KB", False),
                ("fds", "descriptors", False), ("node_conns_held_after", "node conns held after", False),
                ("none_held_after_s", "s until none held", False)],
    "scale": [("rps", "req/s", True), ("p99_ms", "p99 ms", False), ("cpu_ms_per_conn", "proxy CPU ms/conn", False),
              ("busiest_thread", "busiest worker", False), ("load_busy", "load gen CPU", False),
              ("machine_busy", "machine CPU", False)],
    "heal": [("failed_killed", "failed conns, killed port", False), ("heal_s", "s from 3rd fault to new line", False),
             ("first_use_s", "s to new line's first-use", False),
             ("failed_others", "failed conns, other ports", False), ("line_faults", "refusals of the killed line", False),
             ("conns", "client conns", True)],
}

TITLES = {
    "bulk": "Bulk download",
    "rate": "Small requests (100-byte body)",
    "tunnels": "Idle connections (CONNECT and SOCKS5 tunnels; kept-alive plain HTTP): resident memory per connection",
    "burst": "After a burst: resident memory of a fresh process, with CONNECT tunnels and then a flood of silent "
             "client connections open, as rounds of concurrent control calls end, and some seconds after each burst "
             "(10 s in a full run; the notes say; target: within 2× of fresh)",
    "fdload": "New connections while many descriptors are held: CONNECT, one connection per request, with idle "
              "client connections held open",
    "latency": "New-connection latency over a distant node: one connection per request at a steady rate, time to "
               "the first answer byte",
    "scale": "Scale: one connection per request as vireoproxy's workers grow, on one port and on several, beside the "
             "peers, the node alone and the client straight to the origin at the same load",
    "heal": "Healing: one of 10 renewing lines killed under a steady load of new CONNECT tunnels (target: at most 3 "
            "failed connections, the new line carrying traffic within 2 s of the third fault)",
}

# The heading of the column that tells a figure's row groups apart, if any.
MODE_HEADINGS = {"rate": "mode", "tunnels": "tunnels", "burst": "tunnels / flood / calls", "fdload": "held",
                 "latency": "node RTT", "heal": "load"}

# Figures whose ratios to the reference row are shown in columns of their own, for vireoproxy's
# rows only, and for these metrics only (the others of the figure get none). The scale figure
# works its ratios out across row groups (scale_rows), so the generic ones are left out.
RATIO_COLUMNS = {"latency": ("ttfb_p50_ms", "ttfb_p99_ms"), "scale": (), "heal": ()}

# Metrics that count things: shown as whole numbers.
COUNTS = {"fds", "node_conns_held_after", "failed_killed", "failed_others", "line_faults", "conns"}

# Metrics whose ratio to a reference row means nothing: they are ratios already.
OWN_RATIOS = {"after_tunnels_x", "after_flood_x", "after_calls_x", "rps_x"}

KIND_ORDER = {"baseline": 0, "peer": 1, "vireoproxy": 2}


def spread(values):
    """Median, min and max of a non-empty list."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": len(values)}


def summarise(records):
    """Groups raw run records by cell and reduces each metric over the runs that succeeded.
    A cell keeps the errors of the runs that failed."""
    cells = {}
    for rec in records:
        key = (rec["figure"], rec["node"], rec["protocol"], rec["mode"], rec["tool"])
        cell = cells.setdefault(key, {
            "figure": rec["figure"], "node": rec["node"], "protocol": rec["protocol"], "mode": rec["mode"],
            "tool": rec["tool"], "kind": rec["kind"], "runs": [], "errors": []})
        if "error" in rec:
            cell["errors"].append(rec["error"])
        else:
            cell["runs"].append(rec["values"])
    for cell in cells.values():
        cell["stats"] = {}
        for metric, _, _ in METRICS[cell["figure"]]:
            values = [r[metric] for r in cell["runs"] if r.get(metric) is not None]
            if values:
                cell["stats"][metric] = spread(values)
    return list(cells.values())


def reference(rows, metric, higher):
    """The row every other row of a group is compared with: the best comparison peer (for SOCKS5,
    the chaining Dante), or, where no peer has a figure, the single-hop node. None if neither
    has one."""
    def best(candidates):
        have = [r for r in candidates if metric in r["stats"]]
        if not have:
            return None
        pick = max if higher else min
        return pick(have, key=lambda r: r["stats"][metric]["median"])

    return best([r for r in rows if r["kind"] == "peer"]) or best([r for r in rows if r["tool"] == "node"])


def groups(cells, node_names):
    """Row groups for the tables: for each figure, node, protocol and mode, the node's own rows
    plus the node-independent ones (the client straight to the origin), with ratios filled in."""
    out = []
    keys = []
    for c in cells:
        for node in ([c["node"]] if c["node"] else node_names):
            k = (c["figure"], node, c["protocol"], c["mode"])
            if k not in keys:
                keys.append(k)
    for figure, node, protocol, mode in keys:
        rows = [c for c in cells if c["figure"] == figure and c["node"] in (node, None)
                and c["protocol"] == protocol and c["mode"] == mode]
        rows.sort(key=lambda r: (KIND_ORDER.get(r["kind"], 9), r["tool"] != "direct", r["tool"]))
        ratios = {}
        refs = {}
        for metric, _, higher in METRICS[figure]:
            compared = metric not in OWN_RATIOS and metric in RATIO_COLUMNS.get(figure, (metric,))
            ref = reference(rows, metric, higher) if compared else None
            refs[metric] = ref["tool"] if ref else None
            for r in rows:
                if ref and metric in r["stats"] and ref["stats"][metric]["median"]:
                    ratios.setdefault(r["tool"], {})[metric] = r["stats"][metric]["median"] / ref["stats"][metric]["median"]
        out.append({"figure": figure, "node": node, "protocol": protocol, "mode": mode, "reference": refs,
                    "rows": [{"tool": r["tool"], "kind": r["kind"], "stats": r["stats"], "errors": r["errors"],
                              "ratio": ratios.get(r["tool"], {})} for r in rows]})
    return out


def fmt(x):
    if x is None:
        return "-"
    if x == 0:
        return "0"
    a = abs(x)
    if a >= 100:
        return f"{x:,.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 1:
        return f"{x:.2f}"
    return f"{x:.3f}"


def _cell(stats, ratio, metric=None):
    if stats is None:
        return "-"
    show = (lambda x: f"{round(x):,}") if metric in COUNTS else fmt
    text = show(stats["median"])
    if stats["runs"] > 1:
        text += f" ({show(stats['min'])}–{show(stats['max'])})"
    if ratio is not None:
        text += f" ×{ratio:.2f}"
    return text


PROTOCOL_NAMES = {"http": "HTTP (absolute form)", "connect": "CONNECT", "socks5": "SOCKS5"}
TOOL_NAMES = {"direct": "direct (no proxy)", "node": "node only (one SOCKS5 hop)", "dante": "Dante (chaining)",
              "vireoproxy-warm-off": "vireoproxy (--warm_max 0)"}
# Where a figure measures vireoproxy with other options too, its default row says so.
FIGURE_TOOL_NAMES = {"latency": {"vireoproxy": "vireoproxy (defaults)"}}


# ---- the scale figure -----------------------------------------------------------------------

PEER_TARGET = 1.5      # vireoproxy's rate over the best peer's
WORKERS_TARGET = 5.0   # the rate at the most workers over the rate at one
GENERATOR_BUSY = 0.9   # a load generator whose threads are busier than this sets the rate itself
MACHINE_BUSY = 0.9     # and so does a machine with so little CPU left
NEAR_CEILING = 0.9     # a proxy this close to the node alone (or to no proxy) is held there


def workers_of(tool):
    """vireoproxy's worker count in a scale record's tool name ("vireoproxy-w8" -> 8); None for
    its default."""
    return int(tool.rsplit("-w", 1)[1]) if "-w" in tool else None


def _median(row, metric):
    stat = row["stats"].get(metric) if row else None
    return stat["median"] if stat else None


def _scale_index(fig_groups, node):
    """{(protocol, mode, tool): row} of one node's scale rows, and its layouts ("1 port", "4
    ports"), fewest ports first."""
    rows = {(g["protocol"], g["mode"], r["tool"]): r for g in fig_groups if g["node"] == node for r in g["rows"]}
    modes = sorted({g["mode"] for g in fig_groups if g["node"] == node}, key=lambda m: int(m.split()[0]))
    return rows, modes


def _best_peer(rows, protocol):
    peers = [r for (p, _, _), r in rows.items() if p == protocol and r["kind"] == "peer" and _median(r, "rps")]
    return max(peers, key=lambda r: _median(r, "rps")) if peers else None


def _worker_rows(rows, protocol, mode):
    """vireoproxy's rows of one protocol and layout, fewest workers first."""
    found = [r for (p, m, _), r in rows.items() if p == protocol and m == mode and r["kind"] == "vireoproxy"]
    return sorted(found, key=lambda r: workers_of(r["tool"]) or 0)


def scale_rows(fig_groups, node):
    """The scale table of one node, row by row: the baselines first (the client straight to the
    origin, the node alone on each layout), then for each protocol the peers and vireoproxy at
    each worker count, on one port, then spread. Each row is the group row with `protocol`,
    `mode`, `vs_peer` (its rate over the protocol's best peer's; None for the baselines) and
    `vs_one` (vireoproxy: its rate over the same layout's at one worker)."""
    rows, modes = _scale_index(fig_groups, node)
    out = []

    def add(row, protocol, mode, vs_peer=None, vs_one=None):
        out.append({**row, "protocol": protocol, "mode": mode, "vs_peer": vs_peer, "vs_one": vs_one})

    baselines = [(key, row) for key, row in rows.items() if row["kind"] == "baseline"]
    for (protocol, mode, _), row in sorted(baselines, key=lambda b: (b[1]["tool"] != "direct", modes.index(b[0][1]))):
        add(row, protocol, mode)
    for protocol in ("http", "connect", "socks5"):
        best = _median(_best_peer(rows, protocol), "rps")
        ratio = (lambda r: _median(r, "rps") / best if best and _median(r, "rps") else None)
        for (p, mode, _), row in rows.items():
            if p == protocol and row["kind"] == "peer":
                add(row, protocol, mode, ratio(row))
        for mode in modes:
            workers = _worker_rows(rows, protocol, mode)
            one = next((_median(r, "rps") for r in workers if workers_of(r["tool"]) == 1), None)
            for row in workers:
                rps = _median(row, "rps")
                add(row, protocol, mode, ratio(row), rps / one if one and rps else None)
    return out


def scale_targets(fig_groups, node):
    """For each protocol and layout: vireoproxy at its most workers against the best peer (target
    PEER_TARGET) and against itself at one worker (target WORKERS_TARGET), and what the node
    alone and the client straight to the origin allow at the same load (`ceiling`: the lower of
    the two; `reach`: it over the best peer's rate). `limits` names what held the top row back:
    the load generator's or the machine's CPU, the node, or the origin with the generator;
    `busiest_thread` is how busy vireoproxy's busiest thread was in it."""
    rows, modes = _scale_index(fig_groups, node)
    direct = rows.get(("http", modes[0] if modes else None, "direct"))
    out = []
    for protocol in ("http", "connect", "socks5"):
        best = _best_peer(rows, protocol)
        for mode in modes:
            workers = [r for r in _worker_rows(rows, protocol, mode) if _median(r, "rps")]
            if not workers:
                continue
            top = workers[-1]
            one = next((r for r in workers if workers_of(r["tool"]) == 1), None)
            rps = _median(top, "rps")
            alone = rows.get(("socks5", mode, "node"))
            bounds = [(what, row, _median(row, "rps")) for what, row in (("node alone", alone), ("direct", direct))
                      if _median(row, "rps")]
            ceiling = min(bounds, key=lambda b: b[2]) if bounds else None
            limits = []
            if (_median(top, "load_busy") or 0) >= GENERATOR_BUSY:
                limits.append(f"load generator ({_percent(_median(top, 'load_busy'))} busy)")
            if (_median(top, "machine_busy") or 0) >= MACHINE_BUSY:
                limits.append(f"machine CPU ({_percent(_median(top, 'machine_busy'))} busy)")
            for what, row, bound in bounds:
                if rps >= NEAR_CEILING * bound:
                    limits.append(f"{'the node' if what == 'node alone' else 'origin and load generator'} "
                                  f"({what} {fmt(bound)} req/s)")
            best_rps = _median(best, "rps")
            out.append({
                "protocol": protocol, "mode": mode, "peer": best["tool"] if best else None, "peer_rps": best_rps,
                "tool": top["tool"], "workers": workers_of(top["tool"]), "rps": rps,
                "vs_peer": rps / best_rps if best_rps else None,
                "vs_one": rps / _median(one, "rps") if one and top is not one else None,
                "ceiling": None if ceiling is None else {
                    "what": ceiling[0], "rps": ceiling[2],
                    "generator_bound": (_median(ceiling[1], "load_busy") or 0) >= GENERATOR_BUSY},
                "reach": ceiling[2] / best_rps if ceiling and best_rps else None,
                "limits": limits, "busiest_thread": _median(top, "busiest_thread")})
    return out


def _percent(x):
    return "-" if x is None else f"{100 * x:.0f} %"


def _scale_tool(tool):
    w = workers_of(tool) if tool.startswith("vireoproxy") else None
    if w is not None:
        return f"vireoproxy --workers {w}"
    return {"vireoproxy": "vireoproxy (build's default workers)"}.get(tool) or TOOL_NAMES.get(tool, tool)


def _ratio(x, target=None):
    if x is None:
        return "-"
    return f"×{x:.2f}" + ("" if target is None else (" ✓" if x >= target else " ✗"))


def _own_limit(busiest_thread):
    """What a target row says when neither the node, the generator nor the machine held it."""
    if busiest_thread is None:
        return "vireoproxy (the others had room)"
    return f"vireoproxy (the others had room; its busiest thread {_percent(busiest_thread)} busy)"


def scale_markdown(fig_groups, node_labels):
    lines = []
    for node in dict.fromkeys(g["node"] for g in fig_groups):
        lines += [f"### Node: {node_labels.get(node, node)}", ""]
        head = ["protocol", "clients on", "tool", "req/s", "p99 ms", "proxy CPU ms/conn", "busiest worker",
                "load gen CPU", "machine CPU", "÷ best peer", "÷ 1 worker", "failed runs"]
        lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for r in scale_rows(fig_groups, node):
            protocol = "-" if r["tool"] == "direct" else PROTOCOL_NAMES.get(r["protocol"], r["protocol"])
            cells = [protocol, r["mode"], _scale_tool(r["tool"]), _cell(r["stats"].get("rps"), None),
                     fmt(_median(r, "p99_ms")), fmt(_median(r, "cpu_ms_per_conn")),
                     # Threads of the process itself: a proxy that forks (Dante) would show its parent only.
                     _percent(_median(r, "busiest_thread")) if r["kind"] == "vireoproxy" else "-",
                     _percent(_median(r, "load_busy")), _percent(_median(r, "machine_busy")),
                     _ratio(r["vs_peer"]), _ratio(r["vs_one"]),
                     f"{len(r['errors'])}: {r['errors'][0][:80]}" if r["errors"] else ""]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
        targets = scale_targets(fig_groups, node)
        if not targets:
            continue
        head = ["protocol", "clients on", "best peer req/s", "vireoproxy req/s", f"÷ best peer (target {PEER_TARGET:g})",
                "node and generator allow", f"÷ 1 worker (target {WORKERS_TARGET:g})", "limited by"]
        lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for t in targets:
            c = t["ceiling"]
            allow = "-" if c is None or t["reach"] is None else (
                f"×{t['reach']:.2f} ({c['what']} {fmt(c['rps'])}{', generator-bound' if c['generator_bound'] else ''})"
                + ("" if t["reach"] >= PEER_TARGET else f"; {PEER_TARGET:g} out of reach"))
            cells = [PROTOCOL_NAMES.get(t["protocol"], t["protocol"]), t["mode"],
                     f"{t['peer']} {fmt(t['peer_rps'])}" if t["peer"] else "-",
                     f"{fmt(t['rps'])} ({'default' if t['workers'] is None else t['workers']} workers)",
                     _ratio(t["vs_peer"], PEER_TARGET), allow, _ratio(t["vs_one"], WORKERS_TARGET),
                     "; ".join(t["limits"]) or _own_limit(t["busiest_thread"])]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def markdown(groups_, node_labels, meta, notes):
    lines = [f"# vireoproxy benchmark{' (smoke)' if meta.get('smoke') else ''}", ""]
    lines.append(f"{meta['started']} · {meta['runs']} run(s) per figure · big file {meta['big_file']} · "
                 f"{meta['conns']} connections · {meta['duration_s']} s per rate run · "
                 f"load average at start {meta['loadavg_start']}")
    lines.append("")
    lines.append("Each cell: median (min–max over the runs) ×ratio to the reference row's median. The reference "
                 "is the best comparison peer of the row group: for plain HTTP and CONNECT the best of tinyproxy, "
                 "privoxy and proxy-chain, for SOCKS5 the chaining Dante; the node alone is shown as a one-hop "
                 "baseline and is the reference only where no peer has a figure. Figures measured for vireoproxy "
                 "alone (after a burst, many descriptors held) carry no ratio; their ÷ columns compare the process "
                 "with itself. For MB/s and req/s a ratio above 1 is better; for CPU, latency and memory, below 1.")
    lines.append("")
    for figure in METRICS:
        fig_groups = [g for g in groups_ if g["figure"] == figure]
        if not fig_groups:
            continue
        lines.append(f"## {TITLES[figure]}")
        lines.append("")
        if figure == "scale":
            lines += scale_markdown(fig_groups, node_labels)
            continue
        for node in dict.fromkeys(g["node"] for g in fig_groups):
            lines.append(f"### Node: {node_labels.get(node, node)}")
            lines.append("")
            metrics = METRICS[figure]
            apart = RATIO_COLUMNS.get(figure, ())
            head = ["protocol", MODE_HEADINGS.get(figure), "tool"]
            head = ([h for h in head if h] + [m[1] for m in metrics] +
                    [f"{dict((m, h) for m, h, _ in metrics)[m].replace(' ms', '')} ÷ best peer" for m in apart] +
                    ["failed runs"])
            lines.append("| " + " | ".join(head) + " |")
            lines.append("|" + "---|" * len(head))
            for g in (g for g in fig_groups if g["node"] == node):
                for r in g["rows"]:
                    row = [PROTOCOL_NAMES.get(g["protocol"], g["protocol"])]
                    if figure in MODE_HEADINGS:
                        row.append(g["mode"])
                    row.append(FIGURE_TOOL_NAMES.get(figure, {}).get(r["tool"]) or TOOL_NAMES.get(r["tool"], r["tool"]))
                    for metric, _, _ in metrics:
                        row.append(_cell(r["stats"].get(metric), None if apart else r["ratio"].get(metric), metric))
                    for metric in apart:
                        ratio = r["ratio"].get(metric) if r["kind"] == "vireoproxy" else None
                        row.append("-" if ratio is None else f"{ratio:.2f}")
                    row.append(f"{len(r['errors'])}: {r['errors'][0][:80]}" if r["errors"] else "")
                    lines.append("| " + " | ".join(row) + " |")
            lines.append("")
    if notes:
        lines.append("## Notes")
        lines.append("")
        lines.extend(f"- {n}" for n in notes)
        lines.append("")
    return "\n".join(lines)
