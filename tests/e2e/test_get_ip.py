"""GET /api/get_ip end to end: what the service is asked, what the caller is
answered, which node carries each granted line and how, and which local ports
are handed out."""

from __future__ import annotations

import socket
import threading
import time
import urllib.parse

import pytest

from conftest import PASSWORD, USER_NAME
from fakes import Line, md5_hex
from fakes.service import BALANCE, LINE_LIST
from helpers import (answer_for, answer_ports, control_get, error_reply, exchange, free_port_run, port_is_free,
                     proxy_get, sessions_to, upstream_user)

RANGE_ERROR = b"Port range error (1026-65534)"
NO_BALANCE = b"Insufficient ip balance, please buy first"
LIST_FAILED = "Failed to obtain IP list[0{}]"
GET_FAILED = "Failed to get IP, please try again later[0{}]"
NO_SESSION = error_reply("No IP selected for this port")
OK_ANSWER = b"HTTP/1.1 200 OK\r\n"


def line(n: int, **fields) -> Line:
    fields.setdefault("server", f"srv-{n}")
    return Line(ip=f"203.0.113.{n}", sn=f"SN{n:04d}", **fields)


def serve_lines(service, lines: list[Line]) -> None:
    """Every line-list request is answered with exactly these lines."""
    service.line_picker = lambda account, fields: list(lines)


def get_ip(api: int, **params) -> bytes:
    status, body = control_get(api, "/api/get_ip?" + urllib.parse.urlencode(params))
    assert status == 200, body
    return body


@pytest.fixture
def vireo(start_vireo, nodes):
    """A signed-in binary with the three ordinary nodes up; the api port."""
    return start_vireo()[1]


# -- what the service is asked -------------------------------------------------

BASE = dict(country="US", city="", postal="", state="", num="1", ip_time_type="1", isp="")

# (query after port=..., balance answer or None for the account's, fields sent to the line list)
FORM_CASES = [
    ("", None, {}),
    ("country=all&state=all&city=all&zip=all&isp=all", None, dict(country="")),
    ("country=ALL&city=ALL", None, dict(country="ALL", city="ALL")),
    ("country=gb&state=by&city=M%C3%BCnchen&zip=80331&isp=tele+kom", None,
     dict(country="GB", state="by", city="M\u00fcnchen", postal="80331", isp="tele kom")),
    ("country=%C3%A9s%C3%9F", None, dict(country="\u00c9S\u00df")),  # one-to-one Unicode upper case
    ("country=", None, dict(country="")),                            # present and empty is not absent
    ("country=fr&country=de", None, dict(country="FR")),             # the first value counts
    ("num=0", None, {}),
    ("num=abc", None, {}),
    ("num=%2B7", None, dict(num="7")),
    ("num=+7", None, {}),                                            # a form "+" is a space: not a number
    ("num=500", None, dict(num="100")),                              # no more than the balance
    ("num=-3", None, dict(num="-3")),
    ("num=99999999999999999999", None, dict(num="100")),             # overflow reads as the top bound
    ("num=9&ip_time=2", {"code": 0, "ret_data": {"ip_num": 100, "ip_day_num": 4}}, dict(num="4", ip_time_type="2")),
    ("num=9&ip_time=1", {"code": 0, "ret_data": {"ip_num": 4, "ip_day_num": 100}}, dict(num="4")),
    ("ip_time=3", None, {}),
    ("ip_time=0", None, {}),
    ("ip_time=two", None, {}),
    ("num=2", {"code": 0, "ret_data": {"ip_num": -5}}, dict(num="-5")),  # a negative balance goes on
]


