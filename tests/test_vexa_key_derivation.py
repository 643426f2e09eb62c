"""dorvane.MIRVO.vexa with PKCS#12 files whose keys are derived with many iterations (made with
`openssl pkcs12 -export -iter N`, which sets the count of the MAC and of both encryptions): the
activation derives them without holding the interpreter lock, so the program's other threads go
on meanwhile; a thread that signs during it waits for it and signs whole. Each scenario runs in a
fresh interpreter; signatures are read with the openssl tool."""
import base64
import os
import subprocess

import pytest

from support import make_pki, vexa_run


@pytest.fixture(scope="session")
def iterated(pki, tmp_path_factory):
    """The PKCS#12 file of the test user made with `-iter count` (made once a session per count)."""
    folder = tmp_path_factory.mktemp("iterated")
    made = {}

    def make(count):
        if count not in made:
            path = folder / ("user_iter%d.pfx" % count)
            cas = folder / "cas.pem"
            cas.write_bytes((pki / "issuing.pem").read_bytes() + (pki / "root.pem").read_bytes())
            subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(pki / "user.key"),
                            "-in", str(pki / "user_valid.pem"), "-certfile", str(cas),
                            "-passout", "env:MIRVO_P12_PASS", "-iter", str(count), "-out", str(path)],
                           env=dict(os.environ, MIRVO_P12_PASS=make_pki.PASSWORD), check=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            made[count] = path
        return made[count]

    return make


# A thread ticks every 10 ms and another signs without pause while the main thread activates the
# file; the signing thread started after an earlier activation of another file.
WHILE_ACTIVATING = """
import threading, time
vexa.init_vexa({earlier!r}, {password!r})
ticks, signatures, done = [0], [], threading.Event()
def tick():
    while not done.is_set():
        time.sleep(0.01)
        ticks[0] += 1
def sign():
    while not done.is_set():
        signatures.append(vexa.get_sign("during").decode())
threads = [threading.Thread(target=tick), threading.Thread(target=sign)]
for t in threads:
    t.start()
start = time.monotonic()
code = caught(vexa.init_vexa, {path!r}, {password!r})
seconds = time.monotonic() - start
done.set()
for t in threads:
    t.join()
report(code=code, seconds=seconds, ticks=ticks[0], signatures=signatures, after=vexa.get_sign("after").decode())
"""


@pytest.mark.parametrize("count", [2048, 600000, 5000000])
def test_other_threads_go_on_while_the_key_is_derived(tmp_path, pki, iterated, count):
    out = vexa_run.run(WHILE_ACTIVATING.format(earlier=str(pki / "user_nocas.pfx"), path=str(iterated(count)),
                                               password=make_pki.PASSWORD), tmp_path, timeout=110)
    r = out.report
    assert r["code"] == {"result": "0"}
    vexa_run.check_signature(r["after"].encode(), b"after", pki, tmp_path)
    if count == 5000000:
        # The derivation takes seconds; held under the interpreter lock it left the ticker one or
        # two turns. Loosely: it went on ticking.
        assert r["ticks"] >= 5, r
    # Every signature made meanwhile, by the earlier certificate or by the new one, is whole.
    assert r["signatures"]
    for signature in r["signatures"]:
        code, content = vexa_run.cms_verify(base64.b64decode(signature, validate=True))
        assert code == 0 and content == b"during"


# The main thread forks while another thread derives the key of a file made with many iterations
# (the signer held by that activation); the child activates a file of its own and signs within the
# time `waited` allows, and the parent's activation ends as usual.
FORK_DURING_ACTIVATION = """
import threading, time
outcome = []
slow = threading.Thread(target=lambda: outcome.append(caught(vexa.init_vexa, {slow!r}, {password!r})))
slow.start()
time.sleep(0.3)
busy = slow.is_alive()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    try:
        vexa.init_vexa({quick!r}, {password!r})
        with open("child.sig", "wb") as f:
            f.write(vexa.get_sign("child"))
        os._exit(0)
    except BaseException:
        os._exit(3)
child = waited(pid)
slow.join()
report(busy=busy, child=child, parent=outcome[0], after=vexa.get_sign("after").decode())
"""


def test_a_child_forked_during_a_long_activation_signs(tmp_path, pki, iterated):
    out = vexa_run.run(FORK_DURING_ACTIVATION.format(slow=str(iterated(5000000)), quick=str(pki / "user_modern.pfx"),
                                                     password=make_pki.PASSWORD), tmp_path, timeout=110)
    r = out.report
    assert r["busy"] is True, r
    assert r["child"] == 0, r
    assert r["parent"] == {"result": "0"}
    vexa_run.check_signature((tmp_path / "child.sig").read_bytes(), b"child", pki, tmp_path)
    vexa_run.check_signature(r["after"].encode(), b"after", pki, tmp_path)


def test_the_interpreter_exits_while_a_daemon_thread_derives_a_key(tmp_path, pki, iterated):
    # The main thread leaves while the daemon thread's activation runs without the interpreter
    # lock: the process's clean-up must not tear the signer and OpenSSL down under it.
    out = vexa_run.run("""
        import threading, time
        threading.Thread(target=vexa.init_vexa, args=({slow!r}, {password!r}), daemon=True).start()
        time.sleep(0.3)
        report(leaving=True)
    """.format(slow=str(iterated(5000000)), password=make_pki.PASSWORD), tmp_path, timeout=110)
    assert out.report == {"leaving": True}
    assert out.returncode == 0, out.stderr
