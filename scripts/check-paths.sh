#!/usr/bin/env bash
# Fails when a tracked build, test or script file refers to a path outside the
# checkout (a parent-folder reference to the shared folder beside it), so the
# repository builds and tests on its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# Parent-folder steps written as a regular expression, so this script holds no
# such path itself.
up='\.\.'
pattern="${up}/(${up}/)*shared|CMAKE_SOURCE_DIR\\}/${up}|\\\$top/${up}"
hits=$(git ls-files -z -- CMakeLists.txt '*.cmake' '*/CMakeLists.txt' cmake scripts tests bench fuzz .ci |
  xargs -0 grep -nIE "$pattern" -- 2>/dev/null || true)
if [ -n "$hits" ]; then
  echo "Tracked files refer to paths outside the repository:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-paths: every tracked build, test and script path stays inside the repository"
