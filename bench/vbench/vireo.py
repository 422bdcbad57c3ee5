"""vireoproxy's place in the comparison.

Everything the harness needs from vireoproxy goes through the two functions below.

`start_vireoproxy` starts the sandbox's fake service (the project's own test fakes: a throw-away
CA, the fake HTTPS API and the CONNECT router that stands in for the network) once per benchmark
run, then vireoproxy against it, and asks the control API for one static line whose node is the
given upstream node (or several lines, one per node port given). It returns the running program
as a `Service` whose `port` is the granted local proxy port (`ports`: all of them) and whose `pid`
is vireoproxy's (CPU and memory are read from it); `restart()` brings up a fresh process with the
same lines again.

vireoproxy authenticates at the node with the user name it composes for the line and the
lower-case hex MD5 of the account password. The static lines below are chosen so that the composed
name is `composed_user(...)` (of line 0 unless another is named), which the harness gives the node
as its one user.

`request_lines` asks the running vireoproxy for `count` lines in one control request and reports
how long the answer took, and the thread count and resident memory afterwards.
"""

import hashlib
import os
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

from .procs import Supervisor, free_port, rss_kb, thread_count
from .services import HOST, Service

NOT_READY = ("vireoproxy: not measured. Its binary is missing (scripts/build builds it into build/); "
             "when it is there, the column fills in.")

REPO_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = REPO_DIR / "build"
# VBENCH_VIREOPROXY names another binary built from the same settings (say, an older one to
# compare with).
BINARY = Path(os.environ.get("VBENCH_VIREOPROXY") or BUILD_DIR / "vireoproxy")

sys.path.insert(0, str(REPO_DIR / "tests" / "e2e"))


def build():
    """Installs what the build needs and brings build/vireoproxy up to date, unless another
    binary was named. Returns False when the build failed (a binary already there is then
    measured as it is; without one the column is skipped)."""
    if os.environ.get("VBENCH_VIREOPROXY"):
        return True
    print("building vireoproxy (scripts/build) ...", flush=True)
    return subprocess.run([str(REPO_DIR / "scripts" / "build")]).returncode == 0


ACCOUNT_EMAIL = "bench@vireoproxy.test"

# The static line every benchmark port carries. A static line names its own node, and the line's
# server field doubles as the node's host, so it shows up in the composed user name.
LINE_IP = "198.51.100.7"
LINE_SN = "1"
LINE_COUNTRY = "us"
LINE_CITY = "newyork"
# Fields vireoproxy fills in for every static line: its life (one day), the deduction mark, and
# the extension, client type and use type every bound line shares.
STATIC_LIFE = "86400"
STATIC_DEDUCTION = "1"
LINE_TAIL = ("api_", "2", "0")

# Ordinary lines for the many-lines request; they point at a node address where nothing listens,
# so the first-use request of each new port fails fast instead of leaving the machine.
LINES_NODE_HOST = "127.0.0.1"
LINES_FIRST_PORT = 20000


def line_ip_sn(line: int = 0):
    """The exit address and serial of static line `line`; each line has its own, so that the
    service binds them to ports of their own."""
    if line == 0:
        return LINE_IP, LINE_SN
    return f"198.51.100.{7 + line}", str(int(LINE_SN) + line)


def composed_user(account_user: str, node_host: str = HOST, line: int = 0) -> str:
    """The upstream user name vireoproxy composes for the benchmark's static line `line`."""
    ip, sn = line_ip_sn(line)
    session_id = hashlib.md5((account_user + ip).encode()).hexdigest()
    return "-".join([account_user, LINE_COUNTRY, LINE_CITY, sn, node_host, session_id, STATIC_LIFE,
                     STATIC_DEDUCTION, ip, *LINE_TAIL])


