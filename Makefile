# make run  - install what is missing, build, run the example against the bundled local servers
# make test - install what is missing, build, check the C++ layout against .clang-format and the
#             tree's shape (tools/lint.py), run the C++ tests and pytest, then both again against
#             a build with AddressSanitizer and UndefinedBehaviorSanitizer (tools/sanitize_tests.sh);
#             then build and run pytest with every other CPython 3.11-3.13 found on the machine
#             (tools/other_interpreters.py)
# make test PY=/path/to/python3.13, make run PY=...: the same for that interpreter (for one other
#             than Debian's, the build and pytest, in a build folder of its own)
DEBIAN_PY := /usr/bin/python3
PY     := $(DEBIAN_PY)
JOBS   ?= 8
# pytest-xdist workers for the test suite (0: one process)
PYTEST_JOBS ?= $(JOBS)

# Each interpreter builds in a folder of its own: Debian's in build, any other in
# build-<its version>. The modules land in the package folders under the interpreter's own suffix
# (.cpython-312-x86_64-linux-gnu.so, ...), so the modules of several interpreters stand side by
# side (two releases of one minor version share them: they share its binary interface).
DEBIAN := $(filter $(DEBIAN_PY),$(PY))
BUILD  := $(if $(DEBIAN),build,build-$(shell "$(PY)" -c 'import platform; print(platform.python_version())'))
# What an interpreter other than Debian's lacks of the pure-Python packages (pyee, construct,
# pytest, hypothesis, ...) comes from Debian's, after the interpreter's own. The C++ tests of the
# signing library do not depend on the interpreter: Debian's build alone builds and runs them.
RUN_PY := $(if $(DEBIAN),,PYTHONPATH="$(shell "$(PY)" -c 'import sysconfig; print(sysconfig.get_path("purelib"))'):/usr/lib/python3/dist-packages") "$(PY)"
CPP_TESTS := $(if $(DEBIAN),ON,OFF)
PYTEST := $(RUN_PY) -m pytest -q -p no:cacheprovider $(if $(filter-out 0,$(PYTEST_JOBS)),-n $(PYTEST_JOBS))

.PHONY: deps build test run clean

deps:
	@./tools/install_deps.sh

# Compiler warnings are errors in the build that make test does (WERROR=ON there).
WERROR ?= OFF

build: deps
	cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$(PY)" -DDORVANE_WERROR=$(WERROR) \
	  -DDORVANE_CPP_TESTS=$(CPP_TESTS)
	cmake --build "$(BUILD)" -j$(JOBS)

test: WERROR = ON
ifneq ($(DEBIAN),)
test: build
	./tools/check_format.sh
	"$(PY)" tools/lint.py
	cd "$(BUILD)" && ctest --output-on-failure -j$(JOBS)
	$(PYTEST) tests
	JOBS=$(JOBS) PYTEST_JOBS=$(PYTEST_JOBS) ./tools/sanitize_tests.sh build-asan
	"$(PY)" tools/other_interpreters.py --jobs $(JOBS) --pytest-jobs $(PYTEST_JOBS)
else
test: build
	$(PYTEST) tests
endif

# The build's own output goes to $(BUILD)/build.log (shown only when the build fails), so the run
# shows the tour alone.
run: deps
	@mkdir -p "$(BUILD)"
	@echo "building (output in $(BUILD)/build.log)"
	@$(MAKE) --no-print-directory build PY="$(PY)" JOBS=$(JOBS) > "$(BUILD)/build.log" 2>&1 || { cat "$(BUILD)/build.log"; exit 1; }
	@$(RUN_PY) tools/run_example.py

clean:
	rm -rf build build-*
	find dorvane tests -name '*.so' -delete
