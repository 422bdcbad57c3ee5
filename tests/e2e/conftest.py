"""Fixtures of the end-to-end suite: the test CA, the fake service behind its
CONNECT router, the fake upstream nodes and origin, and runs of the binary."""

from __future__ import annotations

import itertools
import os
from pathlib import Path

import pytest

from fakes import (Account, BuildSettings, ConnectRouter, FakeService, Line, OriginServer, SocksNode, TestCA,
                   VireoProcess)
from fakes.microsocks import Microsocks
from fakes.process import binary_env, free_port
from helpers import answer_for, control_get, free_port_run, sessions_to

REPO = Path(__file__).resolve().parents[2]

# The account most tests sign in with. The password holds characters that the
# form encoding must escape.
EMAIL = "alice.e2e+tag@example.com"
PASSWORD = "s3cret pw+/=&@~x"
USER_NAME = "u_alice_e2e"
NODE_HOSTS = {"as": "127.0.0.11", "eu": "127.0.0.12", "na": "127.0.0.13"}
NODE_PORT = 80


def _build_dir() -> Path:
    return Path(os.environ.get("VIREO_BUILD_DIR") or REPO / "build")


@pytest.fixture(scope="session")
def build_settings() -> BuildSettings:
    cache = _build_dir() / "CMakeCache.txt"
    if not cache.is_file():
        pytest.skip(f"no configured build at {cache.parent} (set VIREO_BUILD_DIR)")
    return BuildSettings.from_build_dir(_build_dir())


@pytest.fixture(scope="session")
def vireo_bin() -> Path:
    path = Path(os.environ.get("VIREOPROXY_BIN") or _build_dir() / "vireoproxy")
    if not os.access(path, os.X_OK):
        pytest.skip(f"no vireoproxy binary at {path} (set VIREOPROXY_BIN)")
    return path


@pytest.fixture(scope="session")
def test_ca(build_settings, tmp_path_factory):
    ca = TestCA(build_settings.api_host_names + ["localhost"], tmp_path_factory.mktemp("ca")).start()
    yield ca
    ca.stop()


@pytest.fixture(scope="session")
def _service(build_settings, test_ca):
    service = FakeService(build_settings, test_ca.server_context()).start()
    yield service
    service.stop()


@pytest.fixture(scope="session")
def router(build_settings, _service):
    routes = {endpoint: _service.address for endpoint in build_settings.api_endpoints}
    with ConnectRouter(routes) as r:
        yield r


@pytest.fixture
def account() -> Account:
    return Account(email=EMAIL, pwd=PASSWORD, user_name=USER_NAME,
                   as_domain=NODE_HOSTS["as"], eu_domain=NODE_HOSTS["eu"], na_domain=NODE_HOSTS["na"])


@pytest.fixture
def service(_service, router, account) -> FakeService:
    """The fake service, emptied, knowing the default account."""
    _service.reset()
    router.attempts.clear()
    _service.add_account(account)
    return _service


@pytest.fixture
def vireo_env(router, test_ca) -> dict[str, str]:
    return binary_env(router.url, test_ca.ca_file, test_ca.ca_dir)


@pytest.fixture
def run_vireo(vireo_bin, vireo_env, tmp_path):
    """run_vireo(*args, cwd=None, env=None): starts the binary in a fresh working
    directory (or cwd); every run is killed at the end of the test."""
    runs: list[VireoProcess] = []
    counter = itertools.count(1)

    def run(*args: str, cwd: Path | None = None, env: dict[str, str] | None = None) -> VireoProcess:
        if cwd is None:
            cwd = tmp_path / f"run{next(counter)}"
            cwd.mkdir()
        proc = VireoProcess(vireo_bin, list(args), cwd, env if env is not None else vireo_env)
        runs.append(proc)
        return proc

    yield run
    for proc in runs:
        proc.stop()
    # A sanitizer build reports on standard error; any report fails the test.
    reports = [proc.stderr for proc in runs if "Sanitizer" in proc.stderr or "runtime error:" in proc.stderr]
    assert not reports, reports[0][-4000:]


@pytest.fixture
def start_vireo(run_vireo, service, account):
    """start_vireo(*extra, cwd=None): a signed-in binary serving its control API;
    returns (process, api port). Extra options come after the account options."""

    def start(*extra: str, email: str | None = None, pwd: str | None = None,
              cwd: Path | None = None) -> tuple[VireoProcess, int]:
        port = free_port()
        proc = run_vireo(f"--email={email or account.email}", f"--pwd={pwd or account.pwd}",
                         f"--api_port={port}", *extra, cwd=cwd)
        proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{port}")
        proc.wait_listening(port)
        return proc, port

    return start


# -- upstream side, for the proxy tests ---------------------------------------

@pytest.fixture(scope="session")
def _origin():
    with OriginServer() as origin:
        yield origin


@pytest.fixture
def origin(_origin) -> OriginServer:
    """The one destination every node routes to; answers a small HTTP body."""
    _origin.mode, _origin.body, _origin.greeting = "http", b"origin says hello\n", b""
    _origin.content_type = "text/plain"
    _origin.hits.clear()
    return _origin


@pytest.fixture(scope="session")
def _nodes(_origin):
    if os.geteuid() != 0:
        pytest.skip("the fake upstream nodes listen on port 80 of 127.0.0.11-13, which needs root")
    started = {}
    try:
        for region, host in NODE_HOSTS.items():
            started[region] = SocksNode(host, NODE_PORT, default_route=_origin.address).start()
    except OSError as exc:
        for node in started.values():
            node.stop()
        pytest.fail(f"cannot bind a fake node on port {NODE_PORT}: {exc}")
    yield started
    for node in started.values():
        node.stop()


@pytest.fixture
def nodes(_nodes, origin) -> dict[str, SocksNode]:
    """The three ordinary nodes ("as", "eu", "na"), reset, routing every destination to origin."""
    for node in _nodes.values():
        node.reset()
        node.default_route = origin.address
    return _nodes


@pytest.fixture(scope="session")
def first_use_host(build_settings) -> str:
    """The host name of the page fetched once through every newly bound port."""
    return build_settings.first_use_url.split("://", 1)[1].rstrip("/").split(":")[0]


@pytest.fixture
def static_node(origin):
    """A node for static lines, on a free port of 127.0.0.1."""
    with SocksNode("127.0.0.1", 0, default_route=origin.address) as node:
        yield node


@pytest.fixture
def granted(start_vireo, service, nodes, origin, first_use_host):
    """One two-hour North America line bound to a fresh port: (port, api port).
    The fakes' records are emptied once the port's first-use request is through."""
    _, api = start_vireo()
    start = free_port_run(1)
    service.line_picker = lambda account, fields: [Line(ip="203.0.113.7", sn="SN-P", server="srv-p")]
    assert control_get(api, f"/api/get_ip?port={start}")[1] == answer_for([start])
    sessions_to(nodes, first_use_host)
    origin.hits.wait_for(lambda hs: hs and all(h.done for h in hs))
    for node in nodes.values():
        node.sessions.clear()
    origin.hits.clear()
    return start, api


@pytest.fixture
def real_node():
    """real_node(user, password): a microsocks node on a free port of 127.0.0.1
    that signs in that user; every one started is stopped at the end of the test."""
    nodes: list[Microsocks] = []

    def start(user: str, password: str) -> Microsocks:
        nodes.append(Microsocks(user, password))
        return nodes[-1]

    yield start
    for node in nodes:
        node.stop()
