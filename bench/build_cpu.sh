#!/usr/bin/env bash
# The CPU time of one build from scratch (doc/development.md, CI's time): configures
# SOURCE_DIR in a new temporary directory with cmake's ARGS, builds everything with
# -j$(nproc), and prints "build_cpu_NAME_s = N", the user and system seconds of the
# configuration and the build together, for bench/figures.txt.
#
# usage: bench/build_cpu.sh SOURCE_DIR NAME [CMAKE_ARG...]
#   e.g. taskset -c 2,3 bench/build_cpu.sh . address -DFLOWMETERS_SANITIZE=address,undefined \
#          -DFLOWMETERS_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# needs: cmake and what the configuration builds with; GNU time (the package time)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR NAME [CMAKE_ARG...]" >&2; exit 2; }
source=$(cd "$1" && pwd)
name=$2
shift 2
build=$(mktemp -d "${TMPDIR:-/tmp}/flowmeters-build-cpu.XXXXXX")
trap 'rm -rf "$build"' EXIT
times=$build/times
# GNU time's %U and %S count the children waited for: the compilers and linkers.
if ! /usr/bin/time -o "$times" -f "%U %S" bash -c \
  'cmake -S "$1" -B "$2/tree" "${@:3}" >"$2/log" 2>&1 && cmake --build "$2/tree" -j"$(nproc)" >>"$2/log" 2>&1' \
  bash "$source" "$build" "$@"; then
  tail -n 20 "$build/log" >&2
  echo "build_cpu: the build of $name failed" >&2
  exit 1
fi
awk -v name="$name" 'END { printf "build_cpu_%s_s = %.0f\n", name, $1 + $2 }' "$times"
