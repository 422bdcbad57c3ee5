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
            "after_flood_x": after_f / fresh}, figure="burst", mode="9,672 / 19,344", run=run)

    records = [burst(10_000, 15_000, 12_000, 1), burst(12_000, 30_000, 12_000, 2)]
    groups = report.groups(report.summarise(records), ["n1"])
    (row,) = groups[0]["rows"]
    assert row["ratio"] == {}
    # The multiple is the median of each run's own, not the quotient of the medians.
    assert row["stats"]["after_tunnels_x"]["median"] == (1.5 + 2.5) / 2
    md = report.markdown(groups, {"n1": "node one"}, META, [])
    assert "| protocol | tunnels / flood | tool | fresh KB | KB, tunnels open | KB, after close | ÷ fresh |" in md
    assert ("| CONNECT | 9,672 / 19,344 | vireoproxy | 11,000 (10,000–12,000) | 90,000 (90,000–90,000) | "
            "22,500 (15,000–30,000) | 2.00 (1.50–2.50) | 50,000 (50,000–50,000) | 12,000 (12,000–12,000) | "
            "1.10 (1.00–1.20) |  |") in md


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
