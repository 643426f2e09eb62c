class ServerError(Exception):
    code: int
    message: str | None
    def __init__(self, code: int, message: str | None) -> None: ...
