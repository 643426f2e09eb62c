"""A checkout under a folder whose path holds a blank, and without .git (as a release tarball
unpacks): the CMake build configures and builds a module there that imports, and the format check
runs. The copy holds the build's inputs only; one small module is built, to keep the cost low."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from support.sanitized import SANITIZED

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(SANITIZED, reason="builds with the compiler alone: nothing for the sanitizers")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The sources, the glue and the tools under ".../a b/dorvane tree", without .git or any build."""
    target = tmp_path_factory.mktemp("paths") / "a b" / "dorvane tree"
    ignore = shutil.ignore_patterns("*.so", "__pycache__")
    for folder in ("dorvane", "include", "tools"):
        shutil.copytree(os.path.join(ROOT, folder), str(target / folder), ignore=ignore)
    for name in ("CMakeLists.txt", ".clang-format", "dorv.py"):
        shutil.copy(os.path.join(ROOT, name), str(target / name))
    return target


def run(args, cwd, timeout=300, env=None):
    proc = subprocess.run(args, cwd=str(cwd), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stdout.decode(errors="replace")[-4000:]
    return proc.stdout.decode(errors="replace")


# The default compiler, and clang (which builds the fuzz targets), both with warnings as errors.
@pytest.mark.parametrize("compiler", ["c++", "clang++"])
def test_a_module_builds_and_imports(tree, compiler):
    if shutil.which(compiler) is None:
        pytest.skip(compiler + " is not installed")
    build = tree / ("build " + compiler)
    run(["cmake", "-S", str(tree), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_COMPILER=" + compiler,
         "-DPython3_EXECUTABLE=" + sys.executable, "-DDORVANE_WERROR=ON"], tree)
    run(["cmake", "--build", str(build), "-j3", "--target", "dorvane_backend_error"], tree)
    probe = "import dorvane.backend.error as e; print(e.__file__); print(e.ServerError(5, 'five'))"
    out = run([sys.executable, "-c", probe], build, timeout=60, env=dict(os.environ, PYTHONPATH=str(tree)))
    module = tree / "dorvane" / "backend" / ("error" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert out.splitlines() == [str(module), "5 : five"]


def test_format_check_without_git(tree):
    assert not (tree / ".git").exists()
    run(["sh", str(tree / "tools" / "check_format.sh")], tree)
