"""The port table across restarts: every change is on disk in the state file,
and a new start binds the saved lines to their own ports again without a call
that spends balance; lines whose life ran out, ports another program holds and
files that cannot be used are left out, and said so in the log."""

from __future__ import annotations

import json
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import EMAIL, PASSWORD, USER_NAME
from fakes import Line, StaticLine
from fakes.process import free_port
from fakes.service import BALANCE, LINE_LIST, STATIC_LIST
from helpers import answer_for, answer_ports, control_get, free_port_run, port_is_free, proxy_get, upstream_user
from test_ports import listing
from test_startup import PARAM_ERROR

STATE = "vireoproxy_state.json"
SPENDING = (BALANCE, LINE_LIST, STATIC_LIST)


@pytest.fixture
def all_nodes(nodes, static_node) -> dict:
    return {**nodes, "static": static_node}


def user_seen(all_nodes: dict, port: int, tag: str) -> str:
    """The upstream user name a request through `port` signs in with at its node."""
    host = f"{tag}-{port}.example"
    assert proxy_get(port, host).startswith(b"HTTP/1.1 200 OK\r\n")
    deadline = time.monotonic() + 10
    while True:
        seen = [s for node in all_nodes.values() for s in node.sessions.all() if s.host == host]
        if seen:
            return seen[0].username
        assert time.monotonic() < deadline, f"no node saw {host}"
        time.sleep(0.02)


def bind_three(api: int, service, account, static_node) -> list[int]:
    """Two two-hour lines from /api/get_ip and one static line: their ports."""
    start = free_port_run(3)
    service.line_picker = lambda account, fields: [
        Line(ip="203.0.113.41", sn="RS1", server="srv1", city="Austin"),
        Line(ip="203.0.113.42", sn="RS2", server="srv2", country="DE", continent="Europe")]
    assert control_get(api, f"/api/get_ip?port={start}&num=2") == (200, answer_for([start, start + 1]))
    account.static_lines = [StaticLine(ip="198.51.100.43", sn="RS3", server="127.0.0.1",
                                       server_port=str(static_node.port))]
    assert control_get(api, f"/api/static?port={start + 2}&country=all") == (200, answer_for([start + 2]))
    return [start, start + 1, start + 2]


def spending_calls(service) -> int:
    return sum(len(service.requests_to(path)) for path in SPENDING)


def end(proc, how: str) -> None:
    if how == "term":
        proc.proc.send_signal(signal.SIGTERM)
        assert proc.wait_exit(15) == 0
    else:
        proc.proc.kill()
        proc.wait_exit(15)


def wait_for_file(path: Path, check, timeout: float = 10) -> dict:
    """The state file once `check` holds for its JSON (it is written just after a change)."""
    deadline = time.monotonic() + timeout
    while True:
        if path.exists():
            saved = json.loads(path.read_text())
            if check(saved):
                return saved
        assert time.monotonic() < deadline, path.read_text() if path.exists() else "no state file"
        time.sleep(0.02)


def restored_line(messages: list[str]) -> str:
    return next(m for m in messages if m.startswith("State: lines restored"))


