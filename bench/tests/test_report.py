"""How repeated runs become figures and ratios."""

import pytest

from vbench import report


def rec(tool, kind, node, values=None, error=None, protocol="connect", mode="keep-alive", figure="rate", run=1):
    r = {"figure": figure, "node": node, "protocol": protocol, "mode": mode, "tool": tool, "kind": kind, "run": run}
    if error:
        r["error"] = error
    else:
        r["values"] = values
    return r


def test_median_min_max_over_successful_runs_only():
    cells = report.summarise([
        rec("privoxy", "peer", "n1", {"rps": 100, "p50_ms": 1, "p99_ms": 9}, run=1),
        rec("privoxy", "peer", "n1", {"rps": 300, "p50_ms": 3, "p99_ms": 7}, run=2),
        rec("privoxy", "peer", "n1", error="refused", run=3),
        rec("privoxy", "peer", "n1", {"rps": 200, "p50_ms": 2, "p99_ms": 8}, run=4),
        rec("privoxy", "peer", "n1", {"rps": 400, "p50_ms": 4, "p99_ms": 6}, run=5),
    ])
    assert len(cells) == 1
    stats = cells[0]["stats"]["rps"]
    assert (stats["median"], stats["min"], stats["max"], stats["runs"]) == (250, 100, 400, 4)
    assert cells[0]["errors"] == ["refused"]


def _group(groups, node, protocol):
    (g,) = [g for g in groups if g["node"] == node and g["protocol"] == protocol]
    return {r["tool"]: r for r in g["rows"]}, g["reference"]


def test_reference_is_best_peer_in_each_direction_and_node_where_no_peer():
    v = lambda rps, p50: {"rps": rps, "p50_ms": p50, "p99_ms": p50 * 4}  # noqa: E731
    records = [
        rec("direct", "baseline", None, v(1000, 0.5)),
        rec("direct", "baseline", None, v(1200, 0.4), protocol="socks5"),
        # node n1: tinyproxy has the higher rate, privoxy the lower latency; proxy-chain failed.
        rec("tinyproxy", "peer", "n1", v(500, 2.0)),
        rec("privoxy", "peer", "n1", v(400, 1.0)),
        rec("proxy-chain", "peer", "n1", error="timed out"),
        rec("vireoproxy", "vireoproxy", "n1", v(750, 0.5)),
        rec("node", "baseline", "n1", v(900, 0.8), protocol="socks5"),
        rec("vireoproxy", "vireoproxy", "n1", v(450, 1.6), protocol="socks5"),
        # node n2 has only one peer.
        rec("tinyproxy", "peer", "n2", v(250, 4.0)),
    ]
    groups = report.groups(report.summarise(records), ["n1", "n2"])

    rows, ref = _group(groups, "n1", "connect")
    assert ref["rps"] == "tinyproxy" and ref["p50_ms"] == "privoxy"
    assert rows["vireoproxy"]["ratio"]["rps"] == 1.5
    assert rows["vireoproxy"]["ratio"]["p50_ms"] == 0.5
    assert rows["direct"]["ratio"]["rps"] == 2.0
    assert rows["proxy-chain"]["ratio"] == {} and rows["proxy-chain"]["errors"] == ["timed out"]

    # No SOCKS5 peer in this group: the node alone is the yardstick.
    rows, ref = _group(groups, "n1", "socks5")
    assert ref["rps"] == "node"
    assert rows["vireoproxy"]["ratio"]["rps"] == 0.5 and rows["vireoproxy"]["ratio"]["p50_ms"] == 2.0

    # The node-independent baseline appears under every node, compared with that node's peers.
    rows, ref = _group(groups, "n2", "connect")
    assert set(rows) == {"direct", "tinyproxy"}
    assert rows["direct"]["ratio"]["rps"] == 4.0


def test_markdown_shows_spread_ratio_and_failures():
    records = [rec("tinyproxy", "peer", "n1", {"mbps": m, "cpu_s_per_gib": c}, figure="bulk", mode="-", run=i)
               for i, (m, c) in enumerate([(900, 1.0), (1000, 1.2), (1100, 1.1)])]
    records.append(rec("privoxy", "peer", "n1", error="no result line", figure="bulk", mode="-"))
    groups = report.groups(report.summarise(records), ["n1"])
    meta = {"smoke": False, "started": "t", "runs": 3, "big_file": "1024 MiB", "conns": 50, "duration_s": 10,
            "loadavg_start": "0"}
    md = report.markdown(groups, {"n1": "node one"}, meta, ["a note"])
    assert "### Node: node one" in md
    assert "| CONNECT | tinyproxy | 1,000 (900–1,100) ×1.00 | 1.10 (1.00–1.20) ×1.00 |  |" in md
    assert "| CONNECT | privoxy | - | - | 1: no result line |" in md
    assert "- a note" in md


