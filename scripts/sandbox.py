#!/usr/bin/env python3
"""The built-in sandbox: vireoproxy against the project's own fake service and
upstream nodes, all on loopback, with no account and no network.

It signs in to the fake service, asks the control API for two lines, fetches a
page through one granted port as an HTTP proxy and through the other as a
SOCKS5 proxy with curl, prints what it did, and keeps serving until Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fakes import Account, BuildSettings, ConnectRouter, FakeService, Line, OriginServer, SocksNode, TestCA, VireoProcess  # noqa: E402
from fakes.process import binary_env  # noqa: E402

NODE_HOSTS = {"as": "127.0.0.11", "eu": "127.0.0.12", "na": "127.0.0.13"}
NODE_PORT = 80
EMAIL = "sandbox@vireoproxy.test"
PASSWORD = "sandbox-password"
USER_NAME = "sandbox_user"
PAGE = b"Hello from the vireoproxy sandbox: this page came through the upstream node.\n"


def say(text: str = "") -> None:
    print(text, flush=True)


def sandbox_lines() -> list[Line]:
    return [
        Line(ip="203.0.113.10", sn="SB-0001", server="node-na-1", country="US", city="New York",
             state="NY", isp="Sandbox ISP", continent="North America"),
        Line(ip="203.0.113.11", sn="SB-0002", server="node-na-2", country="US", city="Los Angeles",
             state="CA", isp="Sandbox ISP", continent="North America"),
        Line(ip="198.51.100.20", sn="SB-0003", server="node-eu-1", country="GB", city="London",
             isp="Sandbox ISP", continent="Europe"),
        Line(ip="192.0.2.30", sn="SB-0004", server="node-as-1", country="CN", city="Shanghai",
             isp="Sandbox ISP", continent="Asia"),
    ]


def control_get(api_port: int, path: str) -> str:
    with urllib.request.urlopen(f"http://127.0.0.1:{api_port}{path}", timeout=60) as answer:
        return answer.read().decode()


def curl(*args: str) -> tuple[int, str]:
    run = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, text=True)
    return run.returncode, (run.stdout if run.returncode == 0 else run.stderr).strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build"), help="build folder holding vireoproxy")
    parser.add_argument("--api_port", type=int, default=8008, help="control API port")
    parser.add_argument("--port", type=int, default=30000, help="first local proxy port to ask for")
    parser.add_argument("--once", action="store_true", help="stop after the demonstration instead of serving")
    args = parser.parse_args()

    build = Path(args.build)
    binary = build / "vireoproxy"
    if not os.access(binary, os.X_OK):
        say(f"sandbox: no vireoproxy binary at {binary}; build it first")
        return 1
    if os.geteuid() != 0:
        say("sandbox: the fake upstream nodes listen on port 80 of 127.0.0.11-13, which needs root.")
        say("         Run this as root (for example with sudo).")
        return 1

    settings = BuildSettings.from_build_dir(build)
    workdir = Path(tempfile.mkdtemp(prefix="vireoproxy-sandbox-"))
    stack: list = []
    try:
        ca = TestCA(settings.api_host_names + ["localhost"], workdir / "ca").start()
        stack.append(ca)
        service = FakeService(settings, ca.server_context()).start()
        stack.append(service)
        service.add_account(Account(email=EMAIL, pwd=PASSWORD, user_name=USER_NAME,
                                    as_domain=NODE_HOSTS["as"], eu_domain=NODE_HOSTS["eu"],
                                    na_domain=NODE_HOSTS["na"], lines=sandbox_lines()))
        router = ConnectRouter({endpoint: service.address for endpoint in settings.api_endpoints}).start()
        stack.append(router)
        origin = OriginServer(body=PAGE).start()
        stack.append(origin)
        for region, host in NODE_HOSTS.items():
            try:
                stack.append(SocksNode(host, NODE_PORT, default_route=origin.address).start())
            except OSError as exc:
                say(f"sandbox: cannot listen on {host}:{NODE_PORT} for the {region} node: {exc}")
                return 1

        say("sandbox: fake service, CONNECT router, three upstream nodes and an origin page are up")
        run_dir = workdir / "run"
        run_dir.mkdir()
        env = binary_env(router.url, ca.ca_file, ca.ca_dir)
        proc = VireoProcess(binary, [f"--email={EMAIL}", f"--pwd={PASSWORD}", f"--api_port={args.api_port}"],
                            run_dir, env)
        stack.append(proc)
        try:
            proc.wait_for_stdout(rf"ApiUrl: http://127\.0\.0\.1:{args.api_port}", timeout=20)
            proc.wait_listening(args.api_port, timeout=20)
        except Exception:
            say("sandbox: vireoproxy did not start:")
            say(proc.stdout + proc.stderr)
            return 1
        say(f"sandbox: vireoproxy signed in as {EMAIL}; control API on http://127.0.0.1:{args.api_port}")

        answer = control_get(args.api_port, f"/api/get_ip?num=2&country=us&port={args.port}")
        granted = [line for line in answer.split("\r\n") if line]
        say(f"sandbox: GET /api/get_ip?num=2&country=us&port={args.port} answered:")
        for line in granted:
            say(f"           {line}")
        if len(granted) != 2:
            say("sandbox: expected two lines")
            return 1

        http_port = granted[0].rsplit(":", 1)[1]
        socks_port = granted[1].rsplit(":", 1)[1]
        ok = True
        for label, curl_args in (
            (f"HTTP proxy 127.0.0.1:{http_port}", ["-x", f"http://127.0.0.1:{http_port}", "http://sandbox.example/"]),
            (f"SOCKS5 proxy 127.0.0.1:{socks_port}",
             ["--socks5-hostname", f"127.0.0.1:{socks_port}", "http://sandbox.example/"]),
        ):
            rc, out = curl(*curl_args)
            ok &= rc == 0 and out.encode() + b"\n" == PAGE
            say(f"sandbox: curl through {label}: {'ok' if rc == 0 else 'FAILED'}")
            say(f"           {out}")
        if not ok:
            return 1

        say("")
        say(f"Ports {http_port} and {socks_port} on 127.0.0.1 are HTTP, CONNECT and SOCKS5 proxies. Try:")
        say(f"  curl -x http://127.0.0.1:{http_port} http://anything.example/")
        say(f"  curl --socks5-hostname 127.0.0.1:{socks_port} http://anything.example/")
        say(f"  curl 'http://127.0.0.1:{args.api_port}/api/get_ip?num=1&port={int(args.port) + 10}'")
        say(f"vireoproxy's log: {run_dir}/vireoproxy_logs/")
        if args.once:
            return 0
        say("Serving until Ctrl-C.")
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        try:
            while not stop.wait(1) and proc.running:
                pass
        except KeyboardInterrupt:
            pass
        return 0
    finally:
        for item in reversed(stack):
            try:
                item.stop()
            except Exception:
                pass


if __name__ == "__main__":
    sys.exit(main())
