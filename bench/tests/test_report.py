"""How repeated runs become figures and ratios."""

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

    # No peer speaks SOCKS5 to clients: the node alone is the yardstick.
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