def has_option(name: str) -> bool:
    """Whether the binary knows the option `name` (its usage lists every one)."""
    try:
        r = subprocess.run([str(BINARY), "--help"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return f"-{name} " in r.stdout + r.stderr


class _Sandbox:
    """The fake service pieces, shared by every vireoproxy of one run (they live on threads of
    this process and end with it)."""

    def __init__(self, workdir: Path):
        from fakes import BuildSettings, ConnectRouter, FakeService, TestCA

        self.settings = BuildSettings.from_build_dir(BUILD_DIR)
        self.ca = TestCA(self.settings.api_host_names + ["localhost"], workdir / "vireo-ca").start()
        self.service = FakeService(self.settings, self.ca.server_context()).start()
        self.router = ConnectRouter({ep: self.service.address for ep in self.settings.api_endpoints}).start()

    def add_account(self, user: str, password: str, node_host: str, node_ports, lines: int):
        from fakes import Account, Line, StaticLine

        static = [StaticLine(ip=ip, sn=sn, server=node_host, server_port=str(node_port), country=LINE_COUNTRY,
                             city=LINE_CITY)
                  for (ip, sn), node_port in ((line_ip_sn(i), p) for i, p in enumerate(node_ports))]
        ordinary = [Line(ip=f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", sn=f"L{i}", server=f"line-{i}",
                         country="US", city="Bench", continent="North America")
                    for i in range(1, lines + 1)]
        self.service.add_account(Account(email=ACCOUNT_EMAIL, pwd=password, user_name=user,
                                         as_domain=LINES_NODE_HOST, eu_domain=LINES_NODE_HOST,
                                         na_domain=LINES_NODE_HOST, ip_num=1_000_000, ip_day_num=1_000_000,
                                         lines=ordinary, static_lines=static))

    def add_renewing_account(self, user: str, password: str, node_host: str, picker):
        """The account of the healing figure: every ordinary line's node is at node_host, and
        `picker` chooses the lines of each line-list call."""
        from fakes import Account

        self.service.line_picker = picker
        self.service.add_account(Account(email=ACCOUNT_EMAIL, pwd=password, user_name=user, as_domain=node_host,
                                         eu_domain=node_host, na_domain=node_host, ip_num=1_000_000,
                                         ip_day_num=1_000_000))

    def first_use_host(self) -> str:
        return self.settings.first_use_url.split("://", 1)[1].rstrip("/").split(":")[0]

    def env(self):
        from fakes.process import binary_env

        return binary_env(self.router.url, self.ca.ca_file, self.ca.ca_dir)


_sandbox = None


def _control_get(api_port: int, path: str, timeout: float = 60) -> str:
    with urllib.request.urlopen(f"http://{HOST}:{api_port}{path}", timeout=timeout) as answer:
        return answer.read().decode()


# The control calls of the burst figure: the balance asked by each is answered after this long,
# and as a refusal, so that a call binds nothing and leaves nothing remembered.
CALL_SERVICE_DELAY = 0.5
_REFUSED_BALANCE = {"code": 1, "msg": "try again later", "ret_data": {}}


class VireoService(Service):
    """vireoproxy with one static line per node port; `port` is the first line's local port,
    `ports` every line's."""

    name = "vireoproxy"

    def __init__(self, sup: Supervisor, workdir: Path, node_host: str, node_ports, sandbox: _Sandbox,
                 user: str, password: str, options=(), name=None):
        super().__init__(sup, workdir)
        self.name = name or f"vireoproxy-{node_ports[0]}"
        self.node_host, self.node_ports = node_host, list(node_ports)
        self.sandbox = sandbox
        self.user, self.password = user, password
        self.options = list(options)
        self.api_port = None
        self.ports = []

    def control_burst(self, calls: int):
        """`calls` control requests at once (/api/get_ip, each waiting on one service call that the
        fake answers after CALL_SERVICE_DELAY s); returns when all are answered."""
        from fakes.service import BALANCE

        self.sandbox.service.override(BALANCE, delay=CALL_SERVICE_DELAY, body=_REFUSED_BALANCE)
        failed = []

        def call():
            try:
                _control_get(self.api_port, "/api/get_ip?port=30000")
            except OSError as e:
                failed.append(e)

        try:
            callers = [threading.Thread(target=call) for _ in range(calls)]
            for t in callers:
                t.start()
            for t in callers:
                t.join(120)
        finally:
            self.sandbox.service.clear_override(BALANCE)
        if failed:
            raise OSError(f"{len(failed)} of {calls} control calls failed: {failed[0]}")

    def set_account(self):
        # The fake holds one account per e-mail, whose static lines name this process's nodes;
        # processes start one at a time, so each asks for its lines right after setting them.
        self.sandbox.add_account(self.user, self.password, self.node_host, self.node_ports, 1000)

    def bind_lines(self, api_port):
        """The control call that binds this process's lines; its answer's lines."""
        return self.granted(api_port, f"/api/static?country={LINE_COUNTRY}&port={free_port()}")

    def granted(self, api_port, call):
        """The lines of the answer to `call`, one per node port."""
        from .procs import StartError

        answer = _control_get(api_port, call)
        granted = [line for line in answer.split("\r\n") if line]
        if len(granted) != len(self.node_ports):
            raise StartError(f"{self.name}: {call.split('?')[0]} answered {answer!r}")
        return granted

    def start(self):
        rundir = self.workdir / self.name
        rundir.mkdir(parents=True, exist_ok=True)
        self.set_account()

        def launch(api_port):
            self.api_port = api_port
            argv = [str(BINARY), f"--email={ACCOUNT_EMAIL}", f"--pwd={self.password}", f"--api_port={api_port}",
                    *self.options]
            self.child = self.sup.start(self.name, argv, cwd=rundir, env=self.sandbox.env())
            self.sup.wait_listening(self.child, HOST, api_port)
            granted = self.bind_lines(api_port)
            self.ports = [int(line.rsplit(":", 1)[1]) for line in granted]
            self.port = self.ports[0]
            for port in self.ports:
                self.sup.wait_listening(self.child, HOST, port)

        return self.start_on_free_port(launch)


class RenewingVireo(VireoService):
    """vireoproxy with `lines` ordinary lines bound by one get_ip call with renewal on, whose
    node is at node_host (port 80); the fake service's lines come from `picker`."""

    def __init__(self, sup: Supervisor, workdir: Path, node_host: str, lines: int, sandbox: _Sandbox,
                 user: str, password: str, picker, name="vireoproxy-renewing"):
        super().__init__(sup, workdir, node_host, [80] * lines, sandbox, user, password, name=name)
        self.picker = picker

    def set_account(self):
        self.sandbox.add_renewing_account(self.user, self.password, self.node_host, self.picker)

    def bind_lines(self, api_port):
        return self.granted(api_port, f"/api/get_ip?num={len(self.node_ports)}&country=us&renew=1&port={free_port()}")


def sandbox(workdir: Path) -> _Sandbox:
    """The run's fake service pieces, started on first use."""
    global _sandbox
    if _sandbox is None:
        _sandbox = _Sandbox(Path(workdir))
    return _sandbox


def start_vireoproxy(sup: Supervisor, workdir: Path, node_host: str, node_port: int,
                     node_user: str, node_password: str, account_user: str, account_password: str,
                     more_node_ports=(), options=(), name=None, workers=None):
    """Returns a started Service carrying connections through the node at node_host:node_port,
    or None when vireoproxy cannot be measured yet. Each of `more_node_ports` adds a static line
    (line 1, 2, ...) whose node listens there and expects composed_user(..., line=i); `options`
    are added to the command line; `name` tells the process's log and folder apart; `workers`
    sets its proxy worker threads (--workers; None leaves the binary's default)."""
    if not os.access(BINARY, os.X_OK):
        return None
    if node_user and node_user != composed_user(account_user, node_host):
        raise ValueError(f"the node expects {node_user!r}, but the line composes "
                         f"{composed_user(account_user, node_host)!r}")
    if node_password and node_password != hashlib.md5(account_password.encode()).hexdigest():
        raise ValueError("the node's password is not the MD5 of the account password")
    if workers is not None:
        options = [*options, f"--workers={workers}"]
    svc = VireoService(sup, Path(workdir), node_host, [node_port, *more_node_ports], sandbox(workdir), account_user,
                       account_password, options, name)
    return svc.start()


def request_lines(service, count: int):
    """Returns {"seconds": float, "threads": int, "rss_kb": int} for a request of `count` lines,
    or None when this cannot be measured yet (see procs.thread_count and procs.rss_kb)."""
    if not isinstance(service, VireoService):
        return None
    t0 = time.monotonic()
    answer = _control_get(service.api_port, f"/api/get_ip?num={count}&country=us&port={LINES_FIRST_PORT}",
                          timeout=120)
    seconds = time.monotonic() - t0
    granted = [line for line in answer.split("\r\n") if line]
    return {"seconds": seconds, "lines": len(granted), "threads": thread_count(service.pid),
            "rss_kb": rss_kb(service.pid), "answer_head": answer[:80] if len(granted) != count else ""}
