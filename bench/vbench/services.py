"""The servers of a benchmark run: the web server at the end of every chain, the upstream SOCKS
nodes, and the proxies compared with vireoproxy. Each is started by the harness on an ephemeral
loopback port with a configuration written at run time, and stopped by it.
"""

import json
import os
import resource
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .procs import StartError, Supervisor, free_port

HOST = "127.0.0.1"
BENCH_DIR = Path(__file__).resolve().parent.parent

# Generous limits for every server: the tunnel test holds 10,000 tunnels, each costing a proxy
# two descriptors and the node two more.
MAX_CLIENTS = 30000


@dataclass
class Node:
    """An upstream SOCKS5 node as the proxies in front of it see it."""
    name: str        # "microsocks" or "dante"
    label: str       # for tables
    host: str
    port: int
    user: str        # empty when the node asks for no authentication
    password: str
    service: "Service" = None

    def socks_url(self):
        cred = f"{self.user}:{self.password}@" if self.user else ""
        return f"socks5://{cred}{self.host}:{self.port}"


class Service:
    """One server process (with whatever it forks) on one loopback port."""

    name = "service"

    def __init__(self, sup: Supervisor, workdir: Path):
        self.sup = sup
        self.workdir = Path(workdir)
        self.child = None
        self.port = None

    @property
    def pid(self):
        return self.child.pid

    def argv(self, port, confdir):
        raise NotImplementedError

    def env(self):
        """The server's environment; None inherits the harness's."""
        return None

    def start(self):
        confdir = self.workdir / self.name
        confdir.mkdir(parents=True, exist_ok=True)
        os.chmod(confdir, 0o777)  # servers that drop privileges still write their logs here

        def launch(port):
            self.port = port
            self.child = self.sup.start(self.name, self.argv(port, confdir), cwd=confdir, env=self.env())
            self.sup.wait_listening(self.child, HOST, port)

        return self.start_on_free_port(launch)

    def start_on_free_port(self, launch):
        """Runs launch(port) with a free port. Another program may take the port between our
        probe and the server's bind; one more try with a fresh port covers that."""
        for attempt in (1, 2):
            try:
                launch(free_port())
                return self
            except Exception:
                if self.child is not None:
                    self.sup.stop(self.child)
                    self.child = None
                if attempt == 2:
                    raise
        return self

    def stop(self):
        if self.child is not None:
            self.sup.stop(self.child)
            self.child = None

    def restart(self):
        self.stop()
        return self.start()


# ---- the web server ---------------------------------------------------------------------------

class Nginx(Service):
    """Serves /small (100 bytes) and /big (a sparse file of the requested size) with keep-alive
    limits far beyond any test, so the origin never closes a connection on its own; with
    `workers` worker processes (one by default)."""

    name = "nginx"

    def __init__(self, sup, workdir, big_size, workers=1):
        super().__init__(sup, workdir)
        self.big_size = big_size
        self.small_size = 100
        self.workers = workers

    def argv(self, port, confdir):
        www = confdir / "www"
        www.mkdir(exist_ok=True)
        os.chmod(www, 0o755)
        (www / "small").write_bytes(b"x" * (self.small_size - 1) + b"\n")
        with open(www / "big", "wb") as f:
            f.truncate(self.big_size)  # sparse: no disk blocks, reads as zeros
        for p in (www / "small", www / "big"):
            os.chmod(p, 0o644)
        conf = confdir / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process on;
worker_processes {self.workers};
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[1]};
pid {confdir}/nginx.pid;
error_log {confdir}/error.log warn;
events {{
    worker_connections {MAX_CLIENTS};
    multi_accept on;
}}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    client_body_temp_path {confdir}/tmp-body;
    default_type application/octet-stream;
    server {{
        listen {HOST}:{port} backlog=4096;
        root {www};
        location / {{ }}
    }}
}}
""")
        return ["nginx", "-p", str(confdir), "-c", str(conf), "-e", str(confdir / "error.log")]


# ---- upstream nodes ---------------------------------------------------------------------------

class Microsocks(Service):
    """The authenticated node: one user name and password, as the service's nodes ask for."""

    name = "microsocks"

    def __init__(self, sup, workdir, user, password):
        super().__init__(sup, workdir)
        self.user, self.password = user, password

    def argv(self, port, confdir):
        return ["microsocks", "-i", HOST, "-p", str(port), "-u", self.user, "-P", self.password]


