#!/bin/sh
# Checks that every C++ source of the repository is laid out as .clang-format says (clang-format-14,
# nothing written); lists each file that differs and fails when one does.
#
# Usage: tools/check_format.sh          check (exit 1 when a file is not formatted)
#        tools/check_format.sh --apply  rewrite the files in place
#
# The files are the C++ sources of the tree (.cpp .hpp .h .cc) outside the version control folder and
# the build folders (build, build-* and any other that holds a CMakeCache.txt), less
# dorvane/MIRVO/cError.h: a data file the signing module reads byte for byte at run time. The tree
# need not be a git checkout (a release tarball is not).
# The generated headers (cMessages.hpp, cCodes.hpp) switch the formatter off over their tables.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" > /dev/null || { echo "$format not found (Debian package clang-format-14)" >&2; exit 2; }

# One path a line (a path may hold blanks).
files=$(find . -type d \( -path ./.git -o -path ./build -o -path './build-*' -o -exec test -e '{}/CMakeCache.txt' \; \) \
  -prune -o -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) ! -path ./dorvane/MIRVO/cError.h -print \
  | sed 's|^\./||' | LC_ALL=C sort)

case ${1:-} in
  --apply)
    printf '%s\n' "$files" | while IFS= read -r f; do "$format" -i --style=file "$f"; done
    ;;
  "")
    bad=0
    # The loop reads a here-document, not a pipe, so that it counts in this shell.
    while IFS= read -r f; do
      if ! "$format" --dry-run -Werror --style=file "$f" > /dev/null 2>&1; then
        echo "not formatted: $f"
        bad=$((bad + 1))
      fi
    done <<FILES
$files
FILES
    if [ "$bad" -ne 0 ]; then
      echo "$bad file(s) differ from .clang-format ($format --dry-run FILE shows how; $0 --apply rewrites them)" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 [--apply]" >&2
    exit 2
    ;;
esac
