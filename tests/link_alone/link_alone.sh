#!/usr/bin/env bash
# link_alone.sh CC CXX INCLUDE_DIR LIBTOOLKIT WORK_DIR [FLAGS...]
# Compiles caller.c with the C compiler and links it with libtoolkit.a and the
# system libraries only, as a caller outside the build would, then runs it.
set -euo pipefail
cc=$1 cxx=$2 include=$3 lib=$4 work=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
"$cc" "$@" -I"$include" -c "$here/caller.c" -o "$work/caller.o"
"$cxx" "$@" "$work/caller.o" "$lib" -lpthread -ldl -o "$work/caller"
"$work/caller"