class Dante(Service):
    """A node that asks for no authentication (clients that offer user/password as well are
    served without it)."""

    name = "dante"

    def argv(self, port, confdir):
        conf = confdir / "danted.conf"
        conf.write_text(f"""
logoutput: {confdir}/danted.log
errorlog: {confdir}/danted.err
internal: {HOST} port = {port}
external: {HOST}
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
client pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error
}}
socks pass {{
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    log: error
}}
""")
        return ["danted", "-f", str(conf), "-p", str(confdir / "danted.pid")]


# ---- comparison proxies -----------------------------------------------------------------------

class Tinyproxy(Service):
    name = "tinyproxy"

    def __init__(self, sup, workdir, node: Node):
        super().__init__(sup, workdir)
        self.node = node
        self.name = f"tinyproxy-{node.name}"

    def argv(self, port, confdir):
        cred = f"{self.node.user}:{self.node.password}@" if self.node.user else ""
        conf = confdir / "tinyproxy.conf"
        # Without ConnectPort lines CONNECT is allowed to every port.
        conf.write_text(f"""
User nobody
Group nogroup
Port {port}
Listen {HOST}
Timeout 3600
MaxClients {MAX_CLIENTS}
LogFile "{confdir}/tinyproxy.log"
LogLevel Error
DisableViaHeader Yes
Upstream socks5 {cred}{self.node.host}:{self.node.port}
""")
        return ["tinyproxy", "-d", "-c", str(conf)]


class Privoxy(Service):
    name = "privoxy"

    def __init__(self, sup, workdir, node: Node):
        super().__init__(sup, workdir)
        self.node = node
        self.name = f"privoxy-{node.name}"

    def argv(self, port, confdir):
        cred = f"{self.node.user}:{self.node.password}@" if self.node.user else ""
        conf = confdir / "privoxy.conf"
        # No action or filter files: it forwards without rewriting content.
        conf.write_text(f"""
confdir {confdir}
logdir {confdir}
logfile privoxy.log
listen-address {HOST}:{port}
forward-socks5 / {cred}{self.node.host}:{self.node.port} .
max-client-connections {MAX_CLIENTS}
keep-alive-timeout 3600
socket-timeout 3600
connection-sharing 1
enable-remote-toggle 0
enable-edit-actions 0
""")
        return ["privoxy", "--no-daemon", str(conf)]


class ProxyChain(Service):
    name = "proxy-chain"

    def __init__(self, sup, workdir, node: Node):
        super().__init__(sup, workdir)
        self.node = node
        self.name = f"proxy-chain-{node.name}"

    def argv(self, port, confdir):
        return ["node", str(BENCH_DIR / "proxy_chain_peer.js"), HOST, str(port), self.node.socks_url()]


PEERS = (Tinyproxy, Privoxy, ProxyChain)


# ---- the SOCKS5 comparison proxy --------------------------------------------------------------

# The PAM service the chaining Dante checks its clients' user names and passwords with: it lets
# every one pass. Written to /etc/pam.d while a run needs it, removed when the run ends; named
# after the process, so that two runs (or a run and the tests) never share one.
PAM_SERVICE = f"vbench-dante-chain-{os.getpid()}"
PAM_DIR = Path("/etc/pam.d")
PAM_PERMIT = """# Written by the vireoproxy benchmark (bench/vbench/services.py) for its chaining Dante;
# it lets every user name and password pass. The run that wrote it removes it when it ends.
auth required pam_permit.so
account required pam_permit.so
"""
_pam_files = []


def install_pam_service(name=PAM_SERVICE, pam_dir=PAM_DIR):
    """Writes the permissive PAM service file `name`, unless it is there already as written, and
    returns its path."""
    path = Path(pam_dir) / name
    try:
        if not path.is_file() or path.read_text() != PAM_PERMIT:
            path.write_text(PAM_PERMIT)
            path.chmod(0o644)
    except OSError as e:
        raise StartError(f"cannot write the PAM service {path} the chaining Dante needs: {e}") from None
    if path not in _pam_files:
        _pam_files.append(path)
    return path


