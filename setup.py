"""Packaging: the extension modules come from the project's CMake build (CMakeLists.txt), configured
and built for the interpreter that runs this file; setuptools adds the package's Python layer, the
stubs and the data files the modules read at run time, and makes the wheel.

    pip install --no-build-isolation --no-index .    (a wheel: pip wheel --no-build-isolation --no-index --no-deps .)

Everything the build makes (CMake's build folder, setuptools' staging folders and metadata) goes
into one temporary folder, removed when the build ends: the source tree is left as it was."""
import atexit
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def module_names():
    """The package's extension modules, as CMakeLists.txt lists them (`dorvane_module(path)`)."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return [path.replace("/", ".") for path in re.findall(r"^dorvane_module\((dorvane/[\w/]+)\)", text, re.M)]


class CMakeBuild(build_ext):
    """Runs the CMake build once for every extension module: CMake writes each module straight into
    the package tree that setuptools stages (DORVANE_PACKAGE_ROOT), or into the source tree for an
    in-place build."""

    def build_extensions(self):
        package_root = ROOT if self.inplace else pathlib.Path(self.build_lib).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DDORVANE_PACKAGE_ROOT=" + str(package_root),
                     "-DDORVANE_TESTS=OFF"]
        subprocess.run(configure, check=True)
        # CMake reads CMAKE_BUILD_PARALLEL_LEVEL itself when it is set.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 1)]
        subprocess.run(["cmake", "--build", str(build)] + jobs, check=True)
        missing = [ext.name for ext in self.extensions if not os.path.exists(self.get_ext_fullpath(ext.name))]
        if missing:
            raise RuntimeError("the CMake build made no module for: " + ", ".join(missing))


def scratch_folder():
    folder = tempfile.mkdtemp(prefix="dorvane-build-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


scratch = scratch_folder()
setup(
    packages=find_packages(include=["dorvane", "dorvane.*", "quillmesh"]),
    py_modules=["dorv"],
    # Only what the package needs at run time goes in, beside the modules: not their C++ sources.
    include_package_data=False,
    package_data={
        "": ["*.pyi"],
        "dorvane": ["py.typed"],
        "dorvane.backend.socket": ["config.ini"],
        "dorvane.MIRVO": ["cError.h", "P7B/*.p7b"],
    },
    ext_modules=[Extension(name, sources=[]) for name in module_names()],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(scratch, "build")}, "egg_info": {"egg_base": scratch}},
    zip_safe=False,
)
