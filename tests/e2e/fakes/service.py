"""A fake of the service's HTTPS API, with programmable accounts and answers.

It serves the four form-POST endpoints on one TLS listener for both API host
names; a ConnectRouter in front of it plays the part of the network. Every
request is recorded (path, Host, raw form body, parsed fields, and the fields it
deciphered) so that a test can check what the client sent.
"""

from __future__ import annotations

import dataclasses
import http.server
import json
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse
from typing import Any, Callable

from .cipher import BuildSettings
from .net import IO_TIMEOUT, Records

SIGN_IN = "/api/get_user_proxy_domain_by_linux"
BALANCE = "/api/socks/api_ip"
LINE_LIST = "/api/get_line_list"
STATIC_LIST = "/api/user_static_by_user_name"
PATHS = (SIGN_IN, BALANCE, LINE_LIST, STATIC_LIST)


@dataclasses.dataclass
class Line:
    """One grantable line. sn, server and server_port are given in plain text and
    enciphered on the way out; `raw` replaces any JSON value as sent (for
    example {"sn": "not-enciphered"} to offer an unusable line). A text may
    hold bytes that are not UTF-8 as surrogate escapes: city="Z\\udcfcrich"."""

    ip: str
    sn: str
    server: str = "node"
    country: str = "US"
    city: str = ""
    state: str = ""
    postal: str = ""
    isp: str = ""
    continent: str = "North America"
    server_port: str = "80"
    ip_time_type: str = ""
    region: str = ""
    raw: dict[str, Any] = dataclasses.field(default_factory=dict)

    def to_json(self, settings: BuildSettings) -> dict[str, Any]:
        out = {
            "ip": self.ip, "country": self.country, "city": self.city, "isp": self.isp,
            "sn": settings.encode13(self.sn), "server": settings.encode13(self.server),
            "postal": self.postal, "continent": self.continent, "state": self.state,
            "ip_time_type": self.ip_time_type, "server_port": settings.encode13(self.server_port),
            "region": self.region,
        }
        out.update(self.raw)
        return out


@dataclasses.dataclass
class StaticLine:
    """One static line: it carries its own node (server, server_port in plain text)."""

    ip: str
    sn: str
    server: str
    server_port: str
    country: str = "US"
    city: str = ""
    state: str = ""
    postal: str = ""
    isp: str = ""
    expire_time: int = 0
    port: int = 0
    raw: dict[str, Any] = dataclasses.field(default_factory=dict)

    def to_json(self, settings: BuildSettings) -> dict[str, Any]:
        out = {
            "ip": self.ip, "country": self.country, "city": self.city, "isp": self.isp,
            "state": self.state, "postal": self.postal, "expire_time": self.expire_time,
            "port": self.port, "server": settings.encode13(self.server),
            "server_port": settings.encode13(self.server_port), "sn": settings.encode13(self.sn),
        }
        out.update(self.raw)
        return out


@dataclasses.dataclass
class Account:
    email: str
    pwd: str
    user_name: str
    as_domain: str = "127.0.0.11"
    eu_domain: str = "127.0.0.12"
    na_domain: str = "127.0.0.13"
    ip_num: int = 100       # two-hour lines left (ip_time 1)
    ip_day_num: int = 100   # one-day lines left (ip_time 2)
    ip_six_num: int = 0
    lines: list[Line] = dataclasses.field(default_factory=list)
    static_lines: list[StaticLine] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Override:
    """How to answer one path instead of (or around) the normal handler.

    body None keeps the normal answer (status and delay still apply); drop closes
    the connection without any answer; truncate announces more body bytes than
    are sent and then closes; times limits how many requests it serves."""

    status: int = 200
    body: bytes | None = None
    delay: float = 0.0
    drop: bool = False
    truncate: bool = False
    content_type: str = "application/json"
    times: int | None = None


@dataclasses.dataclass
class ServiceRequest:
    method: str
    path: str
    host: str
    headers: dict[str, str]
    body: bytes
    fields: dict[str, str]
    # Enciphered fields this fake could open: {"s": ..., "user": ..., "pwd": ...}.
    decoded: dict[str, bytes] = dataclasses.field(default_factory=dict)
    at: float = dataclasses.field(default_factory=time.time)


