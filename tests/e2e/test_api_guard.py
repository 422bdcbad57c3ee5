"""The control API closed to other local users: a token every TCP caller must
show (the status page gets it once, in a cookie), and a Unix socket that only
its owner can open."""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from fakes import Line
from fakes.process import free_port
from fakes.service import BALANCE, LINE_LIST
from helpers import answer_for, control_get, curl, free_port_run, http_request, sessions_to

TOKEN = "0123456789abcdef0123456789abcdef"
OTHER_USER = "vireo-e2e-other"


@pytest.fixture
def token_file(tmp_path) -> str:
    path = tmp_path / "api_token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return str(path)


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def test_every_tcp_request_needs_the_token(start_vireo, service, token_file):
    _, api = start_vireo("--api_token_file", token_file)
    refused = [
        {},
        bearer("f" * len(TOKEN)),
        bearer(TOKEN[:-1]),  # a prefix of it
        bearer(TOKEN + "0"),
        {"Authorization": f"Basic {TOKEN}"},
        {"Cookie": f"vireoproxy_token={TOKEN[:16]}"},
    ]
    for path in ("/api/get_ip?port=20000", "/api/static?port=20000", "/api/port_free", "/api/ports", "/metrics",
                 "/ui"):
        for headers in refused:
            status, fields, body = http_request(api, "GET", path, headers=headers)
            assert (status, body) == (401, b"Unauthorized"), (path, headers)
            assert fields["www-authenticate"] == 'Bearer realm="vireoproxy"'
    assert service.requests_to(BALANCE) == [] and service.requests_to(LINE_LIST) == []

    for headers in (bearer(TOKEN), {"authorization": f"bearer  {TOKEN}"}):
        status, _, _ = http_request(api, "GET", "/api/ports", headers=headers)
        assert status == 200
    assert http_request(api, "GET", "/metrics", headers=bearer(TOKEN))[0] == 200
    # The web-page guard still comes first.
    assert http_request(api, "GET", "/api/ports", headers={**bearer(TOKEN), "Origin": "http://evil.test"})[0] == 403


def test_the_status_page_takes_the_token_once_and_keeps_it_in_a_cookie(start_vireo, token_file):
    _, api = start_vireo("--api_token_file", token_file)
    assert http_request(api, "GET", "/ui?token=" + TOKEN[:-1])[0] == 401
    status, fields, _ = http_request(api, "GET", "/ui?token=" + TOKEN)
    assert status == 303
    assert fields["location"] == "/ui"
    cookie = fields["set-cookie"]
    assert cookie.startswith(f"vireoproxy_token={TOKEN};")
    attributes = {part.strip() for part in cookie.split(";")[1:]}
    assert attributes == {"HttpOnly", "SameSite=Strict", "Path=/"}
    jar = {"Cookie": f"theme=dark; vireoproxy_token={TOKEN}"}
    status, fields, body = http_request(api, "GET", "/ui", headers=jar)
    assert status == 200 and b"<html" in body.lower()
    assert http_request(api, "GET", "/api/ports", headers=jar)[0] == 200


@pytest.mark.parametrize("content, why", [
    ("short-token\n", "shorter than 16 bytes"),
    ("", "is empty"),
])
def test_a_token_file_that_cannot_serve_stops_the_start(run_vireo, tmp_path, content, why):
    path = tmp_path / "bad_token"
    path.write_text(content)
    proc = run_vireo("--email=a@b.c", "--pwd=x", f"--api_token_file={path}")
    assert proc.wait_exit() == 1
    assert "Startup parameter error" in proc.stdout
    assert why in proc.stderr
    assert "short-token" not in proc.stdout + proc.stderr


@pytest.fixture
def socket_dir():
    """A folder every user may enter, so that only the socket's own mode guards it."""
    folder = Path(tempfile.mkdtemp(prefix="vireo-api-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def other_user() -> pwd.struct_passwd:
    if os.geteuid() != 0:
        pytest.skip("needs root to make an unprivileged user")
    try:
        return pwd.getpwnam(OTHER_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", OTHER_USER],
                       check=True)
        return pwd.getpwnam(OTHER_USER)


def as_user(user: pwd.struct_passwd, *command: str) -> subprocess.CompletedProcess:
    def drop() -> None:
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return subprocess.run(list(command), capture_output=True, text=True, timeout=30, preexec_fn=drop)


def test_the_socket_is_its_owners_alone(start_vireo, service, nodes, first_use_host, token_file, socket_dir,
                                        tmp_path):
    path = socket_dir / "api.sock"
    work = tmp_path / "work"
    work.mkdir(mode=0o700)
    old = os.umask(0)  # the socket's mode must not follow a wide umask
    try:
        proc, api = start_vireo("--api_token_file", token_file, "--api_socket", str(path), cwd=work)
    finally:
        os.umask(old)
    info = path.lstat()
    assert stat.S_ISSOCK(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == 0o600

    # The owner needs no token there; a call that spends the balance names its caller.
    start = free_port_run(1)
    service.line_picker = lambda account, fields: [Line(ip="203.0.113.7", sn="SN-S", server="srv-s")]
    got = curl("-sS", "--unix-socket", str(path), f"http://localhost/api/get_ip?port={start}")
    assert got.returncode == 0, got.stderr
    assert got.stdout == answer_for([start])
    sessions_to(nodes, first_use_host)
    assert any(f"/api/get_ip called on the control socket by uid {os.getuid()}" in m for m in proc.log_messages())
    assert len(service.requests_to(BALANCE)) == 1

    # Another local user reaches neither the socket nor, without the token, the TCP API.
    user = other_user()
    probe = ("import socket,sys\n"
             "s=socket.socket(socket.AF_UNIX)\n"
             "try:\n    s.connect(sys.argv[1])\nexcept PermissionError:\n    print('denied')\n")
    assert as_user(user, "/usr/bin/python3", "-c", probe, str(path)).stdout.strip() == "denied"
    tcp = as_user(user, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                  f"http://127.0.0.1:{api}/api/get_ip?port={start + 1}")
    assert tcp.stdout == "401"
    assert len(service.requests_to(BALANCE)) == 1

    # A stop takes the socket away; one left by a killed process is replaced.
    proc.proc.send_signal(signal.SIGTERM)
    assert proc.wait_exit(30) == 0
    assert not path.exists()
    killed, _ = start_vireo("--api_socket", str(path), cwd=work)
    killed.stop()
    assert path.exists()
    again, _ = start_vireo("--api_socket", str(path), cwd=work)
    got = curl("-sS", "--unix-socket", str(path), "http://localhost/api/ports")
    assert got.returncode == 0 and got.stdout.startswith(b"["), got


def test_a_socket_path_held_by_another_file_stops_the_start(run_vireo, service, account, socket_dir):
    held = socket_dir / "not-a-socket"
    held.write_text("keep me")
    proc = run_vireo(f"--email={account.email}", f"--pwd={account.pwd}", f"--api_port={free_port()}",
                     f"--api_socket={held}")
    assert proc.wait_exit() == 1
    assert held.read_text() == "keep me"
    assert any(f"listen unix {held}: the file exists and is no socket" in m for m in proc.log_messages())