def test_line_list_form_for_each_query(vireo, service, build_settings):
    start = free_port_run(1)
    serve_lines(service, [line(1)])
    for query, balance, changes in FORM_CASES:
        service.requests.clear()
        if balance is not None:
            service.override(BALANCE, body=balance, times=1)
        status, body = control_get(vireo, f"/api/get_ip?port={start}" + (f"&{query}" if query else ""))
        assert (status, body) == (200, answer_for([start])), query

        (bal,) = service.requests_to(BALANCE)
        assert bal.host == build_settings.account_host
        assert list(bal.fields) == ["s"] and bal.decoded["s"] == USER_NAME.encode(), query
        (req,) = service.requests_to(LINE_LIST)
        assert req.host == build_settings.resource_host
        sent = {k: v for k, v in req.fields.items() if k not in ("user", "pwd")}
        assert sent == dict(BASE, **changes), query
        assert set(req.fields) == set(BASE) | {"user", "pwd"}
        assert (req.decoded["user"], req.decoded["pwd"]) == (USER_NAME.encode(), PASSWORD.encode())


def test_default_start_port_is_30000(start_vireo, nodes, service):
    if not port_is_free(30000):
        pytest.skip("port 30000 is held by another program")
    _, api = start_vireo()
    serve_lines(service, [line(1)])
    assert get_ip(api) == answer_for([30000])


@pytest.mark.parametrize("port,answer", [
    ("1025", RANGE_ERROR), ("65535", RANGE_ERROR), ("0", RANGE_ERROR), ("-1", RANGE_ERROR),
    ("", RANGE_ERROR), ("abc", RANGE_ERROR), ("1026.0", RANGE_ERROR),
    ("1026", [1026]), ("65534", [65534]),
])
def test_start_port_range(vireo, service, port, answer):
    serve_lines(service, [line(1)])
    status, body = control_get(vireo, f"/api/get_ip?port={port}")
    assert status == 200
    if answer == RANGE_ERROR:
        assert body == RANGE_ERROR
        assert len(service.requests) == 1  # the sign-in only
    else:
        if not port_is_free(answer[0]) and answer_ports(body) != answer:
            pytest.skip(f"port {answer[0]} is held by another program")
        assert body == answer_for(answer)


# (path to override, override, query, answer)
FAILURES = [
    (BALANCE, dict(drop=True), "", LIST_FAILED.format(1)),
    (BALANCE, dict(body=""), "", LIST_FAILED.format(1)),
    (BALANCE, dict(status=500, body=""), "", LIST_FAILED.format(1)),
    (BALANCE, dict(truncate=True, body={"code": 0, "ret_data": {"ip_num": 5}}), "", LIST_FAILED.format(1)),
    (BALANCE, dict(body="<html>busy</html>", content_type="text/html"), "", LIST_FAILED.format(2)),
    (BALANCE, dict(body={"code": "0", "ret_data": {"ip_num": 5}}), "", LIST_FAILED.format(2)),
    (BALANCE, dict(body={"code": 3, "msg": "frozen"}), "", LIST_FAILED.format(3)),
    (LINE_LIST, dict(drop=True), "", GET_FAILED.format(1)),
    (LINE_LIST, dict(body=""), "", GET_FAILED.format(1)),
    (LINE_LIST, dict(body="[1,2"), "", GET_FAILED.format(2)),
    (LINE_LIST, dict(body={"code": 0, "data": {"ip": "x"}}), "", GET_FAILED.format(2)),
    (LINE_LIST, dict(body={"code": 9, "data": []}), "", GET_FAILED.format(3)),
    (LINE_LIST, dict(body={"code": 0, "data": []}), "", GET_FAILED.format(4)),
    (LINE_LIST, dict(body={"code": 0}), "", GET_FAILED.format(4)),
    # A balance answer without its numbers is a zero balance (and is then cached,
    # so these come last, one per ip_time).
    (BALANCE, dict(body={"code": 0, "ret_data": {"ip_num": 0, "ip_day_num": 3}}), "&ip_time=1", NO_BALANCE.decode()),
    (BALANCE, dict(body={"code": 0}), "&ip_time=2", NO_BALANCE.decode()),
]


