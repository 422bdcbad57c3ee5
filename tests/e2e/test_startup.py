"""Start-up of the binary: options, validation, sign-in, the start lines, the
log file and the control API server's own answers."""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

import pytest

from conftest import EMAIL, PASSWORD
from fakes import Account
from fakes.process import LOG_FOLDER, free_port, log_value, parse_log_line, today_log_names
from fakes.service import SIGN_IN
from helpers import http_request

PARAM_ERROR = "Startup parameter error\n"
SIGN_IN_FAILED = "Failed to obtain user node domain name interface"
JSON_FAILED = "Obtaining user node domain name result JSON parsing failed:"


def started_lines(port: int | str) -> str:
    return f"Successfully started\nApiUrl: http://127.0.0.1:{port}\n"


def ret_data(**changes) -> dict:
    data = {"user_name": "u_alice_e2e", "as_proxy_domain": "127.0.0.11",
            "eu_proxy_domain": "127.0.0.12", "na_proxy_domain": "127.0.0.13"}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


# -- options and validation -------------------------------------------------

ACCOUNT_OPTS = [f"--email={EMAIL}", f"--pwd={PASSWORD}"]


@pytest.mark.parametrize("args,logged", [
    ([], ["main start", "_127.0.0.1"]),
    (ACCOUNT_OPTS + ["--api_port=0"], ["main start", f"{EMAIL}_127.0.0.1"]),
    (ACCOUNT_OPTS + ["--api_port=9", "--local="], ["main start", f"{EMAIL}_"]),
    ([f"--email={EMAIL}", "--api_port=9"], ["main start", f"{EMAIL}_127.0.0.1"]),
    (["--email=", f"--pwd={PASSWORD}", "--api_port=9"], ["main start", "_127.0.0.1"]),
    # Parsing stops at the first argument that is not an option.
    (["stray"] + ACCOUNT_OPTS + ["--api_port=9"], ["main start", "_127.0.0.1"]),
], ids=["no-options", "api-port-0", "empty-local", "no-pwd", "empty-email", "stops-at-non-option"])
def test_missing_values_are_refused_before_sign_in(run_vireo, service, args, logged):
    proc = run_vireo(*args)
    assert proc.wait_exit() == 1
    assert proc.stdout == PARAM_ERROR
    assert proc.log_messages() == logged
    assert len(service.requests) == 0


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help"], [f"--email={EMAIL}", "--h"]])
def test_help_prints_usage_and_exits_0(run_vireo, service, args):
    proc = run_vireo(*args)
    assert proc.wait_exit() == 0
    assert proc.stdout == ""
    for text in ("api_port", "API interface port", "8008", "email", "pwd", "password", "local", "127.0.0.1"):
        assert text in proc.stderr
    # The log is opened before the options are read.
    assert [p.name for p in proc.log_files()] in ([n] for n in today_log_names())
    assert proc.log_messages() == ["main start"]


@pytest.mark.parametrize("args", [
    ["--bogus=1"], ["--api_port=abc"], ["--api_port="], ["--api_port=1.5"], ["--api_port"],
    ACCOUNT_OPTS + ["--api_port=99999999999999999999"],
], ids=["undeclared", "not-a-number", "empty-number", "fraction", "value-missing", "int-overflow"])
def test_malformed_command_line_exits_2(run_vireo, service, args):
    proc = run_vireo(*args)
    assert proc.wait_exit() == 2
    assert proc.stdout == ""
    assert "API interface port" in proc.stderr  # the usage listing follows the error
    assert proc.log_messages() == ["main start"]
    assert len(service.requests) == 0


def test_runs_on_one_day_append_to_one_file(run_vireo, tmp_path):
    for _ in range(2):
        assert run_vireo("-h", cwd=tmp_path).wait_exit() == 0
    proc = run_vireo(cwd=tmp_path)
    assert proc.wait_exit() == 1
    assert proc.log_messages() == ["main start", "main start", "main start", "_127.0.0.1"]


# -- start lines and the control API's port ------------------------------------

@pytest.mark.parametrize("form", [
    lambda p: [f"--api_port=0x{p:x}"],
    lambda p: [f"-api_port=0X{p:X}"],
    lambda p: [f"-api_port=0o{p:o}"],
    lambda p: ["--api_port", f"0{p:o}"],
    lambda p: [f"--api_port=0b{p:b}"],
    lambda p: ["-api_port", str(p), "trailing", "--bogus"],
], ids=["hex", "hex-upper", "octal-0o", "octal-leading-0-next-arg", "binary", "next-arg-then-ignored"])
def test_api_port_forms(run_vireo, service, form):
    port = free_port()
    proc = run_vireo("-email", EMAIL, "-pwd", PASSWORD, *form(port))
    proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{port}")
    proc.wait_listening(port)
    assert proc.stdout == started_lines(port)
    assert proc.running
    status, _, _ = http_request(port, "GET", "/api/port_free?port=1")
    assert status == 200
    # Nothing of the server framework's own chatter reaches the terminal.
    assert proc.stderr == ""


