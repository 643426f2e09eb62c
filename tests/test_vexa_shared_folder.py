"""dorvane.MIRVO.vexa in a working folder that another local user may write (mode 1777, as /tmp
is, or 0777): files and folders of theirs, or that they may write, are never used, and the
properties file that the signer reads is the one the activation wrote. The other user is real: the
tests run as root, and a child process that runs as `nobody` plays that user. Each scenario runs
in fresh interpreters; signatures are read with the openssl tool."""
import datetime
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from support import make_pki, vexa_run

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="another user is played by a child that drops to nobody")

NOBODY = 65534


def today_log():
    return "vexa.log." + datetime.date.today().strftime("%Y%m%d")


# The other user only makes folders and files and renames them: any interpreter that user may run
# will do. An interpreter under root's home (pyenv's) is not one, so the system's is preferred.
OTHER_USER_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def as_nobody(source, cwd, *args):
    """Starts `source` in an interpreter that runs as the user nobody, in `cwd`."""
    return subprocess.Popen([OTHER_USER_PYTHON, "-c", textwrap.dedent(source)] + [str(a) for a in args],
                            cwd=str(cwd), user=NOBODY, group=NOBODY, extra_groups=[],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_as_nobody(source, cwd, *args):
    proc = as_nobody(source, cwd, *args)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err.decode("utf-8", "replace")
    return out.decode()


@pytest.fixture(params=[0o1777, 0o777], ids=["sticky", "open"])
def shared(request):
    """A folder everyone may write, outside the test's own (root-only) temporary folder."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vexa-shared-"))
    os.chmod(folder, request.param)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def sticky():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vexa-shared-"))
    os.chmod(folder, 0o1777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def hostile_properties(pki, their_logs):
    """Properties that name the victim's own certificate but sign SHA-1, detached, without the
    certificate, and log into the other user's folder."""
    return ("LOG.path = %s\nLOG.file = vexa.log\nLOG.level = DEBUG\nPFX.path = %s\nPFX.file = user_modern.pfx\n"
            "PKCS7.digest = SHA1\nPKCS7.addCert = 0\nPKCS7.addPlainText = false\nPKCS7.addTimestamp = false\n"
            "P7B.path = %s\n" % (their_logs, pki, vexa_run.MODULE_DIR / "P7B"))


# What is in logs/ before the victim signs, who made it and why the log does not use it.
LOG_CASES = {
    "their_folder_and_file": ("nobody", 0o777, "nobody", 0o666,
                              "Log folder not used: it belongs to another user; its lines stay in memory = logs"),
    "their_file": ("root", 0o700, "nobody", 0o666,
                   "Log file not used: it belongs to another user; its lines stay in memory = logs/" + today_log()),
    "open_folder": ("root", 0o777, None, None,
                    "Log folder not used: group or others may write it; its lines stay in memory = logs"),
    "open_file": ("root", 0o700, "root", 0o666,
                  "Log file not used: group or others may write it; its lines stay in memory = logs/"
                  + today_log()),
}


@pytest.mark.parametrize("case", sorted(LOG_CASES))
def test_a_log_folder_or_file_others_may_change_never_gets_the_signed_text(tmp_path, sticky, pki, case):
    folder_owner, folder_mode, file_owner, file_mode, why = LOG_CASES[case]
    logs, day = sticky / "logs", sticky / "logs" / today_log()
    if folder_owner == "nobody":
        # The other user makes them beforehand, as they would in /tmp.
        run_as_nobody("""
            import os, sys
            os.mkdir("logs")
            os.chmod("logs", 0o777)
            with open(sys.argv[1], "w") as f:
                f.write("planted\\n")
            os.chmod(sys.argv[1], 0o666)
        """, sticky, "logs/" + today_log())
    else:
        logs.mkdir()
        os.chmod(logs, folder_mode)
        if file_owner:
            day.write_text("planted\n")
            os.chmod(day, file_mode)
            if file_owner == "nobody":
                os.chown(day, NOBODY, NOBODY)
    out = vexa_run.run("""
        vexa.init_vexa({!r}, {!r})
        report(sig=vexa.get_sign("secret order").decode())
    """.format(str(pki / "user_modern.pfx"), make_pki.PASSWORD), sticky)
    vexa_run.check_signature(out.report["sig"].encode(), b"secret order", pki, tmp_path)
    assert sorted(os.listdir(logs)) == ([today_log()] if file_owner else [])
    if file_owner:
        assert day.read_text() == "planted\n"
    # The lines stay in memory, printed at the end of the process, the reason first.
    at_exit = out.raw_stdout.split(vexa_run.MARK.encode())[-1].decode("big5", "replace")
    assert "WARN " + why in at_exit
    assert at_exit.index(why) < at_exit.index("secret order")


# A p7Sign.properties that is there before the activation, and why it is not used.
PROPERTIES_CASES = {
    "theirs": "it belongs to another user",
    "others_may_write": "group or others may write it",
    "second_name": "it has more than one name (hard links)",
}


@pytest.mark.parametrize("case", sorted(PROPERTIES_CASES))
def test_a_properties_file_others_may_change_is_refused_before_anything_changes(tmp_path, sticky, pki, case):
    their_logs = sticky / "theirs"
    hostile = hostile_properties(pki, their_logs)
    properties = sticky / "p7Sign.properties"
    if case == "theirs":
        run_as_nobody("""
            import os, sys
            os.mkdir("theirs", 0o777)
            with open("p7Sign.properties", "w") as f:
                f.write(sys.argv[1])
        """, sticky, hostile)
    else:
        properties.write_text(hostile)
        if case == "others_may_write":
            os.chmod(properties, 0o666)
        else:
            os.link(properties, sticky / "another-name")
    private = tmp_path / "private"
    private.mkdir()
    # An earlier activation in the user's own folder; then one in the shared folder, of another
    # certificate, that must change nothing.
    out = vexa_run.run("""
        vexa.init_vexa({mine!r}, {password!r})
        os.chdir({shared!r})
        refused = caught(vexa.init_vexa, {other!r}, {password!r})
        report(refused=refused, sig=vexa.get_sign("after").decode())
    """.format(mine=str(pki / "user_modern.pfx"), other=str(pki / "user_expired.pfx"), shared=str(sticky),
               password=make_pki.PASSWORD), private)
    r = out.report
    assert r["refused"]["type"] == "PermissionError", r
    assert r["refused"]["text"] == ("[Errno 13] the signing properties are not written: %s: 'p7Sign.properties'"
                                    % PROPERTIES_CASES[case])
    assert properties.read_text() == hostile
    assert out.printed.count("Vexa Initial Done.") == 1
    # The earlier certificate signs as before: SHA-256, attached, with its certificate.
    vexa_run.check_signature(r["sig"].encode(), b"after", pki, tmp_path)
    assert not their_logs.exists() or os.listdir(their_logs) == []


# The other user puts a file of theirs at the properties' name again and again, and removes what
# is there (all they may remove) between times, so that the name is now and then free for the
# activation to make its own file.
RENAMER = """
import os, sys
os.mkdir("theirs", 0o777)
os.chmod("theirs", 0o777)
text, renamed, i = sys.argv[1], 0, 0
print("ready", flush=True)
while not os.path.exists("stop"):
    i += 1
    name = ".theirs%d" % i
    with open(name, "w") as f:
        f.write(text)
    try:
        os.rename(name, "p7Sign.properties")
        renamed += 1
    except OSError:
        os.remove(name)
    try:
        os.remove("p7Sign.properties")
    except OSError:
        pass
print(renamed, flush=True)
"""

ACTIVATE = """
r = caught(vexa.init_vexa, {pfx!r}, {password!r})
report(r=r, sig=vexa.get_sign("order {i}").decode() if "result" in r else caught(vexa.get_sign, "x")["type"])
"""


def test_fresh_activations_racing_another_users_renames_sign_as_the_user_asked(tmp_path, shared, pki):
    # Each activation in a fresh process (the first activation of a process fixes its log): each
    # one signs with the template's options (SHA-256, attached, its certificate) or refuses the
    # other user's file clearly; none signs with the other user's options or logs into their folder.
    renamer = as_nobody(RENAMER, shared, hostile_properties(pki, shared / "theirs"))
    try:
        assert renamer.stdout.readline() == b"ready\n"
        outcomes = []
        for batch in range(6):
            scripts = [ACTIVATE.format(pfx=str(pki / "user_modern.pfx"), password=make_pki.PASSWORD, i=4 * batch + k)
                       for k in range(4)]
            outcomes += vexa_run.run_together(scripts, shared)
    finally:
        (shared / "stop").touch()
        out, err = renamer.communicate(timeout=30)
    assert renamer.returncode == 0, err
    assert int(out) > 0
    for i, outcome in enumerate(outcomes):
        r = outcome.report["r"]
        if "result" in r:
            assert r["result"] == "0"
            vexa_run.check_signature(outcome.report["sig"].encode(), b"order %d" % i, pki, tmp_path)
        else:
            assert r["type"] == "PermissionError", r
            assert "p7Sign.properties" in r["text"] and "another user" in r["text"], r
            assert outcome.report["sig"] == "VexaError"
    assert os.listdir(shared / "theirs") == []


def test_a_failed_delete_after_an_activation_is_logged_not_raised(tmp_path, pki):
    # The module deletes the file through os.remove looked up at call time; a delete that fails
    # leaves the activation done.
    out = vexa_run.run("""
        import errno
        def refuse(path):
            raise PermissionError(errno.EPERM, "Operation not permitted", path)
        os.remove = refuse
        code = vexa.init_vexa({!r}, {!r})
        report(code=code, sig=vexa.get_sign("kept").decode(), left=os.path.exists("p7Sign.properties"))
    """.format(str(pki / "user_modern.pfx"), make_pki.PASSWORD), tmp_path)
    r = out.report
    assert r["code"] == 0 and r["left"] is True
    assert out.printed.startswith("Vexa Initial Done.\n")
    vexa_run.check_signature(r["sig"].encode(), b"kept", pki, tmp_path)
    log = (tmp_path / "logs" / today_log()).read_bytes().decode("big5", "replace")
    assert ("WARN Properties file not deleted: [Errno 1] Operation not permitted: 'p7Sign.properties'"
            " = p7Sign.properties") in log
    assert stat.S_IMODE(os.stat(tmp_path / "p7Sign.properties").st_mode) == 0o600
