"""vireoproxy's place in the comparison.

Everything the harness needs from vireoproxy goes through the two functions below. Until they
return something, the harness runs without vireoproxy and says so in its notes.

How they are meant to work:

`start_vireoproxy` starts the built-in sandbox service (so that sign-in succeeds without the real
service) and vireoproxy itself, asks the control API for one static line whose node is the given
upstream node, and returns the running program as a `Service` whose `port` is the granted local
proxy port and whose `pid` is vireoproxy's (CPU and memory are read from it). Its `restart()` must
bring up a fresh process with the same line again (the tunnel test measures fresh processes).
vireoproxy authenticates at the node with the user name it composes for the line and the lower-case
hex MD5 of the account password: the harness starts the node expecting `node_user` and
`node_password` (see harness.NODE_USER), so the sandbox must grant a line that composes exactly
that name; with a node that asks for no authentication (`node_user` empty) any name will do.

`request_lines` asks the running vireoproxy for `count` lines in one control request and reports
how long the answer took, and the thread count and resident memory afterwards.
"""

from pathlib import Path

from .procs import Supervisor

NOT_READY = ("vireoproxy: not measured. Its port proxy is not built yet; when it is, "
             "bench/vbench/vireo.py starts it and the column fills in.")

REPO_DIR = Path(__file__).resolve().parents[2]
BINARY = REPO_DIR / "build" / "vireoproxy"


def start_vireoproxy(sup: Supervisor, workdir: Path, node_host: str, node_port: int,
                     node_user: str, node_password: str, account_user: str, account_password: str):
    """Returns a started Service carrying connections through the node at node_host:node_port,
    or None when vireoproxy cannot be measured yet."""
    return None


def request_lines(service, count: int):
    """Returns {"seconds": float, "threads": int, "rss_kb": int} for a request of `count` lines,
    or None when this cannot be measured yet (see procs.thread_count and procs.rss_kb)."""
    return None
