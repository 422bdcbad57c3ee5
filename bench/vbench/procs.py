"""Child processes of the benchmark, and what /proc says about them.

Every server the benchmark needs is started here in a session of its own, so that it and all its
children (worker processes, forked helpers) can be ended together by that session's id, whatever
way the run ends.
"""

import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class StartError(RuntimeError):
    pass


def free_port(host="127.0.0.1"):
    """A port that was free on `host` a moment ago (the kernel's choice of an ephemeral one)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_accepts(host, port, timeout=0.2):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


@dataclass
class Child:
    name: str
    popen: subprocess.Popen
    log: Path

    @property
    def pid(self):
        return self.popen.pid

    def log_tail(self, lines=15):
        try:
            return "\n".join(self.log.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


class Supervisor:
    """Starts children and guarantees they are all gone when `stop_all` runs."""

    def __init__(self, log_dir):
        self.log_dir = Path(log_dir)
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.children = []

    def start(self, name, argv, *, cwd=None, env=None, stdin=subprocess.DEVNULL, stdout=None):
        log = self.log_dir / f"{name}.log"
        out = open(log, "ab")
        try:
            popen = subprocess.Popen(
                argv, cwd=cwd, env=env, stdin=stdin,
                stdout=out if stdout is None else stdout, stderr=out,
                start_new_session=True)
        finally:
            out.close()
        child = Child(name, popen, log)
        self.children.append(child)
        return child

    def wait_listening(self, child, host, port, timeout=15.0):
        """Waits until `port` accepts connections; fails early if the child dies."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if child.popen.poll() is not None:
                raise StartError(f"{child.name} exited with status {child.popen.returncode}:\n{child.log_tail()}")
            if port_accepts(host, port):
                return
            time.sleep(0.05)
        raise StartError(f"{child.name} did not listen on {host}:{port} within {timeout:.0f} s:\n{child.log_tail()}")

    def stop(self, child, grace=3.0):
        """Ends the child's whole session: first politely, then for good."""
        if child in self.children:
            self.children.remove(child)
        _signal_group(child.pid, signal.SIGTERM)
        try:
            child.popen.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        # Forked helpers may outlive their parent's exit: the group gets the final word.
        _signal_group(child.pid, signal.SIGKILL)
        try:
            child.popen.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        for child in reversed(list(self.children)):
            self.stop(child)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


# ---- /proc readers ---------------------------------------------------------------------------

def _stat_fields(pid):
    """Fields of /proc/<pid>/stat from the state on (field 3 of the manual is index 0 here);
    the command name may hold spaces and parentheses, so the text is split after its last ')'."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2:].split()


def _children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(pid):
    """`pid` and all its living descendants."""
    kids = _children_map()
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(kids.get(p, []))
    return tree


def cpu_seconds(pid):
    """User plus system CPU time of a process and all its threads, and of children it has
    reaped, plus its living descendants (servers that fork helpers count as one)."""
    total = 0
    for p in process_tree(pid):
        try:
            f = _stat_fields(p)
        except OSError:
            continue
        utime, stime, cutime, cstime = (int(x) for x in f[11:15])
        total += utime + stime + cutime + cstime
    return total / CLOCK_TICKS


def thread_cpu_seconds(pid):
    """{thread id: user plus system CPU seconds} of each living thread of process `pid` (not of
    its children)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            f = _stat_fields(f"{pid}/task/{tid}")
        except OSError:
            continue  # ended meanwhile
        out[tid] = (int(f[11]) + int(f[12])) / CLOCK_TICKS
    return out


def machine_cpu():
    """(busy, total) CPU time of the whole machine in clock ticks, all CPUs together, from
    /proc/stat: busy is everything but idle and I/O wait, whoever's it is."""
    with open("/proc/stat") as f:
        # user nice system idle iowait irq softirq steal (guest time is counted in user already)
        ticks = [int(x) for x in f.readline().split()[1:9]]
    total = sum(ticks)
    return total - ticks[3] - ticks[4], total


def cores():
    """The CPUs this process may run on (what nproc prints)."""
    return len(os.sched_getaffinity(0))


def _status_value(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def rss_kb(pid):
    """Resident memory in KB of a process and its living descendants."""
    total = 0
    for p in process_tree(pid):
        try:
            total += _status_value(p, "VmRSS")
        except OSError:
            pass
    return total


def thread_count(pid):
    return _status_value(pid, "Threads")