@pytest.mark.parametrize("how", ["term", "kill"])
def test_a_restart_binds_the_same_lines_to_the_same_ports(start_vireo, service, account, all_nodes, static_node,
                                                          first_use_host, how):
    proc, api = start_vireo()
    ports = bind_three(api, service, account, static_node)
    users = {port: user_seen(all_nodes, port, "before") for port in ports}
    rows_before = {r["port"]: (r["ip"], r["life"], r["node"], r["version"]) for r in listing(api)}
    state = wait_for_file(proc.cwd / STATE, lambda saved: len(saved["ports"]) == 3)
    assert stat.S_IMODE((proc.cwd / STATE).stat().st_mode) == 0o600
    assert state["account"] == EMAIL and PASSWORD not in (proc.cwd / STATE).read_text()
    spent = spending_calls(service)
    end(proc, how)
    for node in all_nodes.values():
        node.sessions.clear()

    proc, api = start_vireo(cwd=proc.cwd)
    assert {r["port"]: (r["ip"], r["life"], r["node"], r["version"]) for r in listing(api)} == rows_before
    assert {port: user_seen(all_nodes, port, "after") for port in ports} == users
    assert users[ports[0]] == upstream_user(USER_NAME, "US", "Austin", "RS1", "srv1", "203.0.113.41", "7200")
    # Nothing went to the service but the sign-in, and no first-use request went out.
    assert spending_calls(service) == spent
    assert not [s for node in all_nodes.values() for s in node.sessions.all() if s.host == first_use_host]
    assert restored_line(proc.log_messages()).startswith("State: lines restored 3 skipped 0 expired 0 from ")


def test_a_kill_in_a_burst_of_binds_leaves_a_whole_file(start_vireo, service, nodes):
    proc, api = start_vireo()
    start = free_port_run(40)
    counter = iter(range(1000))
    service.line_picker = lambda account, fields: [Line(ip=f"203.0.113.{n}", sn=f"KB{n}") for n in [next(counter)]]

    def bind(port: int) -> bool:
        try:
            status, body = control_get(api, f"/api/get_ip?port={port}")
        except Exception:  # the process is gone
            return False
        assert status == 200 and answer_ports(body) == [port]
        return True

    settled = [port for port in range(start, start + 10) if bind(port)]
    time.sleep(1.0)  # these are on disk by now
    threading.Timer(0.05, proc.proc.kill).start()
    burst = []
    for port in range(start + 10, start + 40):
        if not bind(port):
            break
        burst.append(port)
    proc.wait_exit(15)
    assert len(burst) < 30, "the kill came after the burst"

    proc, api = start_vireo(cwd=proc.cwd)
    assert not list(proc.cwd.glob(STATE + ".bad-*")), proc.log_messages()
    restored = {r["port"] for r in listing(api)}
    # The file is the one before or after some change, never a mix.
    assert set(settled) <= restored <= set(settled + burst + [start + 10 + len(burst)])
    assert restored_line(proc.log_messages()).startswith(f"State: lines restored {len(restored)} skipped 0 ")


def saved_line(port: int, n: int, ip_time: str, age: int, **fields) -> dict:
    line = {"port": port, "sn": f"SV{n}", "server": f"srv{n}", "ip": f"203.0.113.{60 + n}", "ip_time": ip_time,
            "static": False, "bound_at": int(time.time()) - age, "country": "US", "city": "",
            "continent": "North America", "state": "", "isp": ""}
    line.update(fields)
    return line


def write_state(folder: Path, ports: list[dict], **fields) -> Path:
    path = folder / STATE
    path.write_text(json.dumps({"format": 1, "account": EMAIL, "written_at": int(time.time()), "ports": ports,
                                **fields}))
    return path


