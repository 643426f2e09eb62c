from typing import Any

from dorvane.account import Account
from dorvane.backend.http.client import Client

def assimilate_type(details: Any, /) -> Any: ...
def rm_dict_key(d: dict[Any, Any], *args: Any) -> dict[Any, Any]: ...

class _Report:
    def update(self) -> None: ...
    def data(self) -> Any: ...

class AccountMargin(_Report):
    def __init__(self, currency: str, margin_type: str, account: Account, client: Client) -> None: ...

class AccountOpenPosition(_Report):
    def __init__(self, product_type: str, query_type: str, account: Account, client: Client) -> None: ...

class AccountSettleProfitLoss(_Report):
    def __init__(
        self,
        product_type: str,
        summary: Any,
        start_date: str,
        end_date: str,
        currency: str,
        account: Account,
        client: Client,
    ) -> None: ...

class AccountFunds(_Report):
    def __init__(self, tax: Any, account: Account, client: Client) -> None: ...

class AccountRealProfitLoss(_Report):
    def __init__(
        self,
        stock_type: str,
        start_date: str,
        end_date: str,
        currency: str,
        action: str,
        account: Account,
        client: Client,
    ) -> None: ...

class AccountUnRealProfitLoss(_Report):
    def __init__(self, stock_type: str, currency: str, action: str, account: Account, client: Client) -> None: ...
