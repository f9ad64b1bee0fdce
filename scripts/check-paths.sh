#!/usr/bin/env bash
# Fails when a tracked build, test or script file refers to a path outside the
# checkout (a parent-folder reference such as "../shared" or "/../"), so the
# repository builds and tests on its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
pattern='(\$\{CMAKE_SOURCE_DIR\}|\$top|\$src_root|HALV_SOURCE_DIR[^"]*")?/?\.\./(\.\./)*shared|CMAKE_SOURCE_DIR\}/\.\.|\$top/\.\.|/work/'
hits=$(git ls-files -z -- CMakeLists.txt '*.cmake' '*/CMakeLists.txt' cmake scripts tests bench fuzz .ci |
  xargs -0 grep -nIE "$pattern" -- 2>/dev/null | grep -v '^scripts/check-paths.sh:' || true)
if [ -n "$hits" ]; then
  echo "Tracked files refer to paths outside the repository:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-paths: every tracked build, test and script path stays inside the repository"
