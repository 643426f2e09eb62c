"""tools/local_servers.py as a user meets it: a taken port is named with the way out, and servers
moved to other addresses by its options are the ones a --run program reaches."""
import os
import socket
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVERS = os.path.join(ROOT, "tools", "local_servers.py")


def local_servers(*args):
    env = dict(os.environ)
    env.pop("DORVANE_HTTP_BASE_URL", None)
    return subprocess.run([sys.executable, SERVERS, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=60)


def test_a_taken_port_is_named_with_its_holder_and_the_way_out():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = local_servers("--trading", "127.0.0.1:{}".format(port), "--http", "127.0.0.1:0")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "cannot listen on 127.0.0.1:{} (trading server): Address already in use".format(port)
    assert "held by python3 (pid {})".format(os.getpid()) in lines[1]
    assert "--trading 127.0.0.1:0 --http 127.0.0.1:0 --run examples/trading_tour.py" in result.stderr
    assert "[UAT] host and port of dorvane/backend/socket/config.ini" in result.stderr


def test_a_program_run_on_other_addresses_reaches_those_servers(tmp_path):
    program = tmp_path / "where.py"
    program.write_text(
        "import os\n"
        "from dorvane.backend.http.main import HttpApi\n"
        "from dorvane.backend.socket.wrapper import Wrapper\n"
        "api = Wrapper(simulation=True)\n"
        "try:\n"
        "    api.login('A123456789', 'secret', timeout=5)\n"
        "    api.logout(timeout=5)\n"
        "finally:\n"
        "    api._stop()\n"
        "print(len(HttpApi(simulation=True, proxies=None).login('A123456789', 'secret')))\n"
        "print(api._port, os.environ['DORVANE_HTTP_BASE_URL'])\n")
    result = local_servers("--trading", "127.0.0.1:0", "--http", "127.0.0.1:0", "--run", str(program))
    assert result.returncode == 0, result.stderr
    accounts, where = result.stdout.splitlines()[-2:]
    port, url = where.split()
    assert accounts == "2" and port != "18001" and url.startswith("http://127.0.0.1:") and ":18002/" not in url


def test_the_tours_http_side_runs_alone_with_the_arguments_given_after_run():
    """What make run still runs on an interpreter that cannot import pyee: the tour's HTTP side."""
    tour = os.path.join(ROOT, "examples", "trading_tour.py")
    result = local_servers("--trading", "127.0.0.1:0", "--http", "127.0.0.1:0", "--run", tour, "--http-only")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("HTTP login: ") and lines[-1].startswith("open position: ")
    assert not any("socket" in line for line in lines)


def test_bad_options():
    result = local_servers("--trading", "18001")
    assert result.returncode == 2 and "expected HOST:PORT" in result.stderr
    result = local_servers("--run")
    assert result.returncode == 2 and "--run needs a PROGRAM" in result.stderr
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "trading_tour.py"), "--verbose"],
                            cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "usage: trading_tour.py [--http-only]" in result.stderr


@pytest.fixture
def pyee_kills_its_interpreter(tmp_path, monkeypatch):
    """A pyee whose import kills the interpreter, first on the path of the interpreters started from
    here: what make run meets on CPython 3.12.1."""
    (tmp_path / "pyee").mkdir()
    (tmp_path / "pyee" / "__init__.py").write_text("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))


def test_make_run_tells_which_imports_kill_the_interpreter(pyee_kills_its_interpreter):
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        import run_example
    finally:
        sys.path.pop(0)
    modules = run_example.extension_modules()
    assert "dorvane.backend.http.main" in modules and "dorvane.backend.socket.wrapper" in modules
    assert run_example.dies_importing("pyee") == ("dies of SIGKILL", None)
    assert run_example.dies_importing("dorvane.backend.socket.wrapper") == ("dies of SIGKILL", None)
    assert run_example.dies_importing("dorvane.backend.http.main") == (None, None)
    assert run_example.dies_importing("dorvane.no_such_module") == (
        None, "ModuleNotFoundError: No module named 'dorvane.no_such_module'")
