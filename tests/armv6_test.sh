#!/usr/bin/env bash
# An armhf build for ARMv7 and an ARMv6 board (Pi 1, Zero, Zero W): shows why the two do
# not go together and that the package says so at install instead of the daemon dying
# of SIGILL.
#  1. What every link takes in from the toolchain (start files, libgcc, libc_nonshared,
#     the loader) and the built binaries, by readelf -A: Debian's armhf toolchain is
#     ARMv7 Thumb-2 throughout, so no compiler flag makes an ARMv6 binary of it.
#  2. The built flowmeters-sim under qemu-arm: it starts on a Cortex-A7 (a Pi 2's CPU),
#     and dies of SIGILL on an ARM1176 (a Pi 1's and a Zero's).
#  3. The package's preinst: refuses armv6l with its one line and status 1; takes
#     armv7l, armv8l and aarch64; takes any CPU when installing into another root.
#  4. Given a .deb too: that its preinst is the one checked here.
#
# usage: tests/armv6_test.sh BUILD_DIR [DEB]   (an armhf build, cmake/armhf.cmake)
# needs: binutils (readelf), qemu-user (qemu-arm), Debian's armhf cross toolchain
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [DEB]" >&2; exit 2; }
build=$(cd "$1" && pwd)
deb=${2:-}
fail=0
say() { echo "armv6: $*"; }
bad() { echo "armv6: FAIL: $*" >&2; fail=1; }

# The compiler the build found (a toolchain file's choice is not in the cache).
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
[ -x "$cxx" ] || { echo "armv6: no C++ compiler recorded in $build/CMakeFiles" >&2; exit 1; }
sysroot=/usr/$("$cxx" -dumpmachine)
preinst=$build/preinst
[ -f "$preinst" ] || { echo "armv6: no $preinst: is $build an armhf build for ARMv7?" >&2; exit 1; }

# 1. The architecture tags, as "v7 Thumb-2" per file (members of an archive: every
# distinct pair with its count).
tags() {
  readelf -A "$1" 2>/dev/null | awk '/Tag_CPU_arch:/ { a = $2 } /Tag_THUMB_ISA_use:/ { print a " " $2; a = "" }' |
    sort | uniq -c | awk '{ printf "%s%s %s (%d)", (NR > 1 ? ", " : ""), $2, $3, $1 }'
}
for name in crt1.o crti.o crtbegin.o crtend.o crtn.o libgcc.a libc_nonshared.a libstdc++.so libgcc_s.so.1; do
  path=$("$cxx" -print-file-name="$name")
  [ -f "$path" ] || { bad "the toolchain has no $name"; continue; }
  say "toolchain $name: $(tags "$path")"
done
say "toolchain loader: $(tags "$sysroot/lib/ld-linux-armhf.so.3")"
for program in flowmeters flowmeters-sim; do
  got=$(tags "$build/$program")
  say "built $program: $got"
  case "$got" in v7*) ;; *) bad "$program is not tagged ARMv7 ($got): the preinst's reason is gone" ;; esac
done

# 2. The binary on the two CPUs. A settings file that stops the start-up keeps the
# daemon from running on this host.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "totalFlowMeters = 'none'" >"$scratch/settings.txt"
run() { # CPU: prints the status
  local status=0
  # The subshell's own stderr would get the shell's "Illegal instruction".
  (cd "$scratch" && timeout 60 qemu-arm -L "$sysroot" -cpu "$1" "$build/flowmeters-sim" </dev/null \
    >"$scratch/out" 2>"$scratch/err") 2>/dev/null || status=$?
  echo $status
}
status=$(run cortex-a7)
if [ "$status" = 1 ] && grep -q '^flowmeters: ' "$scratch/err"; then
  say "Cortex-A7 (Pi 2): starts, reads the settings, stops on them with status 1"
else
  bad "on a Cortex-A7 flowmeters-sim gave status $status: $(head -c 300 "$scratch/err")"
fi
status=$(run arm1176)
if [ "$status" = 132 ]; then
  say "ARM1176 (Pi 1, Zero): killed by SIGILL"
else
  bad "on an ARM1176 flowmeters-sim gave status $status, not SIGILL (132): if it runs there now, the preinst may go"
fi

# 3. The preinst under a uname that says what the board says.
mkdir "$scratch/bin"
preinst_as() { # MACHINE ARG [DPKG_ROOT]: prints the status and the stderr
  printf '#!/bin/sh\necho %s\n' "$1" >"$scratch/bin/uname"
  chmod +x "$scratch/bin/uname"
  local status=0
  PATH=$scratch/bin:$PATH DPKG_ROOT=${3:-} sh "$preinst" "$2" 2>"$scratch/err" || status=$?
  echo "$status $(cat "$scratch/err")" | sed 's/ $//'
}
refusal="flowmeters: install: 'armv6l': this package is built for ARMv7 and later; build it on this board from the sources (README, Raspberry Pi quick start)"
while IFS='|' read -r machine arg root want; do
  got=$(preinst_as "$machine" "$arg" "$root")
  if [ "$got" = "$want" ]; then
    say "preinst $arg on $machine${root:+ into $root}: status ${got%% *}"
  else
    bad "preinst $arg on $machine${root:+ into $root}: got [$got], want [$want]"
  fi
done <<EOF
armv6l|install||1 $refusal
armv6l|upgrade||1 $refusal
armv7l|install||0
armv8l|install||0
aarch64|install||0
armv6l|install|/srv/image|0
armv6l|abort-upgrade||0
EOF

# 4. The package carries that preinst.
if [ -n "$deb" ]; then
  if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./preinst 2>/dev/null | cmp -s - "$preinst"; then
    say "$(basename "$deb") carries this preinst"
  else
    bad "$(basename "$deb") does not carry $preinst"
  fi
fi

[ $fail = 0 ] && say "passed" || say "FAILED"
exit $fail
