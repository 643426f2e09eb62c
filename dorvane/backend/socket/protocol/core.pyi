from typing import Any

from dorvane.backend.socket.protocol.fenrik import Fenrik

__all__ = ["STATUS_CODE", "HEADER", "HEADER_SIZE", "gen_header"]

STATUS_CODE: type[Fenrik]
# The message header structure (kivo.ST_TRADE): build, parse and sizeof.
HEADER: Any
HEADER_SIZE: int

def gen_header(
    net_length: int = 0,
    bEncrypt: int = 0,
    bCompress: int = 0,
    bContinue: int = 0,
    bHts: int = 1,
    nDecompressLength: int = 0,
    nKIVO: int = 0,
    nHandle: int = 666,
    ip4: str = "",
    person_id: str = "",
    nDecodeLength: int = 0,
    nOutHandle: int = 105,
) -> dict[str, Any]: ...
