#!/usr/bin/python3
"""Builds the modules and runs the test suite with every CPython 3.11-3.13 on the machine other
than Debian's /usr/bin/python3 (`make test PY=<interpreter>` for each), then prints which it ran,
with their outcome and time, and which minor versions of the range it found none of. Exits 1 when
any of them failed. `make test` runs it after Debian's own passes.

    /usr/bin/python3 tools/other_interpreters.py [--jobs 8] [--pytest-jobs 8]

Interpreters are looked for as pythonX.Y on /usr/bin and /usr/local/bin and among pyenv's versions
($PYENV_ROOT, or ~/.pyenv). One whose modules carry Debian's suffix (another 3.11 release) builds
and tests in a copy of the tree (build-<version>/tree), so that Debian's modules in the package
folders stay the ones its own build made.
"""
import argparse
import glob
import os
import subprocess
import sys
import sysconfig
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEBIAN = "/usr/bin/python3"
RANGE = ["3.11", "3.12", "3.13"]


def version(path):
    """"X.Y.Z" of a CPython interpreter at `path`, or None for anything else."""
    try:
        out = subprocess.run([path, "-c", "import platform; print(platform.python_implementation(), "
                                          "platform.python_version())"],
                             capture_output=True, text=True, timeout=30).stdout.split()
    except OSError:
        return None
    return out[1] if len(out) == 2 and out[0] == "CPython" else None


def candidates():
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    for minor in RANGE:
        yield from ("/usr/bin/python" + minor, "/usr/local/bin/python" + minor)
    yield from sorted(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")))


def found():
    """(version, path) of each interpreter in the range other than Debian's, one per real file."""
    seen = {os.path.realpath(DEBIAN)}
    for path in candidates():
        real = os.path.realpath(path)
        if not os.access(path, os.X_OK) or real in seen:
            continue
        seen.add(real)
        v = version(path)
        if v and v.rsplit(".", 1)[0] in RANGE:
            yield v, path


def ext_suffix(path):
    return subprocess.run([path, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                          capture_output=True, text=True, timeout=30).stdout.strip()


def tree_copy(v):
    """A copy of the sources and tests in build-<v>/tree (no version control, builds or modules),
    its files other than the modules refreshed at each run."""
    tree = os.path.join(ROOT, "build-" + v, "tree")
    os.makedirs(tree, exist_ok=True)
    subprocess.check_call(["find", tree, "!", "-type", "d", "!", "-name", "*.so", "-delete"])
    pack = subprocess.Popen(["tar", "-cf", "-", "--exclude=./.git", "--exclude=./build", "--exclude=./build-*",
                             "--exclude=*.so", "--exclude=__pycache__", "--exclude=.hypothesis", "."],
                            cwd=ROOT, stdout=subprocess.PIPE)
    subprocess.check_call(["tar", "-xf", "-"], cwd=tree, stdin=pack.stdout)
    pack.stdout.close()
    if pack.wait() != 0:
        raise SystemExit("could not copy the tree to " + tree)
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", default="8")
    parser.add_argument("--pytest-jobs", default=None)
    args = parser.parse_args()
    interpreters = sorted(found())
    ran, failed = [], False
    for v, path in interpreters:
        print("=== CPython %s (%s): build and test suite" % (v, path), flush=True)
        start = time.monotonic()
        where = tree_copy(v) if ext_suffix(path) == sysconfig.get_config_var("EXT_SUFFIX") else ROOT
        status = subprocess.call(["make", "--no-print-directory", "test", "PY=" + path, "JOBS=" + args.jobs,
                                  "PYTEST_JOBS=" + (args.pytest_jobs or args.jobs)], cwd=where)
        failed = failed or status != 0
        ran.append("CPython %s (%s): %s in %.0f s" % (v, path, "passed" if status == 0 else "FAILED",
                                                      time.monotonic() - start))
    print("=== other interpreters")
    for line in ran or ["none found"]:
        print("ran " + line)
    # Debian's interpreter counts for its own minor version.
    missing = [minor for minor in RANGE if minor != "%d.%d" % sys.version_info[:2]
               and not any(v.startswith(minor + ".") for v, _ in interpreters)]
    print("found none of CPython " + ", ".join(missing) if missing else "found every minor version of 3.11-3.13")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