def test_failure_answers_name_their_step(vireo, service):
    start = free_port_run(1)
    serve_lines(service, [line(1)])
    for path, override, query, answer in FAILURES:
        service.requests.clear()
        service.override(path, **override)
        status, body = control_get(vireo, f"/api/get_ip?port={start}{query}")
        service.clear_override(path)
        assert (status, body.decode()) == (200, answer), (path, override)
        # A dropped call may be tried once more on a fresh connection.
        assert 1 <= len(service.requests_to(BALANCE)) <= (2 if path == BALANCE else 1)
        if path == LINE_LIST:
            assert 1 <= len(service.requests_to(LINE_LIST)) <= 2
        else:
            assert not service.requests_to(LINE_LIST)


def test_zero_balance_is_believed_for_five_seconds(vireo, service, account):
    start = free_port_run(2)
    serve_lines(service, [line(1)])
    account.ip_num = 0
    t0 = time.time()
    assert get_ip(vireo, port=start) == NO_BALANCE
    answered = time.time()
    assert len(service.requests_to(BALANCE)) == 1

    account.ip_num = 10  # the service would grant now, but the cache answers
    assert get_ip(vireo, port=start) == NO_BALANCE
    assert time.time() < t0 + 4, "the machine is too slow to stay inside the five-second window"
    assert len(service.requests_to(BALANCE)) == 1
    assert not service.requests_to(LINE_LIST)

    # The other line life has its own entry.
    assert get_ip(vireo, port=start + 1, ip_time=2) == answer_for([start + 1])
    assert len(service.requests_to(BALANCE)) == 2

    # The entry holds until the Unix second reaches the answer's second + 5.
    time.sleep(max(0.0, int(answered) + 5 - time.time()) + 0.2)
    assert get_ip(vireo, port=start) == answer_for([start])
    assert len(service.requests_to(BALANCE)) == 3


# -- lines that cannot be opened, the answer's host -----------------------------

def test_unopenable_lines_cost_no_port(vireo, service, nodes):
    start = free_port_run(3)
    lines = [line(1), line(2, raw={"sn": "not-enciphered"}), line(3), line(4, raw={"server": ""}), line(5)]
    serve_lines(service, lines)
    assert get_ip(vireo, port=start, num=5) == answer_for([start, start + 1, start + 2])
    for offset, n in enumerate((1, 3, 5)):
        probe = f"probe{offset}.test"
        assert proxy_get(start + offset, probe).startswith(OK_ANSWER)
        ((_, session),) = sessions_to(nodes, probe)
        assert session.username.split("-")[3] == f"SN{n:04d}"

    serve_lines(service, [line(6, raw={"sn": ""}), line(7, raw={"server": "AAAA"})])
    assert get_ip(vireo, port=start, num=2) == b""


def test_local_names_the_host_of_the_answer_lines(start_vireo, nodes, service):
    _, api = start_vireo("--local=192.168.1.5")
    start = free_port_run(2)
    serve_lines(service, [line(1), line(2)])
    assert get_ip(api, port=start, num=2) == answer_for([start, start + 1], host="192.168.1.5")
    # The ports themselves listen on 127.0.0.1 only.
    assert proxy_get(start + 1, "probe.test").startswith(OK_ANSWER)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", start), timeout=2).close()


# -- the node of each line, and what it sees ---------------------------------------

# (continent, country, city as the service sends them, the node expected)
NODE_CASES = [
    ("Asia", "JP", "Tokyo", "na"),
    ("Asia", "jp", "", "na"),
    ("Asia", "CN", "Shang hai", "as"),
    ("Asia", "", "", "as"),
    ("As ia", "C N", "", "as"),          # spaces go before the choice
    ("Europe", "GB", "London", "eu"),
    ("Europe", "lt", "", "eu"),
    ("Europe", "SE", "", "na"),
    ("Europe", "", "", "na"),
    ("europe", "GB", "", "na"),          # continents match case and all
    ("ASIA", "CN", "", "na"),
    ("North America", "US", "New York", "na"),
    ("", "FR", "", "na"),
]