def remove_pam_services():
    """Removes the PAM service files this run wrote."""
    while _pam_files:
        try:
            _pam_files.pop().unlink()
        except OSError:
            pass


def dante_chain_conf(port, node: Node, confdir, pam_service=PAM_SERVICE):
    """danted.conf of a Dante that takes SOCKS5 from clients on `port` and carries every CONNECT
    through `node` (its route section: server chaining).

    For a node that asks for a user name and password, the route offers it the user name/password
    method, and Dante uses such a route only for clients that authenticated with a user name and
    password themselves. Its `username` method checks those against the system password database,
    where the node's name is no account, so clients authenticate by `pam.username` against a PAM
    service that lets every name pass. Dante does not pass a PAM-checked client's name on; it
    offers the node the name and password in its environment instead (SOCKS_USERNAME,
    SOCKS_PASSWORD; see DanteChain.env). A node without authentication is reached with method
    none, and clients authenticate with nothing."""
    auth = bool(node.user)
    client_method = "pam.username" if auth else "none"
    route_method = "username" if auth else "none"
    pam_line = f"\n    pam.servicename: {pam_service}" if auth else ""
    # route.maxfail 0: a route is never set aside after failed connects (by default a few
    # failures under load would take the node out of use for minutes).
    return f"""
logoutput: {confdir}/danted.log
errorlog: {confdir}/danted.err
internal: {HOST} port = {port}
external: {HOST}
clientmethod: none
socksmethod: {client_method}
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
route.maxfail: 0
client pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error
}}
socks pass {{
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    socksmethod: {client_method}{pam_line}
    log: error
}}
route {{
    from: 0.0.0.0/0 to: 0.0.0.0/0 via: {node.host} port = {node.port}
    proxyprotocol: socks_v5
    command: connect
    method: {route_method}
}}
"""


class DanteChain(Service):
    """Dante as a local SOCKS5 proxy in front of the node: the comparison peer of the SOCKS5 rows
    (it takes SOCKS5 only). Clients authenticate as `client_credentials` says."""

    name = "dante"

    def __init__(self, sup, workdir, node: Node):
        super().__init__(sup, workdir)
        self.node = node
        self.name = f"dante-chain-{node.name}"

    def client_credentials(self):
        """The user name and password a client gives this Dante: the node's own, when the node asks
        for any (the PAM service lets any pass; the node's are what Dante would forward if it
        forwarded them), else none."""
        return (self.node.user, self.node.password)

    def env(self):
        if not self.node.user:
            return None
        return dict(os.environ, SOCKS_USERNAME=self.node.user, SOCKS_PASSWORD=self.node.password)

    def argv(self, port, confdir):
        if self.node.user:
            install_pam_service()
        conf = confdir / "danted.conf"
        conf.write_text(dante_chain_conf(port, self.node, confdir))
        return ["danted", "-f", str(conf), "-p", str(confdir / "danted.pid")]


def missing_programs():
    return [p for p in ("nginx", "microsocks", "danted", "tinyproxy", "privoxy", "wrk", "node", "g++")
            if shutil.which(p) is None] + (
        [] if (BENCH_DIR / "node_modules" / "proxy-chain").is_dir() else ["proxy-chain (npm)"])


def versions():
    """Versions of the programs in the comparison, for the record of a run."""
    out = {}
    for pkg in ("nginx-light", "microsocks", "dante-server", "tinyproxy", "privoxy", "wrk"):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
        out[pkg] = r.stdout.strip() if r.returncode == 0 else "?"
    try:
        out["proxy-chain"] = json.loads(
            (BENCH_DIR / "node_modules" / "proxy-chain" / "package.json").read_text())["version"]
    except (OSError, ValueError, KeyError):
        out["proxy-chain"] = "?"
    r = subprocess.run(["node", "--version"], capture_output=True, text=True)
    out["node"] = r.stdout.strip()
    return out
