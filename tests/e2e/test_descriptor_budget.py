"""Descriptors are a budget at bind time: with the process held to 1,024
descriptors, /api/get_ip for 300 lines binds all of them to the ports asked
for, in order, and each serves; a request for more lines than the descriptors
left can hold asks the service for no more than that, so that every line paid
for is bound."""

from __future__ import annotations

import resource
import time

from fakes import Line
from fakes.service import LINE_LIST
from helpers import answer_for, answer_ports, control_get, free_port_run, port_is_free, proxy_get

LINES = 300
LIMIT = 1024


def lines(first: int, count: int) -> list[Line]:
    return [Line(ip=f"203.0.{113 + n // 250}.{n % 250 + 1}", sn=f"SB{n:04d}", server=f"srv-{n}")
            for n in range(first, first + count)]


def test_300_lines_under_1024_descriptors_are_bound_in_order_and_serve(start_vireo, service, account, nodes,
                                                                       origin):
    account.ip_num = 10_000
    account.lines = lines(0, LINES + 1000)
    proc, api = start_vireo()
    resource.prlimit(proc.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    start = free_port_run(LINES + 400)

    status, body = control_get(api, f"/api/get_ip?port={start}&num={LINES}")
    assert status == 200
    assert body == answer_for(list(range(start, start + LINES)))
    # Every port carries its own line, and serves it.
    for port in range(start, start + LINES):
        assert proxy_get(port, "site.test").endswith(b"origin says hello\n"), port
    messages = proc.log_messages()
    assert not [m for m in messages if "Too many open files" in m or "no descriptor left" in m], messages[-20:]

    # More lines than the descriptors left can hold ports for: the service is
    # asked for what fits, and every line it grants is bound, in order, right
    # after the others. (The new ports' first-use requests then take the last
    # descriptors for a moment: the last port serves once they are through.)
    more = start + LINES
    status, body = control_get(api, f"/api/get_ip?port={more}&num=1000")
    assert status == 200
    granted = answer_ports(body)
    asked = int(service.requests_to(LINE_LIST)[-1].fields["num"])
    # The first ports hold one descriptor each, and the reserve is 64 at this limit.
    assert 0 < asked <= LIMIT - 64 - LINES, asked
    assert granted == list(range(more, more + asked))
    assert not port_is_free(granted[-1]) and port_is_free(granted[-1] + 1)
    deadline = time.monotonic() + 30
    while not (answer := proxy_get(granted[-1], "site.test")).endswith(b"origin says hello\n"):
        assert time.monotonic() < deadline, answer
        time.sleep(0.5)

    messages = proc.log_messages()
    assert not [m for m in messages if "no descriptor left" in m], messages[-20:]
    assert sum("the descriptors left hold" in m for m in messages) == 1, messages[-20:]
