"""A port's line health from the dials through it, the exit IP its first request
saw, and the renewal of a dead or expiring line on the same port, end to end."""

from __future__ import annotations

import json
import socket
import time
import urllib.parse

import pytest

from conftest import EMAIL
from fakes import Line
from fakes.service import BALANCE, LINE_LIST
from helpers import answer_for, control_get, free_port_run, http_request, sessions_to

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def ports(api: int) -> dict[int, dict]:
    status, _, body = http_request(api, "GET", "/api/ports")
    assert status == 200
    return {row["port"]: row for row in json.loads(body)}


def wait_for(check, timeout: float = 10.0, what: str = ""):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, what or "condition not met in time"
        time.sleep(0.05)


def connect(port: int, destination: str) -> bytes:
    """One CONNECT through the port; its answer's head (the tunnel, if any, is closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"CONNECT {destination} HTTP/1.1\r\nHost: {destination}\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def user_of(node, ip: str) -> str:
    """The upstream user name the node saw for the line with exit IP `ip`."""
    found = [s.username for s in node.sessions.all() if s.username and f"-{ip}-" in s.username]
    assert found, f"no session of {ip}"
    return found[-1]


def lines_from(*ips: str):
    """A line picker that grants the next line of `ips` on each call."""
    queue = iter(ips)

    def pick(account, fields):
        ip = next(queue, None)
        return [] if ip is None else [Line(ip=ip, sn="SN-" + ip, server="srv-" + ip.rsplit(".", 1)[1])]
    return pick


@pytest.fixture
def bound(start_vireo, service, nodes, origin, first_use_host):
    """bound(*extra_query, ips=...): one line bound through get_ip on a fresh
    port, its first-use request through; returns (api, port)."""
    def bind(query: str = "", ips=("203.0.113.50", "203.0.113.51", "203.0.113.52"), options=()):
        proc, api = start_vireo(*options)
        bind.proc = proc
        port = free_port_run(1)
        service.line_picker = lines_from(*ips)
        status, body = control_get(api, f"/api/get_ip?port={port}{query}")
        assert (status, body) == (200, answer_for([port]))
        sessions_to(nodes, first_use_host)
        return api, port
    return bind


def test_health_follows_the_dials(bound, nodes, origin):
    api, port = bound()
    na = nodes["na"]
    row = wait_for(lambda: ports(api)[port]["health"]["state"] == "ok" and ports(api)[port])
    assert row["health"]["line_faults"] == 0 and row["health"]["last_ok_at"] is not None
    assert row["expires_at"] == row["bound_at"] + 7200 and row["renew"] is False and row["renewals"] == 0
    user = user_of(na, "203.0.113.50")

    # The destination's own no (not allowed, refused) is no fault of the line.
    for code in (2, 5):
        na.reply_code_for = {user: code}
        connect(port, "a.test:443")
    assert ports(api)[port]["health"]["state"] == "ok"

    # Each line fault counts; one dead site never kills the line.
    na.reply_code_for = {user: 4}
    for _ in range(4):
        connect(port, "a.test:443")
    health = ports(api)[port]["health"]
    assert (health["state"], health["line_faults"]) == ("failing", 4)
    assert "host unreachable" in health["last_fault"]
    na.reply_code_for = {user: 1}
    connect(port, "b.test:443")
    health = ports(api)[port]["health"]
    assert (health["state"], health["line_faults"]) == ("dead", 5)
    # Dead: the port still refuses as before and goes nowhere else.
    assert connect(port, "c.test:443").startswith(b"HTTP/1.1 ")
    assert not any(s.host == "c.test" and s.reply_code == 0 for s in na.sessions.all())

    # A grant makes it ok again.
    na.reply_code_for = {}
    assert connect(port, "d.test:443").startswith(ESTABLISHED)
    health = ports(api)[port]["health"]
    assert (health["state"], health["line_faults"], health["node_faults"]) == ("ok", 0, 0)


@pytest.mark.parametrize("fault, kind", [
    ("sign-in", "line"), ("code 3", "line"), ("code 6", "line"), ("node down", "node"),
])
def test_each_fault_kind(bound, nodes, fault, kind):
    api, port = bound(options=("--warm_max", "0"))  # every dial signs in afresh
    na = nodes["na"]
    wait_for(lambda: ports(api)[port]["health"]["state"] == "ok")
    user = user_of(na, "203.0.113.50")
    if fault == "sign-in":
        na.auth_check = lambda u, p: u != user
    elif fault.startswith("code"):
        na.reply_code_for = {user: int(fault.split()[1])}
    else:
        na.stop()
    try:
        connect(port, "a.test:443")
        health = wait_for(lambda: ports(api)[port]["health"], what="health")
        counts = (health["line_faults"], health["node_faults"])
        assert counts == ((1, 0) if kind == "line" else (0, 1)), health
        assert health["last_fault"] != ""
        status, _, metrics = http_request(api, "GET", "/metrics")
        assert f'vireoproxy_port_dial_faults_total{{port="{port}",kind="{kind}"}} 1'.encode() in metrics
    finally:
        if fault == "node down":
            na.start()


def test_the_exit_ip_comes_from_the_first_use_answer(bound, origin):
    origin.body = b'{"ip": "198.51.100.77", "country": "US"}'
    origin.content_type = "application/json"
    api, port = bound()
    row = wait_for(lambda: ports(api)[port]["exit_ip"] and ports(api)[port])
    assert (row["ip"], row["exit_ip"]) == ("203.0.113.50", "198.51.100.77")


def kill(nodes, ip: str, api: int, port: int, destinations=("a.test:443", "b.test:443", "c.test:443")):
    """Makes the node fail every request of the line `ip` as host unreachable, and
    sends the three faults that make it dead."""
    na = nodes["na"]
    na.reply_code_for[user_of(na, ip)] = 4
    for destination in destinations:
        connect(port, destination)


def test_a_dead_renewing_line_is_replaced_on_its_port(bound, service, nodes, proc_log=None):
    api, port = bound("&renew=1&country=us&city=dallas&ip_time=1")
    wait_for(lambda: ports(api)[port]["health"]["state"] == "ok")
    assert ports(api)[port]["renew"] is True
    first_list = service.requests_to(LINE_LIST)[-1].fields
    kill(nodes, "203.0.113.50", api, port)
    # The very next client waits for the replacement instead of going out on the dead line.
    assert connect(port, "e.test:443").startswith(ESTABLISHED)
    assert any(s.host == "e.test" and "-203.0.113.51-" in s.username for s in nodes["na"].sessions.all())
    row = wait_for(lambda: ports(api)[port]["ip"] == "203.0.113.51" and ports(api)[port], what="renewed")
    assert row["renewals"] == 1 and row["renew"] is True
    renewal = service.requests_to(LINE_LIST)[-1].fields
    for name in ("country", "city", "state", "postal", "isp", "ip_time_type"):
        assert renewal.get(name) == first_list.get(name), name
    assert renewal["num"] == "1"
    assert len(service.requests_to(BALANCE)) == 2
    # The next client goes out on the new line's user name.
    assert connect(port, "d.test:443").startswith(ESTABLISHED)
    assert any(s.host == "d.test" and "-203.0.113.51-" in s.username for s in nodes["na"].sessions.all())


def test_no_renewal_without_renew(bound, service, nodes):
    api, port = bound()
    wait_for(lambda: ports(api)[port]["health"]["state"] == "ok")
    kill(nodes, "203.0.113.50", api, port)
    wait_for(lambda: ports(api)[port]["health"]["state"] == "dead")
    time.sleep(1.5)
    assert ports(api)[port]["ip"] == "203.0.113.50"
    assert len(service.requests_to(LINE_LIST)) == 1


def test_a_line_that_dies_every_time_is_renewed_ten_times_an_hour_at_most(start_vireo, service, nodes):
    proc, api = start_vireo()
    port = free_port_run(1)
    ips = [f"203.0.113.{100 + n}" for n in range(20)]
    service.line_picker = lines_from(*ips)
    nodes["na"].reply_code = 4  # every line is dead on arrival
    assert control_get(api, f"/api/get_ip?port={port}&renew=1")[1] == answer_for([port])
    for _ in range(14):
        connect(port, "a.test:443")
        connect(port, "b.test:443")
        connect(port, "c.test:443")
        time.sleep(0.2)
    wait_for(lambda: ports(api)[port]["renewals"] == 10, what="ten renewals")
    time.sleep(1.5)
    assert len(service.requests_to(LINE_LIST)) == 11  # the bind, and ten renewals
    assert ports(api)[port]["health"]["state"] == "dead"
    messages = proc.log_messages()
    renewed = [m for m in messages if m.startswith(f"Renew: port {port} ") and m.endswith("(dead)")]
    assert renewed[0] == f"Renew: port {port} 203.0.113.100 -> 203.0.113.101 (dead)"
    assert len(renewed) == 10
    refused = [m for m in messages if "renewals in the last hour already" in m]
    assert len(refused) == 1, refused
    dead = [m for m in messages if m.startswith(f"Line: port {port} 203.0.113.100 dead after ")]
    assert len(dead) == 1 and "host unreachable" in dead[0], dead


def test_a_saved_renewing_line_that_ran_out_meanwhile_is_renewed_at_start(start_vireo, service, nodes, tmp_path):
    port = free_port_run(1)
    folder = tmp_path / "state"
    folder.mkdir()
    saved = {"port": port, "sn": "SV-OLD", "server": "srv-old", "ip": "203.0.113.90", "ip_time": "7200",
             "static": False, "bound_at": int(time.time()) - 3 * 3600, "country": "GB", "city": "",
             "continent": "Europe", "state": "", "isp": "",
             "renew": {"country": "GB", "state": "", "city": "LONDON", "zip": "", "isp": "", "ip_time": 1}}
    (folder / "vireoproxy_state.json").write_text(json.dumps(
        {"format": 1, "account": EMAIL, "written_at": int(time.time()), "ports": [saved]}))
    service.line_picker = lines_from("203.0.113.91")
    proc, api = start_vireo(cwd=folder)
    row = wait_for(lambda: ports(api).get(port, {}).get("ip") == "203.0.113.91" and ports(api)[port],
                   what="renewed at start")
    assert row["renew"] is True and row["renewals"] == 1
    (call,) = service.requests_to(LINE_LIST)
    assert (call.fields["country"], call.fields["city"], call.fields["num"]) == ("GB", "LONDON", "1")
    assert any(m == f"Renew: port {port} 203.0.113.90 -> 203.0.113.91 (expiring)" for m in proc.log_messages())
    # The renewing mark and its filters are in the state file again.
    saved_now = wait_for(lambda: [p for p in json.loads((folder / "vireoproxy_state.json").read_text())["ports"]
                                  if p["sn"] == "SN-203.0.113.91"], what="the file")
    assert saved_now[0]["renew"]["city"] == "LONDON"


def test_a_failed_renewal_keeps_the_old_line_and_backs_off(bound, service, nodes):
    api, port = bound("&renew=1", ips=("203.0.113.50",))  # the service has no second line
    wait_for(lambda: ports(api)[port]["health"]["state"] == "ok")
    kill(nodes, "203.0.113.50", api, port)
    wait_for(lambda: len(service.requests_to(LINE_LIST)) == 2, what="one renewal tried")
    time.sleep(1.5)
    assert len(service.requests_to(LINE_LIST)) == 2  # the next try waits a minute
    row = ports(api)[port]
    assert (row["ip"], row["renew"], row["renewals"]) == ("203.0.113.50", True, 0)
    assert f"Renew: port {port} 203.0.113.50 renewal failed: Failed to get IP, please try again later[04]; " \
           "next try in 60s" in bound.proc.log_messages()