def test_lines_whose_life_ran_out_or_whose_fields_fail_are_left_out(start_vireo, service, nodes, static_node,
                                                                     tmp_path):
    p = free_port_run(8)
    live = {p: ("7200", 7000), p + 2: ("86400", 80000)}
    ports = [
        saved_line(p, 0, "7200", 7000),
        saved_line(p + 1, 1, "7200", 7300),      # two hours are over
        saved_line(p + 2, 2, "86400", 80000),
        saved_line(p + 3, 3, "86400", 90000),    # one day is over
        saved_line(p + 4, 4, "86400", 10 ** 7, static=True, server="127.0.0.1", node_port=static_node.port),
        saved_line(p + 5, 5, "3600", 10),        # no life the service grants
        saved_line(p + 6, 6, "7200", 10, sn=""),
        saved_line(1025, 7, "7200", 10),         # below the ports callers may use
        {**saved_line(p + 7, 8, "7200", 10), "port": "p"},
        saved_line(p + 6, 0, "7200", 10),        # the line of the first entry again
    ]
    folder = tmp_path / "state"
    folder.mkdir()
    write_state(folder, ports)
    proc, api = start_vireo(cwd=folder)
    assert sorted(r["port"] for r in listing(api)) == [*sorted(live), p + 4]
    assert next(r for r in listing(api) if r["port"] == p + 4)["life"] == "static"
    assert proxy_get(p, "restored.example").startswith(b"HTTP/1.1 200 OK\r\n")
    assert port_is_free(1025) and port_is_free(p + 1) and port_is_free(p + 5)
    messages = proc.log_messages()
    assert restored_line(messages).startswith("State: lines restored 3 skipped 5 expired 2 from ")
    skipped = [m for m in messages if m.startswith("State: a saved line is skipped,")]
    assert [m.split(": ", 2)[2] for m in skipped] == [
        '"ip_time" is neither 7200 nor 86400', 'empty "sn"', "port 1025 is outside 1026-65534",
        '"port" is not a whole number', "the line is on another port already"], skipped


def test_a_port_another_program_holds_is_skipped(start_vireo, service, account, all_nodes, static_node):
    proc, api = start_vireo()
    ports = bind_three(api, service, account, static_node)
    wait_for_file(proc.cwd / STATE, lambda saved: len(saved["ports"]) == 3)
    end(proc, "term")
    with socket.create_server(("127.0.0.1", ports[1])):
        proc, api = start_vireo(cwd=proc.cwd)
        assert [r["port"] for r in listing(api)] == [ports[0], ports[2]]
        messages = proc.log_messages()
        assert f"State: port {ports[1]} is held by another program; line 203.0.113.42 DE is not restored" in messages
        assert restored_line(messages).startswith("State: lines restored 2 skipped 1 expired 0 from ")


@pytest.mark.parametrize("text,reason", [
    ("{oops", "is no JSON: "),
    ("", "is empty"),
    (json.dumps({"format": 1, "account": "bob@example.com", "ports": []}), "belongs to another account"),
    (json.dumps({"format": 99, "account": EMAIL, "ports": []}), "is of format version 99, not 1"),
    (json.dumps([1, 2]), "is no JSON object"),
], ids=["corrupt", "empty", "other-account", "version-99", "not-an-object"])
def test_a_file_that_cannot_be_used_is_put_aside(start_vireo, service, nodes, tmp_path, text, reason):
    folder = tmp_path / "state"
    folder.mkdir()
    (folder / STATE).write_text(text)
    proc, api = start_vireo(cwd=folder)
    assert listing(api) == []
    kept = list(folder.glob(STATE + ".bad-*"))
    assert len(kept) == 1 and kept[0].read_text() == text and not (folder / STATE).exists()
    line = next(m for m in proc.log_messages() if m.startswith("State: "))
    assert line.startswith(f"State: {folder / STATE} {reason}")
    assert line.endswith(f"; starting with no lines, the file is now {kept[0]}")

    # The next change writes a new file.
    port = free_port_run(1)
    service.line_picker = lambda account, fields: [Line(ip="203.0.113.70", sn="NEW")]
    assert control_get(api, f"/api/get_ip?port={port}") == (200, answer_for([port]))
    saved = wait_for_file(folder / STATE, lambda saved: True)
    assert [line["port"] for line in saved["ports"]] == [port]


def test_no_restore_starts_empty_and_keeps_the_file_until_a_change(start_vireo, service, account, all_nodes,
                                                                    static_node):
    proc, api = start_vireo()
    ports = bind_three(api, service, account, static_node)
    wait_for_file(proc.cwd / STATE, lambda saved: len(saved["ports"]) == 3)
    end(proc, "term")
    before = (proc.cwd / STATE).read_bytes()

    proc, api = start_vireo("--no_restore", cwd=proc.cwd)
    assert listing(api) == [] and all(port_is_free(port) for port in ports)
    assert (proc.cwd / STATE).read_bytes() == before

    # A release is a change too: the file then holds the table as it is.
    assert control_get(api, f"/api/port_free?port={ports[0]}") == (200, b"Success")
    wait_for_file(proc.cwd / STATE, lambda saved: saved["ports"] == [])


