"""Reading CPU and memory of a server with forked helpers, and ending all of it."""

import subprocess
import sys
import time
from pathlib import Path

import pytest

from vbench import procs

# A parent whose command name holds ") (" (as /proc/<pid>/stat shows it) and which forks a child
# that burns about 0.3 s of CPU and then waits; the parent prints the child's pid.
SCRIPT = r"""
import os, sys, time
pid = os.fork()
if pid == 0:
    end = time.process_time() + 0.3
    while time.process_time() < end:
        pass
    sys.stdout.write("burnt\n"); sys.stdout.flush()
    time.sleep(30)
    os._exit(0)
sys.stdout.write(f"{pid}\n"); sys.stdout.flush()
time.sleep(30)
"""


def _state(pid):
    try:
        return (Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0])
    except OSError:
        return None


def test_tree_cpu_and_memory_and_stop_all(tmp_path):
    odd = tmp_path / "srv) (x"
    odd.symlink_to(sys.executable)
    sup = procs.Supervisor(tmp_path / "logs")
    child = sup.start("odd", [str(odd), "-c", SCRIPT], stdout=subprocess.PIPE)
    try:
        kid = int(child.popen.stdout.readline())
        assert child.popen.stdout.readline().strip() == b"burnt"
        assert set(procs.process_tree(child.pid)) == {child.pid, kid}
        assert 0.25 <= procs.cpu_seconds(child.pid) < 5
        assert procs.rss_kb(child.pid) > procs.rss_kb(kid) > 0
        assert procs.thread_count(child.pid) == 1
    finally:
        sup.stop_all()
    # The forked helper goes with its parent; at most a zombie waits for a reaper.
    deadline = time.monotonic() + 5
    while _state(kid) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _state(kid) in (None, "Z")
    assert child.popen.poll() is not None and sup.children == []


def test_wait_listening_reports_early_exit(tmp_path):
    sup = procs.Supervisor(tmp_path / "logs")
    child = sup.start("dies", [sys.executable, "-c", "import sys; print('bad config'); sys.exit(3)"])
    try:
        with pytest.raises(procs.StartError, match=r"(?s)status 3.*bad config"):
            sup.wait_listening(child, "127.0.0.1", procs.free_port(), timeout=5)
    finally:
        sup.stop_all()
