from typing import Any

# A request: the header fields for the connection and the body bytes.
_Request = tuple[dict[str, Any], bytes]

def order_in(vexa: bytes = b"", **kwargs: Any) -> _Request: ...
def order_out(payload: bytes) -> Any: ...
def placeorder(**kwargs: Any) -> _Request: ...
def updateorder(**kwargs: Any) -> _Request: ...
def cancelorder(**kwargs: Any) -> _Request: ...
def placetse(
    vexa: bytes,
    person_id: str,
    account: str,
    stock_id: str,
    order_type: str,
    order_cond: str,
    price: float,
    quantity: int,
    ord_bs: str,
    price_type: str,
    first_sell: str = "No",
    **kwargs: Any,
) -> _Request: ...
def placeotc(
    vexa: bytes,
    person_id: str,
    account: str,
    stock_id: str,
    order_type: str,
    order_cond: str,
    price: float,
    quantity: int,
    ord_bs: str,
    price_type: str,
    first_sell: str = "No",
    **kwargs: Any,
) -> _Request: ...
def updatetse(
    vexa: bytes,
    person_id: str,
    account: str,
    stock_id: str,
    ordno: str,
    seqno: str,
    price: float | None,
    quantity: int | None,
    **kwargs: Any,
) -> _Request: ...
def updateotc(
    vexa: bytes,
    person_id: str,
    account: str,
    stock_id: str,
    ordno: str,
    seqno: str,
    price: float | None,
    quantity: int | None,
    **kwargs: Any,
) -> _Request: ...
def canceltse(vexa: bytes, person_id: str, account: str, stock_id: str, ordno: str, seqno: str, **kwargs: Any) -> _Request: ...
def cancelotc(vexa: bytes, person_id: str, account: str, stock_id: str, ordno: str, seqno: str, **kwargs: Any) -> _Request: ...
