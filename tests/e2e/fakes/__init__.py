"""Local stand-ins for everything vireoproxy talks to.

Each fake is a plain class with start()/stop() that binds loopback addresses
only, so the same pieces serve the end-to-end tests and the sandbox demo.
"""

from .cipher import BuildSettings, md5_hex, md_decode, md_encode, md_xor
from .origin import KeepAliveOrigin, OriginServer, Scripted, ScriptedOrigin
from .process import VireoProcess
from .router import ConnectRouter
from .service import Account, FakeService, Line, StaticLine
from .socks_node import SocksNode
from .tls import TestCA

__all__ = [
    "Account",
    "BuildSettings",
    "ConnectRouter",
    "FakeService",
    "KeepAliveOrigin",
    "Line",
    "OriginServer",
    "Scripted",
    "ScriptedOrigin",
    "SocksNode",
    "StaticLine",
    "TestCA",
    "VireoProcess",
    "md5_hex",
    "md_decode",
    "md_encode",
    "md_xor",
]
