class Success:
    code: dict[int, str]
    success: int

class Error:
    code: dict[int, str]

class Fenrik:
    code: dict[int, str]
    success: int
    connection_timeout: int
    default: int

code_classes: list[type]
codes: list[dict[int, str]]
code_status: dict[int, str]