def _rows_of(groups, figure, node, protocol, mode):
    (g,) = [g for g in groups if (g["figure"], g["node"], g["protocol"], g["mode"]) == (figure, node, protocol, mode)]
    return {r["tool"]: r for r in g["rows"]}, g["reference"]


# (what, records, group, metric, expected reference tool, expected {tool: ratio})
REFERENCE_CASES = [
    ("SOCKS5: the chaining Dante is the peer, the node only a baseline",
     [rec("node", "baseline", "n1", {"rps": 4000, "cpu_ms_per_conn": 0.1}, protocol="socks5", mode="close"),
      rec("dante", "peer", "n1", {"rps": 1000, "cpu_ms_per_conn": 0.8}, protocol="socks5", mode="close"),
      rec("vireoproxy", "vireoproxy", "n1", {"rps": 2000, "cpu_ms_per_conn": 0.2}, protocol="socks5", mode="close")],
     ("rate", "n1", "socks5", "close"), "rps", "dante", {"node": 4.0, "dante": 1.0, "vireoproxy": 2.0}),
    ("CPU per connection: lower is better, so the thriftiest peer is the yardstick",
     [rec("tinyproxy", "peer", "n1", {"rps": 900, "cpu_ms_per_conn": 0.5}, mode="close"),
      rec("privoxy", "peer", "n1", {"rps": 800, "cpu_ms_per_conn": 0.25}, mode="close"),
      rec("vireoproxy", "vireoproxy", "n1", {"rps": 1000, "cpu_ms_per_conn": 0.125}, mode="close"),
      rec("direct", "baseline", None, {"rps": 9000}, mode="close")],
     ("rate", "n1", "connect", "close"), "cpu_ms_per_conn", "privoxy", {"tinyproxy": 2.0, "privoxy": 1.0,
                                                                        "vireoproxy": 0.5}),
    ("SOCKS5 falls back to the node when the chaining Dante failed",
     [rec("node", "baseline", "n1", {"rps": 4000}, protocol="socks5"),
      rec("dante", "peer", "n1", error="serverchain failed", protocol="socks5"),
      rec("vireoproxy", "vireoproxy", "n1", {"rps": 2000}, protocol="socks5")],
     ("rate", "n1", "socks5", "keep-alive"), "rps", "node", {"node": 1.0, "vireoproxy": 0.5}),
    ("a figure that is a ratio already gets none on top",
     [rec("vireoproxy", "vireoproxy", "n1", {"rps": 1500, "rps_without": 2000, "rps_x": 0.75},
          figure="fdload", mode="19,000")],
     ("fdload", "n1", "connect", "19,000"), "rps_x", None, {}),
]


@pytest.mark.parametrize("what,records,key,metric,ref_tool,ratios", REFERENCE_CASES, ids=[c[0] for c in REFERENCE_CASES])
def test_reference_and_ratios(what, records, key, metric, ref_tool, ratios):
    groups = report.groups(report.summarise(records), ["n1"])
    rows, ref = _rows_of(groups, *key)
    assert ref[metric] == ref_tool
    assert {tool: r["ratio"][metric] for tool, r in rows.items() if metric in r["ratio"]} == ratios


def test_cpu_per_connection_only_in_close_rows_of_the_table():
    records = [rec("tinyproxy", "peer", "n1", {"rps": 1000, "p50_ms": 1, "p99_ms": 2}),
               rec("tinyproxy", "peer", "n1", {"rps": 500, "p50_ms": 2, "p99_ms": 4, "cpu_ms_per_conn": 0.4},
                   mode="close"),
               rec("vireoproxy", "vireoproxy", "n1", {"rps": 600, "p50_ms": 2, "p99_ms": 3, "cpu_ms_per_conn": 0.2},
                   mode="close")]
    md = report.markdown(report.groups(report.summarise(records), ["n1"]), {}, META, [])
    assert "| protocol | mode | tool | req/s | p50 ms | p99 ms | proxy CPU ms/conn | failed runs |" in md
    assert "| CONNECT | keep-alive | tinyproxy | 1,000 ×1.00 | 1.00 ×1.00 | 2.00 ×1.00 | - |  |" in md
    assert "| CONNECT | close | tinyproxy | 500 ×1.00 | 2.00 ×1.00 | 4.00 ×1.00 | 0.400 ×1.00 |  |" in md
    assert "| CONNECT | close | vireoproxy | 600 ×1.20 | 2.00 ×1.00 | 3.00 ×0.75 | 0.200 ×0.50 |  |" in md


