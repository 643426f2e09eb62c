#!/usr/bin/python3
"""The main job of `make run`: start the bundled local servers and run the trading tour against them.

The tour's socket side needs pyee. On an interpreter that dies importing pyee (CPython 3.12.1
crashes in typing.TypeVar(name, bound=...), which Debian's pyee calls at import), this says so,
imports each extension module in an interpreter of its own to show which load there, runs the
tour's HTTP side alone and exits with status 1, since the tour did not run whole.
"""
import glob
import os
import signal
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def dies_importing(module):
    """Imports `module` in an interpreter of its own: (how it died, None) when the import kills
    that interpreter, (None, the error's last line) when it fails, (None, None) when it imports."""
    probe = subprocess.run([sys.executable, "-c", "import importlib, sys; importlib.import_module(sys.argv[1])",
                            module], cwd=ROOT, capture_output=True, text=True, errors="replace", timeout=120)
    if probe.returncode < 0:
        return "dies of " + signal.Signals(-probe.returncode).name, None
    if probe.returncode != 0:
        lines = probe.stderr.strip().splitlines()
        return None, lines[-1] if lines else "exit status %d" % probe.returncode
    return None, None


def extension_modules():
    """The package's extension modules built for this interpreter, as dotted names."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    found = glob.glob(os.path.join(ROOT, "dorvane", "**", "*" + suffix), recursive=True)
    return sorted(os.path.relpath(path, ROOT)[:-len(suffix)].replace(os.sep, ".") for path in found)


def tour(*args):
    example = os.path.join(ROOT, "examples", "trading_tour.py")
    servers = os.path.join(ROOT, "tools", "local_servers.py")
    return subprocess.call([sys.executable, servers, "--run", example] + list(args), cwd=ROOT)


def main():
    died, _ = dies_importing("pyee")
    if not died:
        return tour()
    print("CPython %s %s importing pyee (Debian's pyee calls typing.TypeVar(name, bound=...) at import, "
          "which crashes this interpreter release): the tour's socket side, which needs pyee, does not run "
          "on it." % (sys.version.split()[0], died), flush=True)
    print("The extension modules built for it, each imported in an interpreter of its own:", flush=True)
    for module in extension_modules():
        died, error = dies_importing(module)
        print("  %-45s %s" % (module, died or error or "imports"), flush=True)
    print("The tour's HTTP side:", flush=True)
    tour("--http-only")
    return 1


if __name__ == "__main__":
    sys.exit(main())
