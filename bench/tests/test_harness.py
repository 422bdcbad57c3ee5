"""What the descriptor limit allows each figure, and the notes for what it cuts."""

import pytest

from vbench import harness


def args(*argv):
    return harness.parse_args(list(argv))


# (what, file limit, command line, expected counts, how many notes)
CAP_CASES = [
    ("a roomy limit cuts nothing", 1 << 20, args(),
     {"tunnels": [2000, 10000], "burst_tunnels": 10000, "flood": 20000, "burst_calls": 1000, "held": 100000}, 0),
    # 20,000: a fiftieth (400) is vireoproxy's reserve; tunnels take two descriptors each.
    ("this machine's limit", 20000, args(),
     {"tunnels": [2000, 9672], "burst_tunnels": 9672, "flood": 20000 - 400 - 256, "burst_calls": 1000,
      "held": 20000 - 400 - 4 * 50 - 512}, 4),
    ("the reserve is at least 64", 2000, args("--conns", "10", "--tunnels", "100,900"),
     # Each control call needs four descriptors across the two processes.
     {"tunnels": [100, 840], "burst_tunnels": 840, "flood": 2000 - 64 - 256, "burst_calls": (2000 - 256) // 4,
      "held": 2000 - 64 - 40 - 512}, 5),
    ("smoke sizes fit anywhere", 20000, args("--smoke"),
     {"tunnels": [20], "burst_tunnels": 20, "flood": 200, "burst_calls": 20, "held": 200}, 0),
]


@pytest.mark.parametrize("what,limit,a,want,notes", CAP_CASES, ids=[c[0] for c in CAP_CASES])
def test_descriptor_caps(what, limit, a, want, notes):
    caps, got_notes = harness.descriptor_caps(limit, a)
    assert caps == want
    assert len(got_notes) == notes
    for note in got_notes:
        assert f"file limit here is {limit:,}" in note


@pytest.mark.parametrize("argv,figures", [
    ((), ["bulk", "rate", "tunnels", "burst", "latency", "lines", "heal"]),
    (("--smoke",), ["bulk", "rate", "tunnels", "burst", "latency", "lines", "heal", "fdload", "scale"]),
    (("--smoke", "--figures", "rate"), ["rate"]),
    (("--figures", "fdload,burst"), ["fdload", "burst"]),
])
def test_default_figures(argv, figures):
    assert args(*argv).figures == figures


def test_unknown_figure_is_refused():
    with pytest.raises(SystemExit):
        args("--figures", "rate,bursts")


def burst_rec(node, run, tunnels_x, flood_x, taken=19344, calls_x=1.1):
    return {"figure": "burst", "node": node, "run": run, "values": {
        "tunnels": 9672, "flood": 19344, "after_tunnels_x": tunnels_x, "after_flood_x": flood_x,
        "flood_taken": taken, "fds_after_tunnels": 30, "fds_flood": 30 + taken,
        "calls": 1000, "call_rounds": 10, "after_calls_x": calls_x}}


# (records, the notes after the description that must be there, in order)
BURST_NOTE_CASES = [
    ([burst_rec("m", 1, 1.2, 1.9), burst_rec("d", 1, 2.0, 1.0)], []),
    ([burst_rec("m", 1, 2.01, 1.0, calls_x=2.2), burst_rec("m", 2, 1.0, 3.5), burst_rec("d", 1, 2.5, 2.6)],
     ["(m run 1): above the 2× target after the tunnels 2.01×, after the calls 2.20×.",
      "(m run 2): above the 2× target after the flood 3.50×.",
      "(d run 1): above the 2× target after the tunnels 2.50×, after the flood 2.60×."]),
    ([burst_rec("m", 1, 1.0, 1.0, taken=12000), {"figure": "burst", "node": "d", "run": 1, "error": "x"}],
     ["(m run 1): the proxy held 12,000 of the 19,344 flood connections at once (descriptors 30 -> 12,030)."]),
]


@pytest.mark.parametrize("records,expected", BURST_NOTE_CASES, ids=["within", "above", "flood-not-taken"])
def test_burst_notes(records, expected):
    notes = harness.burst_notes(records, args())
    assert "9,672 CONNECT tunnels" in notes[0] and "19,344 client connections that send nothing" in notes[0]
    assert "10 rounds of 1,000 control calls at once" in notes[0]
    assert [n.split("After a burst ", 1)[1] for n in notes[1:]] == expected


def fdload_rec(held, taken, still_open):
    return {"figure": "fdload", "node": "m", "run": 1, "values": {
        "held": held, "held_taken": taken, "held_still_open": still_open, "held_lost": held - still_open}}


@pytest.mark.parametrize("rec,limit,capped,lost", [
    (fdload_rec(18888, 18888, 18888), 20000, True, False),
    (fdload_rec(100000, 100000, 100000), 1 << 20, False, False),
    (fdload_rec(18888, 18888, 18000), 20000, True, True),
    (fdload_rec(18888, 17000, 17000), 20000, True, True),
])
def test_fdload_notes(rec, limit, capped, lost):
    notes = harness.fdload_notes([rec], limit, args())
    assert f"then with {rec['values']['held']:,} idle client connections" in notes[0]
    assert ("allows no more" in notes[0]) == capped
    assert len(notes) == (2 if lost else 1)
