"""Checks of the fakes themselves, so that a failing end-to-end test points at
the binary and not at its counterparts."""

from __future__ import annotations

import base64
import json
import os
import socket
import subprocess

import pytest

from fakes import Line, OriginServer, SocksNode, StaticLine, md_decode, md_encode
from fakes.service import LINE_LIST, SIGN_IN, STATIC_LIST
from helpers import https_via_router, socks_handshake

KEY13, KEY16 = b"k3Y!vireo#013", b"V1reoKey16Chars0"
T, R = b"1700000000000", b"Nc7Qp2Lx9Rt4W"


class TestCipher:
    @pytest.mark.parametrize("plain,length", [(b"", 36), (b"hello", 48)])
    def test_encoded_length_and_round_trip(self, plain, length):
        text = md_encode(plain, KEY13, T, R)
        assert len(text) == length
        assert md_decode(text, KEY13) == plain

    @pytest.mark.parametrize("key", [KEY13, KEY16])
    def test_any_bytes_round_trip_and_spaces_stand_for_plus(self, key):
        plain = bytes(range(256)) * 4
        text = md_encode(plain, key, T, R)
        assert md_decode(text.replace("+", " "), key) == plain

    def test_decoder_takes_time_and_nonce_from_the_message(self):
        assert md_decode(md_encode(b"user", KEY13, b"9" * 13, b"Z" * 13), KEY13) == b"user"

    @pytest.mark.parametrize("text", ["", "QUJD", "*" * 40, base64.b64encode(b"x" * 26).decode()])
    def test_invalid_texts_decode_to_nothing(self, text):
        assert md_decode(text, KEY13) == b""

    def test_masked_pieces_match_the_layout(self):
        outer = base64.b64decode(md_encode(b"abc", KEY16, T, R))
        assert bytes(a ^ b for a, b in zip(outer[-13:], KEY16)) == R
        assert bytes(a ^ b for a, b in zip(outer[-26:-13], R)) == T


def test_settings_come_from_the_build(build_settings):
    assert len(build_settings.key13) == 13 and len(build_settings.key16) == 16
    assert build_settings.first_use_url.startswith("http://")
    assert all(port > 0 for _, port in build_settings.api_endpoints)


class TestService:
    def test_real_client_signs_in_through_router(self, service, router, test_ca, build_settings, account):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["HTTPS_PROXY"] = router.url
        url = f"https://{build_settings.account_host}{SIGN_IN}"
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "10", "--cacert", str(test_ca.ca_file), url,
             "--data-urlencode", f"email={account.email}", "--data-urlencode", f"pwd={account.pwd}"],
            env=env, capture_output=True, timeout=20, check=True)
        answer = json.loads(out.stdout)
        assert answer["code"] == 0
        assert answer["ret_data"] == {"user_name": account.user_name, "as_proxy_domain": account.as_domain,
                                      "eu_proxy_domain": account.eu_domain, "na_proxy_domain": account.na_domain}
        (req,) = service.requests.all()
        assert req.host == build_settings.account_host
        assert req.fields == {"email": account.email, "pwd": account.pwd}
        assert req.headers["content-type"] == "application/x-www-form-urlencoded"

    def test_router_refuses_other_targets(self, service, router, test_ca):
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "10", "--proxy", router.url, "--cacert", str(test_ca.ca_file),
             "https://elsewhere.example/"], capture_output=True, timeout=20)
        assert out.returncode != 0
        assert [a.routed for a in router.attempts.all()] == [False]
        assert len(service.requests) == 0

    def test_line_list_opens_credentials_and_enciphers_lines(self, service, router, test_ca, build_settings,
                                                             account):
        account.lines = [Line(ip="198.51.100.7", sn="sn-1", server="srv-1", country="US"),
                         Line(ip="198.51.100.8", sn="sn-2", server="srv-2", country="GB"),
                         Line(ip="198.51.100.9", sn="sn-3", server="srv-3", country="US")]
        form = (f"city=&country=US&ip_time_type=1&isp=&num=5&postal=&pwd="
                f"{_q(build_settings.encode13(account.pwd))}&state=&user="
                f"{_q(build_settings.encode13(account.user_name))}").encode()
        status, body = https_via_router(router.address, build_settings.resource_host, LINE_LIST, form,
                                        test_ca.client_context())
        data = json.loads(body)["data"]
        assert status == 200
        assert [build_settings.decode13(d["sn"]) for d in data] == [b"sn-1", b"sn-3"]
        assert build_settings.decode13(data[0]["server_port"]) == b"80"
        (req,) = service.requests.all()
        assert req.decoded == {"user": account.user_name.encode(), "pwd": account.pwd.encode()}

    def test_static_list_filters_by_country(self, service, router, test_ca, build_settings, account):
        account.static_lines = [StaticLine("203.0.113.5", "st-1", "127.0.0.1", "1080", country="US"),
                                StaticLine("203.0.113.6", "st-2", "127.0.0.1", "1081", country="DE")]
        form = f"country=us&ip=&user_name={account.user_name}".encode()
        _, body = https_via_router(router.address, build_settings.account_host, STATIC_LIST, form,
                                   test_ca.client_context())
        (line,) = json.loads(body)["data"]
        assert build_settings.decode13(line["server_port"]) == b"1080"

    @pytest.mark.parametrize("override,expect", [
        (dict(status=500, body="{}"), (500, b"{}")),
        (dict(body=""), (200, b"")),
        (dict(drop=True), ConnectionError),
        (dict(truncate=True, body="{}"), Exception),
    ])
    def test_overrides(self, service, router, test_ca, build_settings, override, expect):
        service.override(SIGN_IN, times=1, **override)
        call = lambda: https_via_router(router.address, build_settings.account_host, SIGN_IN,
                                        b"email=a&pwd=b", test_ca.client_context())
        if isinstance(expect, tuple):
            assert call() == expect
        else:
            with pytest.raises(expect):
                call()
        # The override was for one request only.
        assert json.loads(call()[1])["code"] == 1001


