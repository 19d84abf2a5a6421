#!/bin/sh
# The configuration's one summary of the programs: a scratch configuration with one of
# the companion's packages hidden must name flowmeters-export as left out and the Debian
# package that would add it; with everything there, it names it as built.
# Usage: build_summary_test.sh SOURCE_DIR SCRATCH_DIR EXPORT_BUILT(ON|OFF)
set -eu
source=$1 scratch=$2 export_built=$3
fail() { echo "build-summary: $*" >&2; exit 1; }

# configure NAME ARGS...: the summary lines of a fresh configuration.
configure() {
  name=$1; shift
  rm -rf "$scratch/$name"
  cmake -S "$source" -B "$scratch/$name" -DBUILD_TESTING=OFF "$@" >"$scratch/$name.log" 2>&1 \
    || { cat "$scratch/$name.log" >&2; fail "$name: cmake failed"; }
  grep -- '^-- Programs built: ' "$scratch/$name.log" || true
}

mkdir -p "$scratch"
# Each case: a name, the expected text of its summary, then cmake's arguments.
check() {
  name=$1 want=$2; shift 2
  said=$(configure "$name" "$@")
  echo "$name: $said"
  [ "$(printf '%s\n' "$said" | grep -c .)" = 1 ] || fail "$name: not one summary line: $said"
  case "$said" in
    *"$want"*) ;;
    *) fail "$name: no '$want' in: $said" ;;
  esac
  case "$said" in
    "-- Programs built: "*flowmeters-sim*) ;;
    *) fail "$name: flowmeters-sim not named as built: $said" ;;
  esac
}

check no-json "Left out: flowmeters-export (Debian: " -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
check no-json "nlohmann-json3-dev)" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
check no-pkg-config "Left out: flowmeters-export (Debian: pkg-config" -DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config
if [ "$export_built" = ON ]; then
  check everything ", flowmeters-export" 
  case "$said" in *"Left out"*) fail "everything: something left out: $said" ;; esac
fi
rm -rf "$scratch"
echo "build-summary: ok"