def test_each_line_reaches_the_node_of_its_region(vireo, service, nodes, first_use_host, origin):
    start = free_port_run(len(NODE_CASES) + 1)
    lines = [line(10 + i, continent=c, country=k, city=t, server_port="9999")
             for i, (c, k, t, _) in enumerate(NODE_CASES)]
    serve_lines(service, lines)
    ports = answer_ports(get_ip(vireo, port=start, num=len(lines)))
    assert ports == list(range(start, start + len(lines)))

    # Every bind sends one first-use request through its port, which arrives at
    # the line's node as a request for the first-use page on port 80.
    found = dict((s.username.split("-")[3], (region, s))
                 for region, s in sessions_to(nodes, first_use_host, count=len(lines)))
    for ln, (continent, country, city, region) in zip(lines, NODE_CASES):
        got_region, s = found[ln.sn]
        assert got_region == region, (continent, country)
        assert s.version == 6 and s.auth_version == 1 and s.port == 80
        assert s.username == upstream_user(USER_NAME, country.replace(" ", ""), city.replace(" ", ""),
                                           ln.sn, ln.server, ln.ip, "7200")
        assert s.password == md5_hex(PASSWORD)
    # The page request reached the origin in origin form.
    heads = origin.hits.wait_for(lambda hs: len([h for h in hs if h.received]) >= len(lines))
    assert all(h.received.startswith(f"GET / HTTP/1.1\r\nHost: {first_use_host}\r\n".encode()) for h in heads)

    # Exactly one first-use request per bind: none more arrive, and a new bind of
    # one line sends one more.
    time.sleep(1.0)
    assert len(sessions_to(nodes, first_use_host, count=len(lines))) == len(lines)
    serve_lines(service, [lines[0]])
    assert get_ip(vireo, port=start + len(lines)) == answer_for([start + len(lines)])
    sessions_to(nodes, first_use_host, count=len(lines) + 1)
    time.sleep(1.0)
    assert len(sessions_to(nodes, first_use_host, count=len(lines) + 1)) == len(lines) + 1


def test_one_day_lines_use_version_5(vireo, service, nodes):
    start = free_port_run(1)
    ln = line(1, continent="Europe", country="DE", city="Berlin")
    serve_lines(service, [ln])
    assert get_ip(vireo, port=start, ip_time=2) == answer_for([start])
    assert proxy_get(start, "day.test").startswith(OK_ANSWER)
    ((region, s),) = sessions_to(nodes, "day.test")
    assert (region, s.version, s.port) == ("eu", 5, 80)
    assert s.username == upstream_user(USER_NAME, "DE", "Berlin", ln.sn, ln.server, ln.ip, "86400")
    assert s.password == md5_hex(PASSWORD)


def test_line_with_a_latin1_city_is_granted(vireo, service, nodes, origin):
    # The service now and then sends a Latin-1 city inside its UTF-8 JSON; the
    # line is still granted, the bad byte read as U+FFFD.
    start = free_port_run(1)
    ln = line(1, country="CH", city="Z\udcfcrich")  # goes out as the byte 0xFC
    serve_lines(service, [ln])
    assert get_ip(vireo, port=start) == answer_for([start])
    reply = proxy_get(start, "latin1.test")
    assert reply.startswith(OK_ANSWER) and reply.endswith(origin.body), reply
    ((_, s),) = sessions_to(nodes, "latin1.test")
    assert s.username == upstream_user(USER_NAME, "CH", "Z\ufffdrich", ln.sn, ln.server, ln.ip, "7200")


# -- the local ports ------------------------------------------------------------

def test_listed_ports_are_listening_when_answered(vireo, service):
    start = free_port_run(4)
    serve_lines(service, [line(n) for n in range(1, 5)])
    ports = answer_ports(get_ip(vireo, port=start, num=4))
    assert ports == list(range(start, start + 4))
    for port in ports:  # no retry: each listener was bound before its port was listed
        assert exchange(port, b"\x16\x03\x01\x00\x05hello") == error_reply("Unsupported protocol")