def _q(text: str) -> str:
    from urllib.parse import quote
    return quote(text, safe="")


class TestSocksNode:
    @pytest.mark.parametrize("version", [5, 6])
    def test_grants_and_relays_to_the_routed_origin(self, version):
        with OriginServer(mode="echo") as origin, SocksNode(default_route=origin.address) as node:
            with socket.create_connection(node.address, timeout=5) as s:
                head = socks_handshake(s, version, b"user-x", b"pw", "ip-info.example", 80)
                assert head == bytes([version, 0, 0, 1])
                s.sendall(b"ping")
                assert s.recv(4) == b"ping"
            (rec,) = node.sessions.wait_for(lambda ss: ss and ss[0].ended, timeout=5)
            assert (rec.greeting, rec.username, rec.password) == (bytes([version, 2, 0, 2]), "user-x", "pw")
            assert (rec.atyp, rec.host, rec.port, rec.upstream_bytes) == (3, "ip-info.example", 80, b"ping")
            assert origin.hits.all()[0].received == b"ping"

    @pytest.mark.parametrize("knob,value,expect_head", [
        ("credentials", {"someone": "else"}, bytes([5, 0xFF, 1, 1])),
        ("reply_code", 5, bytes([5, 5, 0, 1])),
        ("answer_version", 6, None),
    ])
    def test_scripted_refusals(self, knob, value, expect_head):
        with SocksNode(default_route=("127.0.0.1", 9)) as node:
            setattr(node, knob, value)
            with socket.create_connection(node.address, timeout=5) as s:
                if expect_head is None:
                    s.sendall(bytes([5, 2, 0, 2]))
                    assert s.recv(2) == bytes([6, 2])
                    return
                assert socks_handshake(s, 5, b"u", b"p", "example", 80) == expect_head

    def test_unrouted_destination_is_refused(self):
        with SocksNode() as node, socket.create_connection(node.address, timeout=5) as s:
            assert socks_handshake(s, 5, b"u", b"p", "example", 80)[1] == 4


def test_origin_records_exact_request_bytes():
    request = b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
    with OriginServer(body=b"ok") as origin, socket.create_connection(origin.address, timeout=5) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
        assert answer.endswith(b"\r\n\r\nok")
        (hit,) = origin.hits.wait_for(lambda hs: hs and hs[0].done)
        assert hit.received == request


def test_region_nodes_carry_the_first_use_request_to_origin(nodes, origin, build_settings):
    host = build_settings.first_use_url.split("://", 1)[1].rstrip("/")
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    with socket.create_connection((nodes["na"].address[0], 80), timeout=5) as s:
        assert socks_handshake(s, 6, b"u", b"p", host, 80) == bytes([6, 0, 0, 1])
        s.sendall(request)
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    (hit,) = origin.hits.wait_for(lambda hs: hs and hs[0].done)
    assert hit.received == request
    assert nodes["na"].sessions.all()[0].host == host and not nodes["as"].sessions.all()
