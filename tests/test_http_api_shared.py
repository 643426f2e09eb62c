"""One HttpApi shared by threads against the local broker: placing, changing, cancelling and
refreshing at the same time raise nothing of their own, and afterwards the broker's own order list
and the facade's trade book agree. And a trade rebuilt from the broker's order query (a placing
whose reply never came) can be changed and cancelled through the facade."""
import datetime
import threading

import pytest

from dorvane.backend.http import order as order_module
from dorvane.backend.http.futureoption.constant import FutOptProps as P
from dorvane.backend.http.futureoption.order import query_futopt_order, resp2trade
from dorvane.backend.http.utils import hash_orderid
from dorvane.order import Order, Status
from servers.broker_backend import LocalBroker
from servers.catalogue import Catalogue
from support.http_api_fixtures import make_api
from support.threads import run_together, switching_every


@pytest.fixture
def broker(http_backend):
    return LocalBroker(http_backend, catalogue=Catalogue(today=datetime.date(2026, 12, 10)))


@pytest.fixture
def api(http_backend, broker):
    api = make_api(http_backend)
    api.login("A123456789", "pw")
    return api


def resting_order(api, quantity=2, account="futures"):
    """A buy below the reference price: it rests at the broker until it is changed or cancelled."""
    if account == "futures":
        account = next(a for a in api.list_accounts() if a.account_type == "F")
    return Order(action=P.action.Buy, price_type=P.price_type.LMT, order_type=P.order_type.ROD,
                 octype=P.octype.Auto, price=22000, quantity=quantity, account=account)


@pytest.fixture
def switching_often():
    """Threads switch every few microseconds, so that their steps interleave finely."""
    with switching_every(1e-5):
        yield


def test_threads_sharing_one_facade_lose_no_order(api, broker, switching_often):
    contract = api.Contracts.Futures.TXF["TXFL6"]
    rounds = 12
    cycled = []
    done = threading.Event()

    def place():
        for _ in range(rounds):
            api.place_order(contract, resting_order(api))

    def place_change_cancel():
        for _ in range(rounds):
            trade = api.place_order(contract, resting_order(api, quantity=3))
            assert api.update_order(trade, 21990, None) is trade
            assert api.update_order(trade, None, 1) is trade
            api.cancel_order(trade)
            cycled.append(trade)

    def refresh():
        while not done.is_set():
            assert api.update_status() is None

    workers = [place] * 3 + [place_change_cancel] * 3
    refreshers = [refresh] * 2

    def placing_and_cycling():
        try:
            assert run_together(workers) == []
        finally:
            done.set()

    failures = run_together([placing_and_cycling] + refreshers)
    assert failures == []

    api.update_status()
    book = dict(api._trades)
    assert len(broker.orders) == 6 * rounds
    # Every order the broker holds is in the book, in the state the broker gives it.
    for placed in broker.orders:
        trade = book[hash_orderid(placed.code, placed.seqno)]
        assert trade.order.ordno == placed.ordno and trade.remain_quantity == placed.remain
    assert len(book) == len(broker.orders)
    # The cycled orders are closed at the broker and in the book; the others rest, as placed.
    cycled_ids = {trade.status.order_id for trade in cycled}
    assert len(cycled_ids) == 3 * rounds
    for placed in broker.orders:
        trade = book[hash_orderid(placed.code, placed.seqno)]
        if trade.status.order_id in cycled_ids:
            assert (placed.remain, placed.cancel_quantity, placed.price) == (0, 3, 21990)
            assert trade.status.status == Status.Cancelled
        else:
            assert (placed.remain, trade.status.status) == (2, Status.Submitted)


@pytest.mark.parametrize("names_account", [True, False])
def test_a_trade_rebuilt_from_the_order_query_is_changed_and_cancelled(api, broker, names_account):
    contract = api.Contracts.Futures.TXF["TXFL6"]
    # A placing through the order functions alone stands for one whose reply never arrived: the
    # broker holds the order, the facade's book does not.
    order_module.place_order(contract, resting_order(api, quantity=3), api.client)
    rows = query_futopt_order(api.client)
    (order_id, row), = rows.items()
    if not names_account:
        # A row without the account: the facade gives the order its futures account.
        row = {k: v for k, v in row.items() if k not in ("broker_id", "account")}
    trade = resp2trade(row, None)
    assert (trade.status.order_id, trade.status.status) == (order_id, Status.Submitted)
    assert (trade.order.account is not None) == names_account

    (placed,) = broker.orders
    assert api.update_order(trade, None, 1).status.status == Status.PendingSubmit
    assert trade.order.account == next(a for a in api.list_accounts() if a.account_type == "F")
    assert (placed.remain, placed.cancel_quantity) == (1, 2)
    assert api.cancel_order(trade).status.status == Status.PendingSubmit
    assert (placed.remain, placed.cancel_quantity) == (0, 3)
    assert api._trades == {}
