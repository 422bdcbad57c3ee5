"""A throw-away certificate authority made with the openssl command-line tool."""

from __future__ import annotations

import os
import shutil
import ssl
import subprocess
import tempfile
from pathlib import Path

_TIMEOUT = 60


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=_TIMEOUT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCA:
    """A CA and one server certificate covering the given DNS names and 127.0.0.1.

    After start(): ca_file is the CA certificate (PEM), ca_dir a folder holding it
    under its subject hash (for SSL_CERT_DIR), cert_file/key_file the server's pair.
    """

    __test__ = False  # not a pytest test class

    def __init__(self, dns_names: list[str], directory: str | os.PathLike | None = None):
        self.dns_names = list(dict.fromkeys(dns_names))
        self._own_dir = directory is None
        self.dir = Path(directory) if directory else None

    def start(self) -> "TestCA":
        if self.dir is None:
            self.dir = Path(tempfile.mkdtemp(prefix="vireo-ca-"))
        d = self.dir
        d.mkdir(parents=True, exist_ok=True)
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
                 "-subj", "/CN=vireo test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr",
                 "-subj", f"/CN={self.dns_names[0] if self.dns_names else 'localhost'}", cwd=d)
        alt = ",".join([f"DNS:{n}" for n in self.dns_names] + ["IP:127.0.0.1"])
        (d / "server.ext").write_text(
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            f"subjectAltName={alt}\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "3",
                 "-extfile", "server.ext", cwd=d)
        subject_hash = subprocess.run(
            ["openssl", "x509", "-hash", "-noout", "-in", "ca.pem"], cwd=d, check=True,
            timeout=_TIMEOUT, capture_output=True, text=True).stdout.strip()
        (d / "certs").mkdir(exist_ok=True)
        shutil.copyfile(d / "ca.pem", d / "certs" / f"{subject_hash}.0")
        return self

    def stop(self) -> None:
        if self._own_dir and self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def ca_file(self) -> Path:
        return self.dir / "ca.pem"

    @property
    def ca_dir(self) -> Path:
        return self.dir / "certs"

    @property
    def cert_file(self) -> Path:
        return self.dir / "server.pem"

    @property
    def key_file(self) -> Path:
        return self.dir / "server.key"

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.ca_file))