def _json_bytes(value: Any) -> bytes:
    # A lone surrogate U+DC80..U+DCFF in a text goes out as the raw byte it
    # stands for, so "Z\udcfcrich" sends Latin-1 bytes that are not UTF-8.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "surrogateescape")


def _matches(value: str, wanted: str) -> bool:
    return not wanted or wanted.lower() == "all" or value.lower() == wanted.lower()


def _parse_form(body: bytes) -> dict[str, str]:
    fields: dict[str, str] = {}
    for name, value in urllib.parse.parse_qsl(body.decode("utf-8", "surrogateescape"),
                                              keep_blank_values=True, encoding="utf-8",
                                              errors="surrogateescape"):
        fields.setdefault(name, value)
    return fields


def _to_int(text: str) -> int:
    try:
        return int(text, 10)
    except ValueError:
        return 0


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IO_TIMEOUT
    server: "_TLSServer"

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def _send(self, status: int, body: bytes, content_type: str = "application/json",
              declared_length: int | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if declared_length is None else declared_length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self) -> None:
        service = self.server.service
        length = _to_int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        fields = _parse_form(body)
        record = ServiceRequest(
            method="POST", path=path, host=self.headers.get("Host", ""),
            headers={k.lower(): v for k, v in self.headers.items()}, body=body, fields=fields)
        status, answer = service._answer(record)
        override = service._take_override(path)
        service.requests.add(record)
        if override is not None:
            if override.delay:
                time.sleep(override.delay)
            if override.drop:
                self.close_connection = True
                return
            if override.body is not None:
                answer = override.body
            status = override.status
            if override.truncate:
                self._send(status, answer, override.content_type, declared_length=len(answer) + 100)
                self.close_connection = True
                return
            self._send(status, answer, override.content_type)
            return
        self._send(status, answer)

    def _not_allowed(self) -> None:
        self._send(405, _json_bytes({"code": 405, "msg": "method not allowed"}))

    do_GET = do_PUT = do_DELETE = do_HEAD = _not_allowed


class _TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False
    # Bursts of a thousand connections wait in the kernel's queue, not in SYN retries.
    request_queue_size = 4096

    def __init__(self, address, service: "FakeService", context: ssl.SSLContext):
        self.service = service
        self.ssl_context = context
        self._open: set = set()
        self._open_lock = threading.Lock()
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that a
        # slow or failing client never holds up the accept loop.
        request.settimeout(IO_TIMEOUT)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.service.tls_failures.add(repr(exc))
            return
        with self._open_lock:
            self._open.add(tls)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError:
            pass
        finally:
            with self._open_lock:
                self._open.discard(tls)
            try:
                tls.close()
            except OSError:
                pass

    def shut_all(self) -> None:
        """Shuts every open connection down; each one's thread then closes it."""
        with self._open_lock:
            socks = list(self._open)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close_all(self) -> None:
        with self._open_lock:
            socks, self._open = list(self._open), set()
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