def test_port_held_by_another_program_is_passed_over(vireo, service, nodes):
    start = free_port_run(4)
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", start + 1))
        holder.listen(8)
        serve_lines(service, [line(1), line(2), line(3)])
        assert get_ip(vireo, port=start, num=3) == answer_for([start, start + 2, start + 3])
        assert proxy_get(start + 2, "second.test").startswith(OK_ANSWER)
        ((_, s),) = sessions_to(nodes, "second.test")
        assert s.username.split("-")[3] == "SN0002"
        # Nothing of this process ever connected to the holder's port.
        holder.settimeout(0.5)
        with pytest.raises(socket.timeout):
            holder.accept()


def test_port_already_served_is_reused_for_the_new_line(vireo, service, nodes):
    start = free_port_run(1)
    serve_lines(service, [line(1)])
    assert get_ip(vireo, port=start) == answer_for([start])
    serve_lines(service, [line(2)])
    assert get_ip(vireo, port=start) == answer_for([start])
    assert proxy_get(start, "reused.test").startswith(OK_ANSWER)
    ((_, s),) = sessions_to(nodes, "reused.test")
    assert s.username.split("-")[3] == "SN0002"


def test_no_port_above_65535(vireo, service, nodes, first_use_host):
    if not (port_is_free(65534) and port_is_free(65535)):
        pytest.skip("ports 65534-65535 are held by another program")
    serve_lines(service, [line(1), line(2), line(3)])
    service.requests.clear()
    assert get_ip(vireo, port=65534, num=3) == answer_for([65534, 65535])
    # Only the lines that two ports can take are asked for, and paid for.
    (req,) = service.requests_to(LINE_LIST)
    assert req.fields["num"] == "2"
    sessions_to(nodes, first_use_host, count=2)
    time.sleep(0.5)
    assert {s.username.split("-")[3] for _, s in sessions_to(nodes, first_use_host, count=2)} == \
        {"SN0001", "SN0002"}


def test_concurrent_binds_leave_a_line_on_exactly_one_port(vireo, service, nodes):
    start = free_port_run(8)
    serve_lines(service, [line(1)])
    answers: dict[int, bytes] = {}

    def bind(port: int) -> None:
        answers[port] = get_ip(vireo, port=port)

    threads = [threading.Thread(target=bind, args=(p,)) for p in range(start, start + 8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == {p: answer_for([p]) for p in range(start, start + 8)}
    replies = [proxy_get(p, f"c{p}.test") for p in range(start, start + 8)]
    assert sum(r.startswith(OK_ANSWER) for r in replies) == 1, replies
    assert sum(r == NO_SESSION for r in replies) == 7, replies


# -- requests from web pages ------------------------------------------------------

@pytest.mark.parametrize("headers,status", [
    ({"Origin": "http://127.0.0.1"}, 403),
    ({"Origin": ""}, 403),
    ({"Sec-Fetch-Site": "cross-site"}, 403),
    ({"Sec-Fetch-Site": "same-site"}, 403),
    ({"Sec-Fetch-Site": "none"}, 200),
    ({"Sec-Fetch-Site": "same-origin"}, 200),
    ({"Host": "evil.example"}, 403),
    ({"Host": "evil.example:{port}"}, 403),
    ({"Host": "127.0.0.1.evil.example"}, 403),
    ({"Host": "localhost:{port}"}, 200),
    ({"Host": "127.9.8.7"}, 200),
    ({"Host": "[::1]:{port}"}, 200),
])
def test_control_api_refuses_web_pages(vireo, service, headers, status):
    start = free_port_run(1)
    serve_lines(service, [line(1)])
    headers = {k: v.format(port=vireo) for k, v in headers.items()}
    got, body = control_get(vireo, f"/api/get_ip?port={start}", headers=headers)
    if status == 403:
        assert (got, body) == (403, b"Forbidden")
        assert len(service.requests) == 1  # the sign-in only
    else:
        assert (got, body) == (200, answer_for([start]))


def test_control_api_serves_a_request_without_host(vireo, service):
    # HTTP/1.0 tools may send no Host at all; that is no web page.
    reply = exchange(vireo, b"GET /api/port_free?port=1 HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n") and reply.endswith(b"\r\n\r\nSuccess")
