#!/bin/sh
# Installs the package as a user does and uses it from elsewhere:
#   1. clones the repository's last commit (or copies the tree, less builds, when it is no checkout)
#      into a temporary folder whose path holds a blank;
#   2. makes a fresh virtual environment of Debian's interpreter (--system-site-packages, for
#      Debian's construct, pyee and requests) and installs the clone with
#      `pip install --no-build-isolation --no-index`;
#   3. makes test certificates with the openssl tool, then removes the clone;
#   4. from another folder: imports every extension module from the environment, activates a
#      PKCS#12 certificate and signs, checks the signature with `openssl cms -verify`, and has mypy
#      check a small program against the installed stubs (when mypy is installed).
# Prints each step; fails at the first step that does not hold. Takes a full build (minutes).
#
# Usage: tools/check_install.sh
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (the build's jobs; default: every core)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3
work=$(mktemp -d /tmp/dorvane-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
src="$work/source tree"
venv=$work/venv
elsewhere=$work/elsewhere
mkdir -p "$elsewhere"

if [ -d "$root/.git" ] || [ -f "$root/.git" ]; then
  git clone --quiet "$root" "$src"
else
  mkdir -p "$src"
  (cd "$root" && tar -cf - --exclude=./build --exclude='./build-*' --exclude='*.so' --exclude=__pycache__ .) \
    | (cd "$src" && tar -xf -)
fi
modules=$(sed -n 's|^dorvane_module(\(dorvane/[A-Za-z0-9_/]*\))$|\1|p' "$src/CMakeLists.txt" | tr / .)
echo "check_install: $(echo "$modules" | wc -l) modules listed"

"$py" -m venv --system-site-packages "$venv"
(cd "$src" && "$venv/bin/pip" install --quiet --no-build-isolation --no-index .)
echo "check_install: installed into $venv"

"$py" "$src/tests/support/make_pki.py" "$work/pki" > /dev/null
password=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["password"])' "$work/pki/pki.json")
[ -z "$(cd "$src" && git status --porcelain 2> /dev/null)" ] || { echo "check_install: the install left files in the source tree" >&2; exit 1; }
rm -rf "$src"

cd "$elsewhere"
"$venv/bin/python" - "$work/signature" "$work/pki/user_modern.pfx" "$password" $modules > /dev/null <<'PY'
import importlib
import sys
import sysconfig

out, pfx, password, modules = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
site = sysconfig.get_paths()["platlib"]
for name in modules:
    module = importlib.import_module(name)
    assert module.__file__.startswith(site), module.__file__
from dorvane.MIRVO import vexa

assert vexa.init_vexa(pfx, password) == 0
with open(out, "wb") as f:
    f.write(vexa.get_sign("install check"))
PY
echo "check_install: imported from the environment, activated and signed"
content=$(base64 -d < "$work/signature" | openssl cms -verify -inform DER -noverify -binary 2> /dev/null)
[ "$content" = "install check" ] || { echo "check_install: the signature does not verify" >&2; exit 1; }
echo "check_install: openssl cms -verify: the signature holds the signed text"

if "$py" -c "import mypy" 2> /dev/null; then
  cat > program.py <<'PY'
from dorvane.backend.socket.wrapper import Wrapper

api = Wrapper(True)
api.login("A123456789", "secret", timeout=10)
api.login("A123456789", password="secret")
PY
  out=$("$py" -m mypy --python-executable "$venv/bin/python" --cache-dir "$work/mypy" program.py 2>&1 || true)
  case $out in
    *'program.py:5: error: Unexpected keyword argument "password" for "login" of "Wrapper"'*"Found 1 error"*)
      echo "check_install: mypy checks calls against the installed stubs" ;;
    *) echo "$out"; echo "check_install: mypy did not report the one mistake" >&2; exit 1 ;;
  esac
fi
echo "check_install: passed"
