"""The service's side of the credential cipher, and the build's settings.

An encoded text is Base64( (Base64(P) ^ md5hex(T + R + key)) + (T ^ R) + (R ^ key) ),
where ^ is a repeating-key XOR over bytes. The decoder recovers T and R from the
message itself, so only the shared key is needed to open it.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import hashlib
import os
from pathlib import Path


def md5_hex(data: bytes | str, upper: bool = False) -> str:
    if isinstance(data, str):
        data = data.encode()
    digest = hashlib.md5(data).hexdigest()
    return digest.upper() if upper else digest


def md_xor(data: bytes, key: bytes) -> bytes:
    if not key:
        raise ValueError("empty key")
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def _b(value: bytes | str) -> bytes:
    return value.encode() if isinstance(value, str) else value


def _strict_b64decode(text: bytes) -> bytes | None:
    # Line breaks are skipped; anything else outside the alphabet, a bad length or
    # misplaced padding is a failure.
    text = text.replace(b"\r", b"").replace(b"\n", b"")
    if len(text) % 4:
        return None
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def md_encode(plain: bytes | str, key: bytes | str, time_text: bytes | str, nonce: bytes | str) -> str:
    plain, key, t, r = _b(plain), _b(key), _b(time_text), _b(nonce)
    inner = base64.b64encode(plain)
    derived = md5_hex(t + r + key).encode()
    blob = md_xor(inner, derived) + md_xor(t, r) + md_xor(r, key)
    return base64.b64encode(blob).decode()


def md_decode(text: bytes | str, key: bytes | str) -> bytes:
    """Returns the plain bytes, or b"" when the text is no valid encoding under key."""
    key = _b(key)
    outer = _strict_b64decode(_b(text).replace(b" ", b"+"))
    if outer is None or len(outer) < 26:
        return b""
    x1, x2, x3 = outer[:-26], outer[-26:-13], outer[-13:]
    r = md_xor(x3, key)
    t = md_xor(x2, r)
    derived = md5_hex(t + r + key).encode()
    plain = _strict_b64decode(md_xor(x1, derived))
    return plain if plain is not None else b""


def _read_cmake_cache(path: Path) -> dict[str, str]:
    values: dict[str, str] = {}
    for line in path.read_text(encoding="utf-8", errors="surrogateescape").splitlines():
        if not line or line.startswith(("#", "//")) or "=" not in line:
            continue
        head, value = line.split("=", 1)
        name = head.split(":", 1)[0]
        # CMake quotes a cached value that has leading or trailing blanks.
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        values[name] = value
    return values


def _split_host(host: str) -> tuple[str, int]:
    name, sep, port = host.partition(":")
    return name, int(port) if sep else 443


@dataclasses.dataclass(frozen=True)
class BuildSettings:
    """The build-time settings a build of vireoproxy was made with."""

    account_host: str
    resource_host: str
    key13: bytes
    key16: bytes
    time_text: bytes
    nonce: bytes
    first_use_url: str
    version: str

    @classmethod
    def from_build_dir(cls, build_dir: str | os.PathLike) -> "BuildSettings":
        cache = _read_cmake_cache(Path(build_dir) / "CMakeCache.txt")
        try:
            return cls(
                account_host=cache["VIREO_ACCOUNT_API_HOST"],
                resource_host=cache["VIREO_RESOURCE_API_HOST"],
                key13=cache["VIREO_CIPHER_KEY13"].encode(),
                key16=cache["VIREO_CIPHER_KEY16"].encode(),
                time_text=cache["VIREO_CIPHER_TIME"].encode(),
                nonce=cache["VIREO_CIPHER_NONCE"].encode(),
                first_use_url=cache["VIREO_FIRST_USE_URL"],
                version=cache["CMAKE_PROJECT_VERSION"],
            )
        except KeyError as missing:
            raise RuntimeError(f"{build_dir}/CMakeCache.txt lacks {missing}") from None

    @property
    def api_endpoints(self) -> list[tuple[str, int]]:
        """(host name, port) of both API hosts, as the binary will ask a proxy for them."""
        return [_split_host(self.account_host), _split_host(self.resource_host)]

    @property
    def api_host_names(self) -> list[str]:
        return [name for name, _ in self.api_endpoints]

    def encode13(self, plain: bytes | str) -> str:
        return md_encode(plain, self.key13, self.time_text, self.nonce)

    def encode16(self, plain: bytes | str) -> str:
        return md_encode(plain, self.key16, self.time_text, self.nonce)

    def decode13(self, text: bytes | str) -> bytes:
        return md_decode(text, self.key13)

    def decode16(self, text: bytes | str) -> bytes:
        return md_decode(text, self.key16)
