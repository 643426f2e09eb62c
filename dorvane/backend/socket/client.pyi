import asyncio
import logging
from typing import Any, Callable, Mapping

from pyee import EventEmitter

from dorvane.backend.socket.connect import Connection

# The library's logger.
log: logging.Logger

def api(*deco_args: str, **deco_kwargs: Any) -> Callable[[Callable[..., Any]], Callable[..., Any]]: ...
def filter_key(data: dict[str, Any], *preserve_keys: str) -> None: ...

class Client:
    isLogined: bool
    event: EventEmitter
    conn: Connection
    reconnection: bool
    activated_vexa: dict[str, Any]
    def __init__(
        self,
        person_id: str,
        host: str,
        port: int | str,
        loop: asyncio.AbstractEventLoop | None = None,
        simulation: bool = True,
        reconnection: bool = False,
    ) -> None: ...
    def connect(self, loop: asyncio.AbstractEventLoop | None = None) -> asyncio.Future[Any]: ...
    def close(self) -> None: ...
    def reset(self) -> None: ...
    async def login(
        self,
        person_id: str,
        passwd: str,
        cb: Callable[[asyncio.Future[Any]], object] | None = None,
        loop: asyncio.AbstractEventLoop | None = None,
    ) -> asyncio.Future[Mapping[str, Any]]: ...
    def login_cb(self, fut: asyncio.Future[Any]) -> None: ...
    async def logout(
        self,
        cb: Callable[[asyncio.Future[Any]], object] | None = None,
        loop: asyncio.AbstractEventLoop | None = None,
    ) -> asyncio.Future[Any]: ...
    def logout_cb(self, fut: asyncio.Future[Any]) -> None: ...