META = {"smoke": True, "started": "t", "runs": 2, "big_file": "8 MiB", "conns": 10, "duration_s": 0.25,
        "loadavg_start": "0"}


def test_burst_table_shows_memory_and_its_multiple_of_fresh_without_peer_ratios():
    def burst(fresh, after_t, after_f, run):
        return rec("vireoproxy", "vireoproxy", "n1", {
            "rss_fresh_kb": fresh, "rss_tunnels_peak_kb": 90_000, "rss_after_tunnels_kb": after_t,
            "after_tunnels_x": after_t / fresh, "rss_flood_peak_kb": 50_000, "rss_after_flood_kb": after_f,
            "after_flood_x": after_f / fresh, "rss_calls_done_kb": 70_000, "rss_after_calls_kb": 2 * fresh,
            "after_calls_x": 2.0}, figure="burst", mode="9,672 / 19,344 / 1,000", run=run)

    records = [burst(10_000, 15_000, 12_000, 1), burst(12_000, 30_000, 12_000, 2)]
    groups = report.groups(report.summarise(records), ["n1"])
    (row,) = groups[0]["rows"]
    assert row["ratio"] == {}
    # The multiple is the median of each run's own, not the quotient of the medians.
    assert row["stats"]["after_tunnels_x"]["median"] == (1.5 + 2.5) / 2
    md = report.markdown(groups, {"n1": "node one"}, META, [])
    assert ("| protocol | tunnels / flood / calls | tool | fresh KB | KB, tunnels open | KB, after close | ÷ fresh | "
            "KB, flood open | KB, after close | ÷ fresh | KB, calls done | KB, after | ÷ fresh |") in md
    assert ("| CONNECT | 9,672 / 19,344 / 1,000 | vireoproxy | 11,000 (10,000–12,000) | 90,000 (90,000–90,000) | "
            "22,500 (15,000–30,000) | 2.00 (1.50–2.50) | 50,000 (50,000–50,000) | 12,000 (12,000–12,000) | "
            "1.10 (1.00–1.20) | 70,000 (70,000–70,000) | 22,000 (20,000–24,000) | 2.00 (2.00–2.00) |  |") in md


def test_latency_table_compares_vireoproxy_rows_with_the_best_peer_in_columns_of_their_own():
    def lat(tool, kind, p50, p99, **more):
        return rec(tool, kind, "n1", {"ttfb_p50_ms": p50, "ttfb_p99_ms": p99, "node_conns_per_conn": 1.0,
                                      "rss_kb": 4000, "fds": 20, **more}, figure="latency", mode="20 ms")

    # tinyproxy has the best p50, privoxy the best p99.
    records = [lat("tinyproxy", "peer", 100.0, 120.0), lat("privoxy", "peer", 110.0, 115.0),
               lat("vireoproxy", "vireoproxy", 40.0, 92.0, node_conns_held_after=0, none_held_after_s=2.5),
               lat("vireoproxy-warm-off", "vireoproxy", 105.0, 115.0)]
    groups = report.groups(report.summarise(records), ["n1"])
    rows, ref = _rows_of(groups, "latency", "n1", "connect", "20 ms")
    assert ref == {"ttfb_p50_ms": "tinyproxy", "ttfb_p99_ms": "privoxy", "node_conns_per_conn": None,
                   "rss_kb": None, "fds": None, "node_conns_held_after": None, "none_held_after_s": None}
    md = report.markdown(groups, {}, META, [])
    assert ("| protocol | node RTT | tool | first byte p50 ms | first byte p99 ms | node conns / client conn | RSS KB | "
            "descriptors | node conns held after | s until none held | first byte p50 ÷ best peer | first byte p99 ÷ best peer | "
            "failed runs |") in md
    assert "| CONNECT | 20 ms | tinyproxy | 100 | 120 | 1.00 | 4,000 | 20 | - | - | - | - |  |" in md
    assert "| CONNECT | 20 ms | vireoproxy (defaults) | 40.0 | 92.0 | 1.00 | 4,000 | 20 | 0 | 2.50 | 0.40 | 0.80 |  |" in md
    assert ("| CONNECT | 20 ms | vireoproxy (--warm_max 0) | 105 | 115 | 1.00 | 4,000 | 20 | - | - | 1.05 | 1.00 |  |"
            in md)