@pytest.mark.parametrize("port_text", ["-1", "70000"])
def test_invalid_api_port_fails_after_the_start_lines(run_vireo, service, port_text):
    proc = run_vireo(*ACCOUNT_OPTS, f"--api_port={port_text}")
    assert proc.wait_exit() == 1
    assert proc.stdout == started_lines(port_text)
    messages = proc.log_messages()
    assert messages[:3] == ["main start", f"{EMAIL}_127.0.0.1", "InitProxy--1"]
    assert len(messages) == 4 and re.fullmatch(r"RunApiPortErr: .+", messages[3])
    assert len(service.requests_to(SIGN_IN)) == 1


def test_api_port_in_use_fails_with_address_in_use(run_vireo, service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        proc = run_vireo(*ACCOUNT_OPTS, f"--api_port={port}")
        assert proc.wait_exit() == 1
    assert proc.stdout == started_lines(port)
    last = proc.log_messages()[-1]
    assert last.startswith("RunApiPortErr: ")
    assert "address already in use" in last.lower()


def test_control_api_binds_loopback_whatever_local_says(start_vireo):
    proc, port = start_vireo("--local=192.168.1.5")
    assert proc.log_messages()[1] == f"{EMAIL}_192.168.1.5"
    with socket.socket() as probe:
        # Only 127.0.0.1 serves; another loopback address of the same port is free.
        probe.bind(("127.0.0.2", port))


# -- the password from a file, and the version -----------------------------------

def test_password_file_signs_in_and_stays_out_of_the_command_line(run_vireo, service, account, tmp_path):
    account.pwd = SECRET
    pwd_file = tmp_path / "pwd"
    pwd_file.write_text(SECRET + "\n")
    pwd_file.chmod(0o600)
    port = free_port()
    proc = run_vireo(f"-email={EMAIL}", "-pwd_file", str(pwd_file), f"--api_port={port}")
    proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{port}")
    proc.wait_listening(port)
    assert proc.stdout == started_lines(port)
    (req,) = service.requests_to(SIGN_IN)
    assert req.body == urllib.parse.urlencode({"email": EMAIL, "pwd": SECRET}).encode()
    with open(f"/proc/{proc.proc.pid}/cmdline", "rb") as f:
        cmdline = f.read()
    assert str(pwd_file).encode() in cmdline and b"UnIqUe" not in cmdline
    for text in ("\n".join(proc.log_lines()), proc.stdout, proc.stderr):
        assert "UnIqUe" not in text


def test_password_file_problems_are_startup_errors(run_vireo, service, tmp_path):
    (tmp_path / "empty").write_text("")
    (tmp_path / "newline").write_text("\n")
    (tmp_path / "good").write_text(SECRET)
    cases = {
        "missing": (["--pwd_file", str(tmp_path / "nothing")], "cannot read password file"),
        "a-folder": ([f"--pwd_file={tmp_path}"], "Is a directory"),
        "empty": ([f"--pwd_file={tmp_path / 'empty'}"], "is empty"),
        "only-a-newline": ([f"-pwd_file={tmp_path / 'newline'}"], "is empty"),
        "both": ([f"--pwd={SECRET}", f"--pwd_file={tmp_path / 'good'}"], "not both"),
    }
    for name, (args, reason) in cases.items():
        proc = run_vireo(f"--email={EMAIL}", *args, f"--api_port={free_port()}")
        assert proc.wait_exit() == 1, name
        assert proc.stdout == PARAM_ERROR, name
        assert reason in proc.stderr, (name, proc.stderr)
        assert "UnIqUe" not in proc.stderr + "\n".join(proc.log_lines()), name
    assert len(service.requests) == 0


@pytest.mark.parametrize("args", [["--version"], ["-version"], [f"--email={EMAIL}", "--version", "--api_port=0"]])
def test_version(run_vireo, service, build_settings, args):
    proc = run_vireo(*args)
    assert proc.wait_exit() == 0
    assert (proc.stdout, proc.stderr) == (f"vireoproxy {build_settings.version}\n", "")
    assert re.fullmatch(r"\d+\.\d+\.\d+", build_settings.version)
    assert len(service.requests) == 0


# -- sign-in ------------------------------------------------------------------

def test_sign_in_form(run_vireo, service, build_settings):
    service.add_account(Account(email="a.b+tag@ex-ample.com", pwd="p@ss w+rd/=&~x-_.\u00e9",
                                user_name="u_form"))
    port = free_port()
    proc = run_vireo("--email=a.b+tag@ex-ample.com", "--pwd=p@ss w+rd/=&~x-_.\u00e9", f"--api_port={port}")
    proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{port}")
    (req,) = service.requests.all()
    assert (req.method, req.path, req.host) == ("POST", SIGN_IN, build_settings.account_host)
    assert req.headers["content-type"] == "application/x-www-form-urlencoded"
    assert req.body == b"email=a.b%2Btag%40ex-ample.com&pwd=p%40ss+w%2Brd%2F%3D%26~x-_.%C3%A9"


TRUE_SUCCESS = {"code": 0, "msg": "success", "ret_data": ret_data()}

SIGN_IN_FAILURES = {
    "connection-dropped": (dict(drop=True), SIGN_IN_FAILED),
    "empty-body": (dict(body=""), SIGN_IN_FAILED),
    "empty-body-500": (dict(status=500, body=""), SIGN_IN_FAILED),
    "body-cut-short": (dict(truncate=True, body=json.dumps(TRUE_SUCCESS)), SIGN_IN_FAILED),
    "not-json": (dict(body="<html>down for maintenance</html>", content_type="text/html"), JSON_FAILED),
    "code-as-text": (dict(body={"code": "0", "ret_data": ret_data()}), JSON_FAILED),
    "name-as-number": (dict(body={"code": 0, "ret_data": ret_data(user_name=5)}), JSON_FAILED),
    "trailing-garbage": (dict(body=json.dumps(TRUE_SUCCESS) + " x"), JSON_FAILED),
    "code-nonzero": (dict(body={"code": 7, "msg": "Account frozen: contact support"}),
                     "Account frozen: contact support"),
    "code-nonzero-empty-msg": (dict(body={"code": 7, "msg": ""}), ""),
    "code-negative-no-msg": (dict(body={"code": -1, "ret_data": ret_data()}), ""),
    "empty-eu-domain": (dict(body={"code": 0, "ret_data": ret_data(eu_proxy_domain="")}), SIGN_IN_FAILED),
    "no-user-name": (dict(body={"code": 0, "ret_data": ret_data(user_name=None)}), SIGN_IN_FAILED),
    "json-null": (dict(body="null"), SIGN_IN_FAILED),
}


@pytest.mark.parametrize("override,reason", SIGN_IN_FAILURES.values(), ids=SIGN_IN_FAILURES.keys())
def test_sign_in_failures(run_vireo, service, override, reason):
    service.override(SIGN_IN, **override)
    proc = run_vireo(*ACCOUNT_OPTS, f"--api_port={free_port()}")
    assert proc.wait_exit() == 1
    printed = proc.stdout
    if reason == JSON_FAILED:
        # The reader's own error text follows the prefix directly.
        assert printed.startswith(JSON_FAILED) and len(printed) > len(JSON_FAILED) + 1
    else:
        assert printed == reason + "\n"
    lines = proc.log_lines()
    assert [parse_log_line(l)["msg"] for l in lines[:3]] == ["main start", f"{EMAIL}_127.0.0.1", "InitProxy--1"]
    assert len(lines) == 4
    assert parse_log_line(lines[3])["raw_msg"] == log_value("GetProxyDomainErr: " + printed[:-1])
    assert len(service.requests_to(SIGN_IN)) == 1


def test_service_refusing_the_password(run_vireo, service):
    proc = run_vireo(f"--email={EMAIL}", "--pwd=not the password", "--api_port=9")
    assert proc.wait_exit() == 1
    assert proc.stdout == "Incorrect account or password\n"


SIGN_IN_SUCCESSES = {
    "status-500": dict(status=500, body=TRUE_SUCCESS),
    "no-code": dict(body={"ret_data": ret_data()}),
    "keys-in-other-case": dict(body={"Code": 0, "RET_DATA": {"User_Name": "u_alice_e2e",
                                                             "AS_PROXY_DOMAIN": "127.0.0.11",
                                                             "Eu_Proxy_Domain": "127.0.0.12",
                                                             "na_PROXY_domain": "127.0.0.13"}}),
    "unknown-keys-and-nulls": dict(body={"code": 0, "msg": None, "extra": [1, {"a": None}],
                                         "ret_data": dict(ret_data(), more=True)}),
}


@pytest.mark.parametrize("override", SIGN_IN_SUCCESSES.values(), ids=SIGN_IN_SUCCESSES.keys())
def test_sign_in_successes(run_vireo, service, override):
    service.override(SIGN_IN, **override)
    port = free_port()
    proc = run_vireo(*ACCOUNT_OPTS, f"--api_port={port}")
    proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{port}")
    proc.wait_listening(port)
    assert proc.stdout == started_lines(port)
    assert proc.log_messages() == ["main start", f"{EMAIL}_127.0.0.1", "InitProxy--1"]


# -- the log file -------------------------------------------------------------

def test_log_file_first_lines(start_vireo):
    before = datetime.datetime.now().replace(microsecond=0)
    proc, _ = start_vireo("--local=192.168.1.5")
    after = datetime.datetime.now()
    (path,) = proc.log_files()
    assert path.name in today_log_names()
    # The folder and the file are the process's user's alone, whatever the umask.
    assert (path.parent.stat().st_mode & 0o7777, path.stat().st_mode & 0o7777) == (0o700, 0o600)

    lines = proc.log_lines()
    assert len(lines) == 3
    for line, msg in zip(lines, ["main start", f"{EMAIL}_192.168.1.5", "InitProxy--1"]):
        fields = parse_log_line(line)
        assert fields["level"] == "info"
        assert fields["raw_msg"] == log_value(msg)
        assert before <= datetime.datetime.strptime(fields["time"], "%Y-%m-%d %H:%M:%S") <= after
    # Spot checks of the quoting rule on the exact text.
    assert lines[0].endswith(' level=info msg="main start"')
    assert lines[2].endswith(" level=info msg=InitProxy--1")


def test_log_folder_blocked_by_a_file(run_vireo, service, tmp_path):
    (tmp_path / LOG_FOLDER).write_text("not a folder")
    proc = run_vireo(cwd=tmp_path)
    assert proc.wait_exit() == 1
    assert proc.stdout == PARAM_ERROR
    reports = proc.stderr.splitlines()
    assert reports and all(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*", r) for r in reports)
    assert (tmp_path / LOG_FOLDER).read_text() == "not a folder"


@pytest.fixture
def shared_folder(tmp_path):
    """A working folder that every user may write to (no sticky bit), reachable
    by every user, and a root-only file beside it that must stay as it is."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("planting files as another user needs root and setpriv")
    folder = Path(tempfile.mkdtemp(prefix="vireo-shared-"))
    folder.chmod(0o777)
    (tmp_path / "root").mkdir(mode=0o700)
    victim = tmp_path / "root" / "root-only"
    victim.write_text("root's own\n")
    victim.chmod(0o600)
    yield folder, victim
    shutil.rmtree(folder)


def as_nobody(script: str, cwd: Path) -> None:
    subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-ec", script],
                   cwd=cwd, check=True)


# What another user plants in the working folder, and why the log does not use it.
@pytest.mark.parametrize("plant,reason", [
    # The day's file, a link to a root-only file, in a folder of that user's.
    (lambda victim: "mkdir vireoproxy_logs; " + "; ".join(f"ln -s {victim} vireoproxy_logs/{name}"
                                                          for name in today_log_names()),
     " is owned by uid 65534, not by this process's uid 0"),
    # A folder made beforehand, that anyone may write to.
    (lambda victim: "mkdir -m 777 vireoproxy_logs", " is owned by uid 65534, not by this process's uid 0"),
    # The folder itself a link, to a folder of root's.
    (lambda victim: f"ln -s {victim.parent} vireoproxy_logs",
     " is a symbolic link another user could have made or changed"),
], ids=["linked-file", "made-beforehand", "linked-folder"])
def test_log_files_another_user_planted_are_not_used(run_vireo, service, shared_folder, tmp_path, plant, reason):
    folder, victim = shared_folder
    as_nobody(plant(victim), folder)
    proc = run_vireo(f"--state_dir={tmp_path / 'state'}", cwd=folder)  # the shared folder is no state folder
    assert proc.wait_exit() == 1
    assert proc.stdout == PARAM_ERROR  # the run goes on without its log
    reports = proc.stderr.splitlines()
    assert reports and all(re.fullmatch(rf"\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d open {folder}/{LOG_FOLDER}{re.escape(reason)}",
                                        r) for r in reports), reports
    assert victim.read_text() == "root's own\n"
    assert sorted(p.name for p in victim.parent.iterdir()) == ["root-only"]


SECRET = "Zq9-UnIqUe pw%x"


@pytest.mark.parametrize("scenario", ["signed-in", "refused", "listen-fails", "validation"])
def test_password_is_never_written(run_vireo, service, account, scenario):
    account.pwd = SECRET if scenario != "refused" else "other"
    port = free_port() if scenario != "listen-fails" else 70000
    args = [f"--email={EMAIL}", f"--pwd={SECRET}", f"--api_port={port}"]
    if scenario == "validation":
        args.append("--local=")
    proc = run_vireo(*args)
    if scenario == "signed-in":
        proc.wait_listening(port)
    else:
        assert proc.wait_exit() == 1
    log_text = "\n".join(proc.log_lines())
    assert log_text  # something was logged
    for text in (log_text, proc.stdout, proc.stderr):
        assert SECRET not in text and "UnIqUe" not in text


# -- the control API server ---------------------------------------------------

@pytest.mark.parametrize("method,path,status,body,location", [
    ("POST", "/api/get_ip", 404, b"404 page not found", None),
    ("PUT", "/api/port_free", 404, b"404 page not found", None),
    ("GET", "/", 404, b"404 page not found", None),
    ("GET", "/api/unknown", 404, b"404 page not found", None),
    ("GET", "/api/Get_ip", 404, b"404 page not found", None),
    ("GET", "/api/get_ip/?port=30000&num=2", 301, None, "/api/get_ip?port=30000&num=2"),
    ("GET", "/api/static/", 301, None, "/api/static"),
    ("GET", "/api/port_free/?port=1", 301, None, "/api/port_free?port=1"),
])
def test_server_answers_outside_the_routes(start_vireo, method, path, status, body, location):
    _, port = start_vireo()
    got_status, headers, got_body = http_request(port, method, path)
    assert got_status == status
    if body is not None:
        assert got_body == body
        assert headers["content-type"] == "text/plain"
    if location is not None:
        assert headers["location"] == location


@pytest.mark.parametrize("path", ["/api/get_ip?port=1", "/api/static", "/api/port_free?port=1"])
def test_routes_answer_200(start_vireo, path):
    _, port = start_vireo()
    status, _, _ = http_request(port, "GET", path)
    assert status == 200


@pytest.mark.parametrize("origin", ["http://evil.example", "null"])
def test_browser_requests_are_forbidden(start_vireo, origin):
    _, port = start_vireo()
    status, _, body = http_request(port, "GET", "/api/port_free?port=1", headers={"Origin": origin})
    assert (status, body.strip()) == (403, b"Forbidden")


def test_old_daily_logs_are_removed_at_start(run_vireo, service, tmp_path):
    import datetime
    folder = tmp_path / "vireoproxy_logs"
    folder.mkdir()
    today = datetime.date.today()
    names = {(today - datetime.timedelta(days=d)).isoformat() + ".log": d for d in (1, 3, 40)}
    for name in [*names, "keep.txt", "2001-01-01.log.1"]:
        (folder / name).write_text("old\n")
    proc = run_vireo("-log_days", "3", cwd=tmp_path)  # no account: it stops once the options are read
    assert proc.wait_exit() == 1
    left = sorted(p.name for p in folder.iterdir())
    expected = sorted([n for n, d in names.items() if d <= 3] + ["keep.txt", "2001-01-01.log.1",
                                                                 today.isoformat() + ".log"])
    assert left == expected


@pytest.mark.parametrize("args,reason", [
    (["-warm_max=65"], "-warm_max"),
    (["-log_days=-1"], "-log_days"),
    (["-state_dir=/nonexistent/state"], '-state_dir "/nonexistent/state": No such file or directory'),
    (["-state_dir=/etc/hostname"], '-state_dir "/etc/hostname" is no folder'),
    (["-allow=10.0.0.0/8,192.168.1.0/33"], '-allow: "192.168.1.0/33" has no prefix length of 0 to 32'),
    (["-listen=localhost"], '-listen "localhost" is no IPv4 or IPv6 address'),
    (["-port_user=alice"], "-port_user needs -port_pwd_file"),
    (["-port_pwd_file=/etc/hostname"], "-port_pwd_file needs -port_user"),
    (["-port_user=alice", "-port_pwd_file=/nonexistent/pwd"],
     'cannot read port password file "/nonexistent/pwd": No such file or directory'),
])
def test_unusable_values_are_startup_errors(run_vireo, service, args, reason):
    proc = run_vireo(f"--email={EMAIL}", f"--pwd={SECRET}", f"--api_port={free_port()}", *args)
    assert proc.wait_exit() == 1
    assert proc.stdout == PARAM_ERROR
    assert reason in proc.stderr
    assert len(service.requests) == 0
