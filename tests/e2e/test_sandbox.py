"""The README's run command without an account: the built-in sandbox grants two
lines and fetches its page through both, as an HTTP proxy and as SOCKS5."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from fakes.process import free_port

REPO = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(os.geteuid() != 0, reason="the sandbox's nodes listen on port 80, which needs root")
def test_sandbox_serves_both_ports(vireo_bin):
    api_port = free_port()
    run = subprocess.run(
        [sys.executable, str(REPO / "scripts" / "sandbox.py"), "--once", "--build", str(vireo_bin.parent),
         f"--api_port={api_port}", "--port=31000"],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "127.0.0.1:31000\n" in run.stdout and "127.0.0.1:31001\n" in run.stdout
    assert run.stdout.count("came through the upstream node") == 2
    assert "curl through HTTP proxy 127.0.0.1:31000: ok" in run.stdout
    assert "curl through SOCKS5 proxy 127.0.0.1:31001: ok" in run.stdout