def scale_rec(tool, kind, rps, mode="1 port", protocol="connect", node="n1", run=1, busy=0.3, machine=0.5,
              thread=0.4):
    values = {"rps": rps, "p99_ms": 5.0, "cpu_ms_per_conn": 0.25, "load_busy": busy, "machine_busy": machine}
    if thread is not None:
        values["busiest_thread"] = thread
    return rec(tool, kind, node, values, figure="scale", protocol=protocol, mode=mode, run=run)


def scale_records(**top):
    """One node's scale figure for CONNECT: the baselines, two peers on one port and vireoproxy at
    1, 2 and 8 workers on one port and on four; `top` overrides the 8-worker row on four ports."""
    return [
        scale_rec("direct", "baseline", 60000, protocol="http", node=None, busy=0.95),
        scale_rec("node", "baseline", 30000, protocol="socks5"),
        scale_rec("node", "baseline", 40000, protocol="socks5", mode="4 ports"),
        scale_rec("tinyproxy", "peer", 8000),
        scale_rec("privoxy", "peer", 10000),
        scale_rec("vireoproxy-w1", "vireoproxy", 4000),
        scale_rec("vireoproxy-w2", "vireoproxy", 7000),
        scale_rec("vireoproxy-w8", "vireoproxy", 12000),
        # Runs of 3,000 and 5,000: the median, 4,000, is what the ratios divide by.
        scale_rec("vireoproxy-w1", "vireoproxy", 3000, mode="4 ports"),
        scale_rec("vireoproxy-w1", "vireoproxy", 5000, mode="4 ports", run=2),
        scale_rec("vireoproxy-w2", "vireoproxy", 8000, mode="4 ports"),
        scale_rec("vireoproxy-w8", "vireoproxy", top.pop("rps", 22000), mode="4 ports", **top),
    ]


def test_scale_rows_compare_every_layout_with_the_best_peer_and_with_one_worker():
    groups = report.groups(report.summarise(scale_records()), ["n1"])
    rows = report.scale_rows([g for g in groups if g["figure"] == "scale"], "n1")
    got = [(r["tool"], r["protocol"], r["mode"], r["vs_peer"], r["vs_one"]) for r in rows]
    assert got == [
        ("direct", "http", "1 port", None, None),
        ("node", "socks5", "1 port", None, None),
        ("node", "socks5", "4 ports", None, None),
        # Peers in order of name; the best of them, privoxy, is every CONNECT row's reference.
        ("privoxy", "connect", "1 port", 1.0, None),
        ("tinyproxy", "connect", "1 port", 0.8, None),
        ("vireoproxy-w1", "connect", "1 port", 0.4, 1.0),
        ("vireoproxy-w2", "connect", "1 port", 0.7, 1.75),
        ("vireoproxy-w8", "connect", "1 port", 1.2, 3.0),
        ("vireoproxy-w1", "connect", "4 ports", 0.4, 1.0),
        ("vireoproxy-w2", "connect", "4 ports", 0.8, 2.0),
        ("vireoproxy-w8", "connect", "4 ports", 2.2, 5.5),
    ]
    # The generic ratios are left out: they would compare the spread rows with the node alone.
    assert all(r["ratio"] == {} for g in groups if g["figure"] == "scale" for r in g["rows"])


# (what, the 8-worker row on four ports, expected target rows for that layout: ÷ best peer,
# ÷ 1 worker, what the node and generator allow over the best peer, and the limits named)
SCALE_TARGET_CASES = [
    ("nothing near a limit", {}, (2.2, 5.5, 4.0, [])),
    ("the generator's threads busy", {"busy": 0.93}, (2.2, 5.5, 4.0, ["load generator (93 % busy)"])),
    ("the machine busy, and at the node alone's rate",
     {"rps": 38000, "machine": 0.97}, (3.8, 9.5, 4.0, ["machine CPU (97 % busy)", "the node (node alone 40,000 req/s)"])),
]


