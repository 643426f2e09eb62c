import asyncio
import logging
from collections import deque
from typing import Any, Callable

from pyee import EventEmitter

# The library's logger.
log: logging.Logger

class Socket(asyncio.Protocol):
    connection: Connection
    transport: asyncio.BaseTransport | None
    event: EventEmitter
    def __init__(self, connection: Connection) -> None: ...
    def connection_made(self, transport: asyncio.BaseTransport) -> None: ...
    def connection_lost(self, exc: Exception | None) -> None: ...
    def data_received(self, data: bytes) -> None: ...

class Connection:
    host: str
    port: int | str
    ip4: str
    local_port: int | None
    event: EventEmitter
    nHandle: int
    req_map: dict[int, asyncio.Future[Any]]
    unsolicited: deque[Any]
    def __init__(
        self,
        host: str,
        port: int | str,
        person_id: str,
        loop: asyncio.AbstractEventLoop | None = None,
        ping_duration: float = 10,
    ) -> None: ...
    def reset(self) -> None: ...
    def connect(self, loop: asyncio.AbstractEventLoop | None = None) -> asyncio.Future[Any]: ...
    def is_alive(self) -> bool | None: ...
    def ping_alive(self, person_id: str, loop: asyncio.AbstractEventLoop | None = None) -> None: ...
    async def ping_aliveAsync(self, person_id: str, loop: asyncio.AbstractEventLoop | None = None) -> None: ...
    def disconnect(self, loop: asyncio.AbstractEventLoop | None = None) -> None: ...
    def send(
        self,
        nKIVO: int,
        person_id: str,
        data: Any,
        compress: bool = True,
        cb: Callable[[asyncio.Future[Any]], object] | None = None,
        loop: asyncio.AbstractEventLoop | None = None,
        **kwargs: Any,
    ) -> asyncio.Future[Any]: ...
    def data_received(self, data: tuple[Any, bytes]) -> None: ...