class FakeService:
    """The service's API. Programme it through accounts, override() and line_picker;
    read what it received from requests."""

    def __init__(self, settings: BuildSettings, context: ssl.SSLContext, host: str = "127.0.0.1", port: int = 0):
        self.settings = settings
        self._context = context
        self._bind = (host, port)
        self._lock = threading.Lock()
        self.accounts: dict[str, Account] = {}
        self._overrides: dict[str, Override] = {}
        # Chooses the lines answered to a line-list request; see default_line_picker.
        self.line_picker: Callable[[Account, dict[str, str]], list[Line]] = default_line_picker
        self.requests: Records[ServiceRequest] = Records()
        self.tls_failures: Records[str] = Records()
        self._server: _TLSServer | None = None

    # -- life cycle -------------------------------------------------------
    def start(self) -> "FakeService":
        self._server = _TLSServer(self._bind, self, self._context)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="FakeService", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._server.close_all()
        self._thread.join(5)
        self._server = None

    @property
    def address(self) -> tuple[str, int]:
        return self._server.server_address[:2]

    def close_connections(self) -> None:
        """Ends every connection it holds open, as a server does with idle ones."""
        self._server.shut_all()

    # -- programming ------------------------------------------------------
    def reset(self) -> None:
        with self._lock:
            self.accounts.clear()
            self._overrides.clear()
            self.line_picker = default_line_picker
        self.requests.clear()
        self.tls_failures.clear()

    def add_account(self, account: Account) -> Account:
        with self._lock:
            self.accounts[account.email] = account
        return account

    def override(self, path: str, *, status: int = 200, body: bytes | str | dict | list | None = None,
                 delay: float = 0.0, drop: bool = False, truncate: bool = False,
                 content_type: str = "application/json", times: int | None = None) -> None:
        if path not in PATHS:
            raise ValueError(f"unknown service path {path}")
        if isinstance(body, (dict, list)):
            body = _json_bytes(body)
        elif isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._overrides[path] = Override(status, body, delay, drop, truncate, content_type, times)

    def clear_override(self, path: str) -> None:
        with self._lock:
            self._overrides.pop(path, None)

    def requests_to(self, path: str) -> list[ServiceRequest]:
        return [r for r in self.requests.all() if r.path == path]

    # -- answering --------------------------------------------------------
    def _take_override(self, path: str) -> Override | None:
        with self._lock:
            override = self._overrides.get(path)
            if override is None:
                return None
            if override.times is not None:
                override.times -= 1
                if override.times <= 0:
                    del self._overrides[path]
            return override

    def _account_by_user(self, user_name: str) -> Account | None:
        with self._lock:
            return next((a for a in self.accounts.values() if a.user_name == user_name), None)

    def _answer(self, req: ServiceRequest) -> tuple[int, bytes]:
        handler = {
            SIGN_IN: self._sign_in, BALANCE: self._balance,
            LINE_LIST: self._line_list, STATIC_LIST: self._static_list,
        }.get(req.path)
        if handler is None:
            return 404, _json_bytes({"code": 404, "msg": "not found"})
        return 200, _json_bytes(handler(req))

    def _sign_in(self, req: ServiceRequest) -> dict:
        with self._lock:
            account = self.accounts.get(req.fields.get("email", ""))
        if account is None or account.pwd != req.fields.get("pwd"):
            return {"code": 1001, "msg": "Incorrect account or password", "ret_data": {}}
        return {"code": 0, "msg": "success", "ret_data": {
            "user_name": account.user_name, "as_proxy_domain": account.as_domain,
            "eu_proxy_domain": account.eu_domain, "na_proxy_domain": account.na_domain}}

    def _balance(self, req: ServiceRequest) -> dict:
        user = self.settings.decode16(req.fields.get("s", ""))
        req.decoded["s"] = user
        account = self._account_by_user(user.decode("utf-8", "surrogateescape"))
        if account is None:
            return {"code": 1002, "msg": "user not found", "ret_data": {}}
        return {"code": 0, "msg": "success", "ret_data": {
            "ip_num": account.ip_num, "ip_six_num": account.ip_six_num, "ip_day_num": account.ip_day_num}}

    def _line_list(self, req: ServiceRequest) -> dict:
        user = self.settings.decode13(req.fields.get("user", ""))
        pwd = self.settings.decode13(req.fields.get("pwd", ""))
        req.decoded.update(user=user, pwd=pwd)
        account = self._account_by_user(user.decode("utf-8", "surrogateescape"))
        if account is None or account.pwd.encode() != pwd:
            return {"code": 1003, "msg": "user or password error", "data": []}
        lines = self.line_picker(account, req.fields)
        return {"code": 0, "msg": "success", "data": [line.to_json(self.settings) for line in lines]}

    def _static_list(self, req: ServiceRequest) -> dict:
        account = self._account_by_user(req.fields.get("user_name", ""))
        if account is None:
            return {"ret": 1, "code": 1004, "msg": "user not found", "data": []}
        country, ip = req.fields.get("country", ""), req.fields.get("ip", "")
        lines = [s for s in account.static_lines if _matches(s.country, country) and (not ip or s.ip == ip)]
        return {"ret": 0, "code": 0, "msg": "success", "data": [s.to_json(self.settings) for s in lines]}


def default_line_picker(account: Account, fields: dict[str, str]) -> list[Line]:
    """The account's lines that pass every non-empty filter (letter case ignored),
    at most `num` of them, in the account's order."""
    picked = [
        line for line in account.lines
        if _matches(line.country, fields.get("country", ""))
        and _matches(line.state, fields.get("state", ""))
        and _matches(line.city, fields.get("city", ""))
        and _matches(line.postal, fields.get("postal", ""))
        and _matches(line.isp, fields.get("isp", ""))
    ]
    return picked[:max(_to_int(fields.get("num", "0")), 0)]
