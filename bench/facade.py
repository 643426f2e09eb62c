"""Facade-level benchmark: the socket facade `Wrapper` against the plain-Python peer facade
(bench/peer_client.py: `PeerWrapper` on the peer session client), both driven from the main thread
through their blocking `login` and `logout`, against the loopback trading server with its session
service running in a process of its own (bench/session.py's server).

Figure: the login + logout cycle (`w.login(person, pw)` then `w.logout()`; the logout reply
closes the connection, and the next cycle starts once it is closed), p50 and p99, and the
process's CPU time per cycle (both threads), min and median over the rounds, with the machine
load. Within a round the two facades take turns cycle by cycle (C++, peer, C++, peer, ...), so a
change in the machine's load reaches both alike.

    /usr/bin/python3 bench/facade.py [--cycles 1000] [--rounds 7]
"""
import argparse
import gc
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [ROOT, HERE]

from session import PERSON, report, start_server  # noqa: E402


def closed(facade):
    client = facade._client
    return client is None or client.conn._socket is None


def cycles(facades, count):
    """`count` login + logout cycles of each facade, taking turns; for each, the latencies and
    the process's CPU seconds."""
    results = {name: ([], 0.0) for name in facades}
    clock = time.perf_counter
    gc.collect()
    for _ in range(count):
        for name, facade in facades.items():
            while not closed(facade):  # the logout reply closes the connection on the loop thread
                time.sleep(0.0002)
            c0 = time.process_time()
            t0 = clock()
            facade.login(PERSON, "pw")
            facade.logout()
            t1 = clock()
            latencies, cpu = results[name]
            latencies.append(t1 - t0)
            results[name] = (latencies, cpu + time.process_time() - c0)
            # What the cycle left for its loop (an ended keep-alive's last steps) runs here, between
            # the measurements, not beside the other facade's cycle.
            time.sleep(0.0003)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    proc, port = start_server()
    hook = threading._shutdown
    try:
        from dorvane.backend.socket import wrapper
        from peer_client import PeerWrapper

        w = wrapper.Wrapper(True)
        w._host, w._port = "127.0.0.1", str(port)
        facades = {"C++": w, "peer": PeerWrapper("127.0.0.1", port)}
        print("load before: %.2f %.2f %.2f" % os.getloadavg())
        cycles(facades, 30)  # warm-up
        results = {name: [] for name in facades}
        for _ in range(args.rounds):
            for name, outcome in cycles(facades, args.cycles).items():
                results[name].append(outcome)
        report("login + logout cycle through the blocking calls, %d cycles a round, %d rounds" % (
            args.cycles, args.rounds), results, args.cycles)
        print("load after: %.2f %.2f %.2f" % os.getloadavg())
        w._stop()
        facades["peer"]._stop()
    finally:
        threading._shutdown = hook
        proc.terminate()
        proc.wait(5)


if __name__ == "__main__":
    main()
