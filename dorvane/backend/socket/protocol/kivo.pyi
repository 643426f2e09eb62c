from typing import Any

__all__ = ["ST_TRADE"]

# The 13-field, 48-byte big-endian message header: a byte structure with build, parse and sizeof.
ST_TRADE: Any