def test_a_line_granted_in_the_future_reads_as_granted_now(start_vireo, service, nodes, tmp_path):
    p = free_port_run(1)
    folder = tmp_path / "state"
    folder.mkdir()
    write_state(folder, [saved_line(p, 0, "7200", -10 ** 6)])  # "granted" in eleven days
    before = int(time.time())
    proc, api = start_vireo(cwd=folder)
    (row,) = listing(api)
    # Its two hours run from now: a restart after them finds it expired.
    assert row["port"] == p and before <= row["bound_at"] <= time.time()


# -- files another user planted, and one process per folder --------------------------

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="planting files as another user needs root")
NOBODY = pwd.getpwnam("nobody").pw_uid


def as_nobody(*command: str, text: str | None = None) -> None:
    subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command],
                   input=text, text=True, check=True, capture_output=True)


@pytest.fixture
def shared(tmp_path) -> Path:
    """A folder every user may reach (pytest's own are root's alone)."""
    folder = Path(tempfile.mkdtemp(prefix="vireo-shared-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def plant(folder: Path, how: str, text: str) -> None:
    """The state file in `folder`, as `how` says it came there."""
    path = folder / STATE
    if how in ("nobody's", "nobody's link"):
        # Written while the folder was open to all; closed again since.
        folder.chmod(0o777)
        if how == "nobody's":
            as_nobody("sh", "-c", 'umask 022; cat > "$1"', "sh", str(path), text=text)
        else:
            elsewhere = folder.parent / "elsewhere.json"
            elsewhere.write_text(text)
            elsewhere.chmod(0o644)
            as_nobody("ln", "-s", str(elsewhere), str(path))
        folder.chmod(0o755)
    else:
        path.write_text(text)
        path.chmod(0o666 if how == "writable by all" else 0o600)


@needs_root
@pytest.mark.parametrize("how,reason", [
    ("nobody's", f"is owned by uid {NOBODY}, not by this process's uid 0"),
    ("writable by all", "can be written by group or others (mode 0666)"),
    ("nobody's link", "is a symbolic link"),
    ("own", None),
])
def test_a_state_file_that_is_not_ours_is_put_aside(start_vireo, service, nodes, static_node, shared, how,
                                                     reason):
    # A static line names its own node: whoever wrote the file chose where
    # the account's node sign-in would go.
    p = free_port_run(1)
    folder = shared / "state"
    folder.mkdir()
    text = json.dumps({"format": 1, "account": EMAIL, "written_at": int(time.time()), "ports": [
        saved_line(p, 0, "86400", 10, static=True, server="127.0.0.1", node_port=static_node.port)]})
    plant(folder, how, text)
    proc, api = start_vireo(cwd=folder)
    if reason is None:  # the same file of our own is used
        assert [r["port"] for r in listing(api)] == [p]
        assert proxy_get(p, "planted.example").startswith(b"HTTP/1.1 200 OK\r\n") and static_node.sessions.all()
        return
    assert listing(api) == [] and port_is_free(p)
    with pytest.raises(OSError):
        proxy_get(p, "planted.example")
    assert static_node.sessions.all() == []
    (kept,) = folder.glob(STATE + ".bad-*")
    assert not (folder / STATE).exists() and not (folder / STATE).is_symlink()
    line = next(m for m in proc.log_messages() if m.startswith("State: "))
    assert line == f"State: {folder / STATE} {reason}; starting with no lines, the file is now {kept}"
    if how == "nobody's link":
        assert kept.is_symlink() and (shared / "elsewhere.json").read_text() == text


@needs_root
@pytest.mark.parametrize("case", ["nobody's folder", "group-writable", "working folder open to all",
                                  "nobody's link", "root's link in an open folder"])
def test_a_state_folder_that_is_not_ours_is_a_startup_error(run_vireo, service, shared, case):
    target = shared / "target"  # root's own: what a link would lead to
    target.mkdir(mode=0o700)
    folder, cwd = shared / "state", None
    if case == "nobody's folder":
        shared.chmod(0o777)
        as_nobody("mkdir", "-m", "700", str(folder))
        reason = f"is owned by uid {NOBODY}, not by this process's uid 0"
    elif case == "group-writable":
        folder.mkdir()
        folder.chmod(0o770)
        reason = "can be written by group or others (mode 0770)"
    elif case == "working folder open to all":
        folder.mkdir()
        folder.chmod(0o1777)
        cwd = folder
        reason = "can be written by group or others (mode 1777)"
    else:
        shared.chmod(0o777)
        if case == "nobody's link":
            as_nobody("ln", "-s", str(target), str(folder))
        else:
            folder.symlink_to(target)
        reason = "is a symbolic link another user could have made or changed"
    args = [] if cwd else [f"--state_dir={folder}"]
    proc = run_vireo(f"--email={EMAIL}", f"--pwd={PASSWORD}", f"--api_port={free_port()}", *args, cwd=cwd)
    assert proc.wait_exit() == 1
    assert proc.stdout == PARAM_ERROR
    assert f'-state_dir "{folder}" {reason}' in proc.stderr
    assert len(service.requests) == 0 and list(target.iterdir()) == []


def test_a_missing_state_folder_is_made_0700_and_a_link_of_roots_own_is_followed(start_vireo, service, nodes,
                                                                                  tmp_path):
    # The systemd unit's state folder is such a link when it runs as a dynamic user.
    made = tmp_path / "made"
    proc, api = start_vireo(f"--state_dir={made}")
    assert stat.S_IMODE(made.stat().st_mode) == 0o700
    port = free_port_run(1)
    service.line_picker = lambda account, fields: [Line(ip="203.0.113.80", sn="MK")]
    assert control_get(api, f"/api/get_ip?port={port}") == (200, answer_for([port]))
    wait_for_file(made / STATE, lambda saved: len(saved["ports"]) == 1)
    lock = made / "vireoproxy_state.lock"
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600 and lock.read_text() == f"{proc.proc.pid}\n"
    end(proc, "term")

    link = tmp_path / "link"
    link.symlink_to(made)
    proc, api = start_vireo(f"--state_dir={link}")
    assert [r["port"] for r in listing(api)] == [port]


def test_a_second_process_on_the_folder_is_refused_and_the_first_keeps_its_lines(start_vireo, run_vireo, service,
                                                                                  account, all_nodes, static_node):
    first, api = start_vireo()
    ports = bind_three(api, service, account, static_node)
    wait_for_file(first.cwd / STATE, lambda saved: len(saved["ports"]) == 3)
    calls = len(service.requests)

    second = run_vireo(f"--email={EMAIL}", f"--pwd={PASSWORD}", f"--api_port={free_port()}", cwd=first.cwd)
    assert second.wait_exit() == 1
    assert second.stdout == PARAM_ERROR
    assert (f'-state_dir "{first.cwd}" is in use by process {first.proc.pid}, which holds '
            f'{first.cwd}/vireoproxy_state.lock') in second.stderr
    assert len(service.requests) == calls  # it stopped before the sign-in

    assert [r["port"] for r in listing(api)] == ports
    assert user_seen(all_nodes, ports[0], "still")
    assert len(json.loads((first.cwd / STATE).read_text())["ports"]) == 3

    # A kill leaves no lock behind: the next start has the folder and the lines.
    end(first, "kill")
    proc, api = start_vireo(cwd=first.cwd)
    assert [r["port"] for r in listing(api)] == ports
