"""The blocking wait of Wrapper.login and Wrapper.logout, through asyncio.run_coroutine_threadsafe
as the module reads it at each call (the interpreter's own, or a program's in its place): the value
dropped, the coroutine's exception (as the concurrent future converts it), the cancellation, the
time-out with its text, the refusals of a bad time-out and of a non-coroutine."""
import asyncio
import concurrent.futures
import gc
import threading

import pytest

from support.facade_fixtures import facade, server, stop_facades, wait_until  # noqa: F401

PERSON, PASSWORD = "A123456789", "pw"


@pytest.fixture(params=["own", "replaced"])
def path(request, monkeypatch):
    """"own" leaves asyncio.run_coroutine_threadsafe as it is; "replaced" puts a function of the
    program's in its place, which hands on to the interpreter's and counts its calls."""
    calls = []
    if request.param == "replaced":
        own = asyncio.run_coroutine_threadsafe

        def submit(coro, loop):
            calls.append(coro)
            return own(coro, loop)

        monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", submit)
    return request.param, calls


async def returns(*args, **kwargs):
    return 42


FAILURE = ValueError("the login failed")


async def fails(*args, **kwargs):
    raise FAILURE


async def times_out_itself(*args, **kwargs):
    raise TimeoutError("the connect timed out")


async def raises_concurrent_cancel(*args, **kwargs):
    raise concurrent.futures.CancelledError("given up")


async def is_cancelled(*args, **kwargs):
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


# Set when `slow` starts on the loop: a caller that gave up at once returns before that, and the
# test waits for it so that the facade's loop is not stopped with the coroutine still unstarted.
SLOW_STARTED = threading.Event()


async def slow(*args, **kwargs):
    SLOW_STARTED.set()
    await asyncio.sleep(1)


def not_a_coroutine(*args, **kwargs):
    return 5


# (the replacement of loginAsync, the time-out, what the caller gets: the exception's type and
# text, or None for a normal end)
CASES = {
    "result": (returns, 5, None),
    "exception": (fails, 5, (ValueError, "the login failed")),
    "coroutine-timeout": (times_out_itself, 5, (TimeoutError, "the connect timed out")),
    "concurrent-cancel": (raises_concurrent_cancel, 5, (asyncio.CancelledError, "given up")),
    "cancelled": (is_cancelled, 5, (concurrent.futures.CancelledError, "")),
    "timed-out": (slow, 0.05, (TimeoutError, "login did not finish within 0.05 s")),
    "zero-timeout": (slow, 0, (TimeoutError, "login did not finish within 0 s")),
    "negative-timeout": (slow, -1, (TimeoutError, "login did not finish within -1 s")),
    "text-timeout": (slow, "5", (TypeError, "'>' not supported between instances of 'str' and 'int'")),
    "no-coroutine": (not_a_coroutine, 5, (TypeError, "A coroutine object is required")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_login_ends_as_the_interpreters_wait_ends(facade, path, case):
    kind, calls = path
    replacement, timeout, expected = CASES[case]
    w = facade()
    w.loginAsync = replacement
    SLOW_STARTED.clear()
    try:
        w.login(PERSON, PASSWORD, timeout=timeout)
        exc = None
    except BaseException as raised:  # noqa: B036 - the outcome is what the test compares
        exc = raised
    if expected is None:
        assert exc is None
    else:
        assert (type(exc), str(exc)) == expected
    if case == "exception":
        assert exc is FAILURE
    # A submission the program put in asyncio's place is the one called.
    assert len(calls) == (1 if kind == "replaced" else 0)
    if replacement is slow:
        assert SLOW_STARTED.wait(5)


def test_login_and_logout_against_the_server(facade, server, path):
    w = facade()
    assert w.login(PERSON, PASSWORD, timeout=5) is None
    assert w.logout(timeout=5) is None
    assert len(server.session.logins) == 1
    assert wait_until(lambda: w._client.conn._socket is None)


def test_an_outcome_nobody_waits_for_is_still_taken(facade, path):
    """A call that fails after its caller timed out leaves no "exception was never retrieved"
    report: the outcome is taken on the loop, as the concurrent future's copy takes it."""
    w = facade()
    reports = []
    w._loop.call_soon_threadsafe(w._loop.set_exception_handler, lambda loop, context: reports.append(context))
    release = asyncio.Event()

    async def fails_late(*args, **kwargs):
        await release.wait()
        raise FAILURE

    w.loginAsync = fails_late
    with pytest.raises(TimeoutError):
        w.login(PERSON, PASSWORD, timeout=0.05)
    w._loop.call_soon_threadsafe(release.set)
    assert wait_until(lambda: not [t for t in asyncio.all_tasks(w._loop) if t.get_coro().__name__ == "fails_late"])
    gc.collect()
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0), w._loop).result(5)  # the loop has run its reports
    assert [c.get("message") for c in reports] == []
