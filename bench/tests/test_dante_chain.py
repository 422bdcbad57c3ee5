"""The chaining Dante: its configuration, the PAM service it needs, and (where danted is installed
and the run may write /etc/pam.d) that it really carries a SOCKS5 client through a node, with
the node's user name and password when the node asks for them."""

import os
import shutil
import socket
import struct
import tempfile
from pathlib import Path

import pytest

from vbench import services
from vbench.measure import Route
from vbench.procs import Supervisor
from standin import ThreadedServer, read_exact

AUTH_NODE = services.Node("microsocks", "m", "127.0.0.1", 41001, "acct-us-1-127.0.0.1-abc", "5f4dcc3b5aa765d6")
OPEN_NODE = services.Node("dante", "d", "127.0.0.1", 41002, "", "")


def _setting(conf, key, section=None):
    """Values of `key:` lines, in the named section (`route {`, say) or at top level."""
    out, inside = [], None
    for line in conf.splitlines():
        text = line.strip()
        if text.endswith("{"):
            inside = text[:-1].strip()
        elif text == "}":
            inside = None
        elif text.startswith(key + ":") and inside == section:
            out.append(text.split(":", 1)[1].strip())
    return out


# (node, client method, method offered to the node, PAM service in the client rule, environment)
CONF_CASES = [
    (AUTH_NODE, "pam.username", "username", [services.PAM_SERVICE],
     {"SOCKS_USERNAME": AUTH_NODE.user, "SOCKS_PASSWORD": AUTH_NODE.password}),
    (OPEN_NODE, "none", "none", [], None),
]


@pytest.mark.parametrize("node,client_method,route_method,pam,env", CONF_CASES, ids=["auth-node", "open-node"])
def test_conf_env_and_client_credentials(node, client_method, route_method, pam, env, tmp_path):
    conf = services.dante_chain_conf(40999, node, tmp_path)
    assert _setting(conf, "internal") == ["127.0.0.1 port = 40999"]
    assert _setting(conf, "socksmethod") == [client_method]
    assert _setting(conf, "socksmethod", "socks pass") == [client_method]
    assert _setting(conf, "pam.servicename", "socks pass") == pam
    assert _setting(conf, "route.maxfail") == ["0"]
    assert _setting(conf, "from", "route") == [f"0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = {node.port}"]
    assert _setting(conf, "proxyprotocol", "route") == ["socks_v5"]
    assert _setting(conf, "method", "route") == [route_method]

    chain = services.DanteChain(None, tmp_path, node)
    got = chain.env()
    assert (got and {k: got[k] for k in ("SOCKS_USERNAME", "SOCKS_PASSWORD")}) == (env or None)
    # The column's route authenticates with the node's credentials when the node has any.
    chain.port, chain.child = 40999, type("C", (), {"pid": 7})()
    from vbench.harness import Column
    route = Column("dante", "peer", node, chain, ("socks5",)).route("socks5")
    assert route == Route("socks5", 40999, node.user, node.password, 7)


def test_pam_service_written_again_when_gone_or_changed_and_removed(tmp_path):
    path = services.install_pam_service("svc", tmp_path)
    lines = [ln.split() for ln in path.read_text().splitlines() if ln and not ln.startswith("#")]
    assert lines == [["auth", "required", "pam_permit.so"], ["account", "required", "pam_permit.so"]]
    for spoil in (path.unlink, lambda: path.write_text("auth required pam_deny.so\n")):
        spoil()
        assert services.install_pam_service("svc", tmp_path) == path
        assert path.read_text() == services.PAM_PERMIT
    services.remove_pam_services()
    assert not path.exists()
    with pytest.raises(services.StartError, match="PAM service"):
        services.install_pam_service("svc", tmp_path / "missing")


# ---- the real thing ---------------------------------------------------------------------------

class FakeNode(ThreadedServer):
    """A SOCKS5 node that records the method and credentials it got, answers the CONNECT with
    success and then, instead of reaching any destination, answers each line the client sends
    with that line after "node: "."""

    def __init__(self, user):
        self.user = user
        self.seen = []
        super().__init__()

    def serve(self, conn):
        with conn:
            try:
                _, n = read_exact(conn, 2)
                methods = read_exact(conn, n)
                want = 2 if self.user else 0
                if want not in methods:
                    conn.sendall(b"\x05\xff")
                    return
                conn.sendall(bytes([5, want]))
                cred = None
                if want == 2:
                    _, ulen = read_exact(conn, 2)
                    user = read_exact(conn, ulen).decode()
                    (plen,) = read_exact(conn, 1)
                    cred = (user, read_exact(conn, plen).decode())
                    conn.sendall(b"\x01\x00")
                _, cmd, _, atyp = read_exact(conn, 4)
                read_exact(conn, {1: 6, 4: 18}[atyp])
                self.seen.append(("connect" if cmd == 1 else cmd, cred))
                conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
                line = b""
                while not line.endswith(b"\n"):
                    line += read_exact(conn, 1)
                conn.sendall(b"node: " + line)
            except (EOFError, OSError, KeyError):
                pass


def _socks5_client(port, user, password):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x02" if user else b"\x05\x01\x00")
    assert s.recv(2) == (b"\x05\x02" if user else b"\x05\x00")
    if user:
        s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
        assert s.recv(2) == b"\x01\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.9") + struct.pack(">H", 80))
    reply = read_exact(s, 10)
    assert reply[:2] == b"\x05\x00", reply
    s.sendall(b"ping\n")
    data = b""
    while b"\n" not in data:
        chunk = s.recv(100)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


needs_danted = pytest.mark.skipif(shutil.which("danted") is None or os.geteuid() != 0,
                                  reason="needs danted and root (the PAM service goes to /etc/pam.d)")


@needs_danted
@pytest.mark.parametrize("user,password", [("acct-us-1-127.0.0.1-" + "0" * 64, "5f4dcc3b5aa765d6"), ("", "")],
                         ids=["auth-node", "open-node"])
def test_chain_carries_a_client_through_the_node(user, password):
    fake = FakeNode(user)
    workdir = Path(tempfile.mkdtemp(prefix="vbench-test-"))
    os.chmod(workdir, 0o755)
    sup = Supervisor(workdir / "logs")
    try:
        node = services.Node("fake", "fake", "127.0.0.1", fake.port, user, password)
        chain = services.DanteChain(sup, workdir, node).start()
        got = _socks5_client(chain.port, *chain.client_credentials())
        assert got == b"node: ping\n"
        assert fake.seen == [("connect", (user, password) if user else None)]
    finally:
        sup.stop_all()
        services.remove_pam_services()
        fake.close()
        shutil.rmtree(workdir, ignore_errors=True)
