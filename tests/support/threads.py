"""Helpers of the tests that run the library from many threads at once.

    with switching_every(1e-6):               # the interpreter switches threads that often
        failures = run_together([work] * 8)   # each on its own thread, started together
"""
import contextlib
import sys
import threading


@contextlib.contextmanager
def switching_every(seconds):
    """The interpreter switches threads every `seconds` meanwhile, so that their steps interleave
    finely; the interval before is put back on the way out."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(seconds)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


def run_together(works, timeout=120):
    """Runs each callable of `works` on a thread of its own, all started together; the exceptions
    they raised (every one, so the test judges them on its own thread)."""
    start = threading.Barrier(len(works))
    failures = []

    def run(work):
        start.wait()
        try:
            work()
        except BaseException as exc:  # the test reports every failure of every thread
            failures.append(exc)

    threads = [threading.Thread(target=run, args=(work,)) for work in works]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads)
    return failures
