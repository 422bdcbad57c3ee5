"""The healing figure's sums from what the node answered and how the clients fared, and the fake
service's lines for it."""

import pytest

from vbench import heal

OLD, NEW, OTHER = "acct-10.38.0.1-x", "acct-10.38.0.11-x", "acct-10.38.0.2-x"
SITE, FIRST_USE = heal.DESTINATIONS[0], "ip-info.test"
KILL = 100.0
PORT, ELSEWHERE = 30000, 30001

# The node's answers: the killed line refused four times from the kill on, once before it (no
# refusal of its own then, a grant), the new line's first-use request granted before any client.
EVENTS = [(99.0, OLD, SITE, 0), (100.1, OLD, SITE, 4), (100.2, OLD, heal.DESTINATIONS[1], 4),
          (100.3, OLD, SITE, 4), (100.35, NEW, FIRST_USE, 0), (100.4, OLD, SITE, 4), (100.6, NEW, SITE, 0),
          (100.7, OTHER, SITE, 0), (100.9, NEW, SITE, 0)]
OUTCOMES = [(PORT, 99.0, 99.1, None), (PORT, 99.5, 99.6, "timeout"), (PORT, 100.1, 100.1, "403"),
            (PORT, 100.2, 100.2, "403"), (PORT, 100.6, 100.7, None), (ELSEWHERE, 100.2, 100.3, "reset")]


@pytest.mark.parametrize("events,new_user,heal_s,first_use_s,faults", [
    (EVENTS, NEW, 0.3, 0.05, 4),        # third refusal at 100.3, first-use at 100.35, first client at 100.6
    ([e for e in EVENTS if e[3] == 0 or e[0] < 100.25], NEW, None, None, 2),  # never dead: no third refusal
    (EVENTS, None, None, None, 4),      # never renewed
    ([e for e in EVENTS if e[1] != NEW or e[2] == FIRST_USE], NEW, None, 0.05, 4),  # no client on the new line
])
def test_the_time_from_the_third_refusal_to_the_new_line(events, new_user, heal_s, first_use_s, faults):
    v = heal.figures(KILL, OLD, new_user, PORT, events, OUTCOMES)
    assert v["line_faults"] == faults
    for key, want in (("heal_s", heal_s), ("first_use_s", first_use_s)):
        assert v[key] == (None if want is None else pytest.approx(want)), key


def test_failures_of_the_killed_port_from_the_kill_on_and_the_rest_apart():
    v = heal.figures(KILL, OLD, NEW, PORT, EVENTS, OUTCOMES)
    assert (v["conns"], v["failed_killed"], v["failed_others"]) == (6, 2, 2)
    assert v["failures"] == ["403", "reset", "timeout"]
    assert heal.meets(v) and not heal.meets({**v, "failed_killed": heal.TARGET_FAILED + 1})
    assert not heal.meets({**v, "heal_s": None}) and not heal.meets({**v, "heal_s": heal.TARGET_HEAL_S + 0.1})


def test_the_service_grants_a_line_never_granted_before():
    pick = heal.line_picker()
    granted = pick(None, {"num": "10"}) + pick(None, {"num": "1"}) + pick(None, {"num": "1"})
    assert len(granted) == 12
    assert len({line.ip for line in granted}) == 12
