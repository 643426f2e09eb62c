"""The typed stubs beside the extension modules (.pyi, py.typed): mypy's stubtest holds every stub
to its module's real signatures, so a renamed parameter, a changed default or a new public function
fails here; and mypy, given a program that uses the package, reports the misspelt method, argument
and wrong type in it and nothing else."""
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

try:
    import mypy.stubtest  # noqa: F401
except ImportError:
    pytest.skip("mypy is not installed (Debian package python3-mypy)", allow_module_level=True)
except Exception as exc:  # Debian's mypy is made for Debian's interpreter: 3.12.1 fails in its typing
    pytest.skip("mypy does not run on this interpreter: %r" % exc, allow_module_level=True)


def extension_modules():
    """The package's extension modules, as CMakeLists.txt lists them."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return [path.replace("/", ".") for path in re.findall(r"^dorvane_module\((dorvane/[\w/]+)\)", text, re.M)]


def mypy_config(tmp_path):
    # The package's Python layer imports requests and construct, which ship no types; mypy's cache
    # goes to the test's folder, not into the checkout.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nignore_missing_imports = True\ncache_dir = {}\n"
                      "[mypy-requests.*]\nignore_missing_imports = True\n".format(tmp_path / "cache"))
    return config


def test_every_module_has_its_stub():
    modules = extension_modules()
    assert len(modules) == 15
    missing = [m for m in modules if not (ROOT / (m.replace(".", "/") + ".pyi")).is_file()]
    assert missing == []
    assert (ROOT / "dorvane" / "py.typed").is_file()


def test_stubs_match_the_modules(tmp_path):
    # Constant's translation attributes are set per instance from its code table: the stub's
    # __getattr__ stands for them and has no counterpart on the class.
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("dorvane.backend.http.constant.Constant.__getattr__\n")
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "--mypy-config-file",
                           str(mypy_config(tmp_path)), "--allowlist", str(allowlist)] + extension_modules(),
                          cwd=str(ROOT), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    assert proc.returncode == 0, proc.stdout.decode()


# A program as a user writes it: every line marked "# wrong" holds one mistake that mypy must
# report on that line; the other lines are right and must pass.
PROGRAM = """\
    import asyncio
    from dorvane.backend.socket.wrapper import Wrapper
    from dorvane.backend.http.main import HttpApi
    from dorvane.backend.solace.quote import Quote
    from dorvane.MIRVO import vexa
    from dorvane.contracts import Stock
    from dorvane.order import Order

    api = Wrapper(True)
    quote = Quote()
    api.login("A123456789", "secret", quote=quote, timeout=10)
    api.logn("A123456789", "secret")  # wrong
    api.login(person_id="A123456789", password="secret")  # wrong
    api.login("A123456789", "secret", timeout="5")  # wrong
    asyncio.run(api.loginAsync("A123456789", "secret"))
    api.logout()
    reveal_type(Wrapper.login)

    http = HttpApi(True, None)
    accounts = http.login("A123456789", "secret")
    trade = http.place_order(Stock(code="2330"), Order(action="Buy", quantity=1))
    http.cancel_order(trade)
    http.cancel_ordr(trade)  # wrong
    http.get_account_margin("NTD", "1", accounts[0])
    http.get_account_margin(currency="NTD", margintype="1", account=accounts[0])  # wrong

    quote.subscribe(Stock(code="2330"), quote_type="bidask")
    quote.subscribe(Stock(code="2330"), kind="bidask")  # wrong

    code: int = vexa.init_vexa("user.pfx", "secret")
    signature: bytes = vexa.get_sign("text")
    block: str = vexa.gen_vexa("A123456789", "text")  # wrong
"""


def test_mypy_reports_the_planted_mistakes(tmp_path):
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(PROGRAM))
    proc = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(mypy_config(tmp_path)),
                           "--no-error-summary", "--hide-error-context", str(program)],
                          cwd=str(ROOT), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    output = proc.stdout.decode()
    lines = textwrap.dedent(PROGRAM).splitlines()
    planted = {n for n, line in enumerate(lines, 1) if line.endswith("# wrong")}
    reported = {}
    for found in re.finditer(r"^.*program\.py:(\d+): (error|note): (.*)$", output, re.M):
        reported.setdefault(found.group(2), {})[int(found.group(1))] = found.group(3)
    assert set(reported.get("error", {})) == planted, output
    # mypy knows the facade's login with its parameters, not as Any.
    reveal = lines.index("reveal_type(Wrapper.login)") + 1
    assert reported["note"][reveal] == (
        'Revealed type is "def (self: dorvane.backend.socket.wrapper.Wrapper, person_id: builtins.str, '
        "passwd: builtins.str, quote: Union[dorvane.backend.solace.quote.Quote, None] =, "
        'timeout: builtins.float =)"'), output