@pytest.mark.parametrize("what,top,want", SCALE_TARGET_CASES, ids=[c[0] for c in SCALE_TARGET_CASES])
def test_scale_targets_name_the_ceiling_and_what_held_the_most_workers_back(what, top, want):
    groups = report.groups(report.summarise(scale_records(**top)), ["n1"])
    targets = report.scale_targets([g for g in groups if g["figure"] == "scale"], "n1")
    assert [(t["protocol"], t["mode"], t["peer"], t["tool"]) for t in targets] == [
        ("connect", "1 port", "privoxy", "vireoproxy-w8"), ("connect", "4 ports", "privoxy", "vireoproxy-w8")]
    hot, spread = targets
    # On one port the node alone (30,000) is below the direct run (60,000): it is the ceiling.
    assert (hot["vs_peer"], hot["vs_one"], hot["reach"], hot["ceiling"]["what"]) == (1.2, 3.0, 3.0, "node alone")
    assert not hot["ceiling"]["generator_bound"]
    assert (spread["vs_peer"], spread["vs_one"], spread["reach"], spread["limits"]) == want


def test_scale_ceiling_from_a_busy_generator_and_a_target_out_of_reach():
    records = [r for r in scale_records() if r["tool"] != "node"]  # no node-alone figure
    records[0]["values"]["rps"] = 14000  # the client straight to the origin, its generator 95 % busy
    groups = report.groups(report.summarise(records), ["n1"])
    fig = [g for g in groups if g["figure"] == "scale"]
    hot, spread = report.scale_targets(fig, "n1")
    assert hot["ceiling"] == {"what": "direct", "rps": 14000, "generator_bound": True}
    assert hot["reach"] == 1.4 and spread["limits"] == ["origin and load generator (direct 14,000 req/s)"]
    md = "\n".join(report.scale_markdown(fig, {"n1": "node one"}))
    assert "### Node: node one" in md
    assert ("| CONNECT | 1 port | privoxy 10,000 | 12,000 (8 workers) | ×1.20 ✗ | ×1.40 (direct 14,000, generator-bound); "
            "1.5 out of reach | ×3.00 ✗ | vireoproxy (the others had room; its busiest thread 40 % busy) |") in md
    assert ("| CONNECT | 4 ports | privoxy 10,000 | 22,000 (8 workers) | ×2.20 ✓ | ×1.40 (direct 14,000, "
            "generator-bound); 1.5 out of reach | ×5.50 ✓ | origin and load generator (direct 14,000 req/s) |") in md
    assert ("| CONNECT | 4 ports | vireoproxy --workers 1 | 4,000 (3,000–5,000) | 5.00 | 0.250 | 40 % | 30 % | 50 % | "
            "×0.40 | ×1.00 |  |") in md
    # The busiest thread is shown for vireoproxy's rows only (a forking peer would show its parent).
    assert "| - | 1 port | direct (no proxy) | 14,000 | 5.00 | 0.250 | - | 95 % | 50 % | - | - |  |" in md
    assert "| CONNECT | 1 port | privoxy | 10,000 | 5.00 | 0.250 | - | 30 % | 50 % | ×1.00 | - |  |" in md
    # The whole report carries the figure under its own heading, without the generic table.
    whole = report.markdown(groups, {"n1": "node one"}, META, [])
    assert whole.count("## Scale: one connection per request") == 1 and "| protocol | mode |" not in whole


def test_scale_rows_of_a_build_without_worker_counts():
    records = [scale_rec("privoxy", "peer", 10000), scale_rec("vireoproxy", "vireoproxy", 9000, thread=None)]
    fig = [g for g in report.groups(report.summarise(records), ["n1"]) if g["figure"] == "scale"]
    (t,) = report.scale_targets(fig, "n1")
    assert (t["workers"], t["vs_peer"], t["vs_one"], t["ceiling"]) == (None, 0.9, None, None)
    md = "\n".join(report.scale_markdown(fig, {}))
    assert "| CONNECT | 1 port | vireoproxy (build's default workers) | 9,000 |" in md
    assert "| 9,000 (default workers) | ×0.90 ✗ | - | - | vireoproxy (the others had room) |" in md
