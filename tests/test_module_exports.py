"""Every extension module exports its initialisation function and nothing of the project's own code:
the glue and the signing library are built with hidden visibility, so two modules (or a module and
a program's other libraries) never bind each other's symbols. What else a module's dynamic symbol
table holds comes from the standard library's templates (typeinfo of its lock policies and the
like), which keep their default visibility."""
import glob
import os
import subprocess

import pytest

from support.sanitized import SANITIZED

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The prefixes nm -C puts before a standard library name it demangles.
STANDARD = ("std::", "typeinfo for std::", "typeinfo name for std::", "vtable for std::", "void std::")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' instrumentation exports symbols of its own")
def test_modules_export_their_initialisation_alone():
    modules = sorted(glob.glob(os.path.join(ROOT, "dorvane", "**", "*.cpython-*.so"), recursive=True))
    assert modules, "no extension module built"
    exported = {}
    for path in modules:
        table = subprocess.run(["nm", "-D", "--defined-only", "-C", path], stdout=subprocess.PIPE, check=True)
        names = [line.split(" ", 2)[2] for line in table.stdout.decode().splitlines()]
        init = "PyInit_" + os.path.basename(path).split(".")[0]
        own = [name for name in names if name != init and not name.startswith(STANDARD)]
        exported[os.path.relpath(path, ROOT)] = (init in names, own)
    assert {path: (True, []) for path in exported} == exported
