#!/usr/bin/env bash
# The armhf build (cmake/armhf.cmake) on every 32-bit Pi, the ARMv6 ones (Pi 1, Zero,
# Zero W) included, and the refusal of older CPUs at install:
#  1. What every link takes in from the toolchain (start files, libgcc, the C and C++
#     libraries) and the built programs, by readelf -A: nothing newer than ARMv6KZ, VFP
#     arithmetic with the base calling convention, no program interpreter, no library
#     needed. flowmeters-export, where built, is tagged ARMv7 for one reason: OpenSSL's
#     64-bit atomics come from libatomic, which holds ARMv7 variants beside the others
#     and picks one at start (IFUNC); the program must have those IFUNCs.
#  2. The built programs under qemu-arm: they start, read the settings and stop on them
#     with status 1 on an ARM1136 and an ARM1176 (a Pi 1's and a Zero's CPU) and on a
#     Cortex-A7 (a Pi 2's); on an ARM926, ARMv5, the daemon's dies of SIGILL, which is why
#     the preinst refuses such a CPU. flowmeters-export likewise stops on a missing
#     config (its own tests run on the ARM1176 in the suite).
#  3. The package's preinst: refuses armv5tel and armv4tl with its one line and status 1;
#     takes armv6l, armv7l, armv8l and aarch64; takes any CPU when installing into
#     another root.
#  4. Given a .deb too: that it carries that preinst, and that its own (stripped)
#     programs pass 1 and 2.
#
# usage: tests/armv6_test.sh BUILD_DIR [DEB]   (an armhf build, cmake/armhf.cmake)
# needs: binutils (readelf), qemu-user (qemu-arm), Debian's armel cross toolchain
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
flags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$build/CMakeCache.txt")
preinst=$build/preinst
[ -f "$preinst" ] || { echo "armv6: no $preinst: is $build a 32-bit ARM build?" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# 1. The architecture tags, as "v5TE (1752)" per file: every distinct Tag_CPU_arch with
# the number of objects that carry it (one for a program).
tags() {
  readelf -A "$1" 2>/dev/null | awk '/Tag_CPU_arch:/ { print $2 }' | sort | uniq -c |
    awk '{ printf "%s%s (%d)", (NR > 1 ? ", " : ""), $2, $1 }'
}
# Whether every tag is one the ARM1176 (v6KZ) runs: v4 to v6K; not v6T2 (Thumb-2), v7 or
# later.
old_enough() { ! readelf -A "$1" 2>/dev/null | awk '/Tag_CPU_arch:/ { print $2 }' | grep -qvxE 'v4T?|v5T(E|EJ)?|v6(K|KZ)?'; }
# shellcheck disable=SC2086 # the flags are words
for name in crt1.o crti.o crtbeginT.o crtend.o crtn.o libgcc.a libgcc_eh.a libc.a libm.a libstdc++.a; do
  path=$("$cxx" $flags -print-file-name="$name")
  [ -f "$path" ] || { bad "the toolchain has no $name"; continue; }
  if old_enough "$path"; then say "toolchain $name: $(tags "$path")"; else bad "toolchain $name: $(tags "$path")"; fi
done
programs=(flowmeters flowmeters-sim flowmeters-calibrate)
[ -f "$build/flowmeters-export" ] && programs+=(flowmeters-export)
check_program() { # PATH NAME
  local got fp ifuncs
  got=$(tags "$1")
  fp=$(readelf -A "$1" | sed -n 's/^ *Tag_FP_arch: *//p')
  # A stripped program keeps no symbols: its IFUNCs are its IRELATIVE relocations.
  if readelf -SW "$1" | grep -q ' \.symtab '; then
    ifuncs=$(readelf -sW "$1" | awk '$4 == "IFUNC" && $8 ~ /^__atomic_/' | wc -l)
  else
    ifuncs=$(readelf -rW "$1" | grep -c R_ARM_IRELATIVE || true)
  fi
  case "$got" in
  "v6KZ (1)") say "$2: $got, FP ${fp:-none}, $(readelf -A "$1" | grep -q Tag_ABI_VFP_args || echo 'base calling convention')" ;;
  "v7 (1)")
    if [ "${2##* }" = flowmeters-export ] && [ "$ifuncs" -gt 0 ]; then
      say "$2: $got from libatomic's ARMv7 variants, picked at start by $ifuncs IFUNCs; FP ${fp:-none}"
    else
      bad "$2 is tagged [$got], not v6KZ"
    fi
    ;;
  *) bad "$2 is tagged [$got], not v6KZ" ;;
  esac
  [ "$fp" = VFPv2 ] || bad "$2: Tag_FP_arch ${fp:-none}, not VFPv2"
  ! readelf -A "$1" | grep -q Tag_ABI_VFP_args || bad "$2 passes floats in VFP registers: armel's libraries do not"
  if readelf -lW "$1" | grep -q 'Requesting program interpreter' || readelf -dW "$1" 2>/dev/null | grep -q '(NEEDED)'; then
    bad "$2 is not static: $(readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
  fi
}

# 2. A program on a CPU. A settings file that stops the start-up keeps the daemon from
# running on this host.
echo "totalFlowMeters = 'none'" >"$scratch/settings.txt"
run() { # PROGRAM CPU: prints the status
  local status=0
  # The subshell's own stderr would get the shell's "Illegal instruction".
  (cd "$scratch" && timeout 60 qemu-arm -cpu "$2" "$1" </dev/null >"$scratch/out" 2>"$scratch/err") 2>/dev/null ||
    status=$?
  echo $status
}
check_cpus() { # PATH NAME
  local cpu board status
  for cpu in arm1136:'ARMv6, as the ARM1176' arm1176:'Pi 1, Zero, Zero W' cortex-a7:'Pi 2'; do
    board=${cpu#*:}
    cpu=${cpu%%:*}
    status=$(run "$1" "$cpu")
    if [ "$status" = 1 ] && grep -q '^flowmeters: ' "$scratch/err"; then
      say "$2 on $cpu ($board): starts, reads the settings, stops on them with status 1"
    else
      bad "$2 on $cpu gave status $status: $(head -c 300 "$scratch/err")"
    fi
  done
  status=$(run "$1" arm926)
  [ "$status" = 132 ] && say "$2 on arm926 (ARMv5): killed by SIGILL" ||
    bad "$2 on an ARM926 gave status $status, not SIGILL (132): the preinst's refusal of ARMv5 may go"
}
for program in flowmeters flowmeters-sim; do
  check_program "$build/$program" "built $program"
  check_cpus "$build/$program" "built $program"
done
# The calibration helper: its build, and its usage line on the Pis' CPUs.
check_program "$build/flowmeters-calibrate" "built flowmeters-calibrate"
check_calibrate() { # PATH NAME
  local cpu status
  for cpu in arm1176 cortex-a7; do
    status=$(run "$1" "$cpu")
    if [ "$status" = 1 ] && grep -q '^flowmeters-calibrate: ' "$scratch/err"; then
      say "$2 on $cpu: starts, refuses no arguments with status 1"
    else
      bad "$2 on $cpu gave status $status: $(head -c 300 "$scratch/err")"
    fi
  done
}
check_calibrate "$build/flowmeters-calibrate" "built flowmeters-calibrate"
# The companion on a config that is not there: its one line and status 1.
check_export() { # PATH NAME
  local cpu status
  for cpu in arm1176 cortex-a7; do
    status=0
    (cd "$scratch" && timeout 60 qemu-arm -cpu "$cpu" "$1" --check "$scratch/none.conf" </dev/null \
      >"$scratch/out" 2>"$scratch/err") 2>/dev/null || status=$?
    if [ "$status" = 1 ] && grep -q "^flowmeters-export: .*none.conf" "$scratch/err"; then
      say "$2 on $cpu: starts, stops on the missing config with status 1"
    else
      bad "$2 on $cpu gave status $status: $(head -c 300 "$scratch/err")"
    fi
  done
}
if [ -f "$build/flowmeters-export" ]; then
  check_program "$build/flowmeters-export" "built flowmeters-export"
  check_export "$build/flowmeters-export" "built flowmeters-export"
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
refusal() { echo "flowmeters: install: '$1': this package is built for ARMv6 and later; build it on this board from the sources (README, Raspberry Pi quick start)"; }
while IFS='|' read -r machine arg root want; do
  got=$(preinst_as "$machine" "$arg" "$root")
  if [ "$got" = "$want" ]; then
    say "preinst $arg on $machine${root:+ into $root}: status ${got%% *}"
  else
    bad "preinst $arg on $machine${root:+ into $root}: got [$got], want [$want]"
  fi
done <<EOF
armv5tel|install||1 $(refusal armv5tel)
armv5tel|upgrade||1 $(refusal armv5tel)
armv4tl|install||1 $(refusal armv4tl)
armv6l|install||0
armv6l|upgrade||0
armv7l|install||0
armv8l|install||0
aarch64|install||0
armv5tel|install|/srv/image|0
armv5tel|abort-upgrade||0
EOF

# 4. The package carries that preinst and programs that pass 1 and 2.
if [ -n "$deb" ]; then
  if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./preinst 2>/dev/null | cmp -s - "$preinst"; then
    say "$(basename "$deb") carries this preinst"
  else
    bad "$(basename "$deb") does not carry $preinst"
  fi
  dpkg-deb -x "$deb" "$scratch/deb"
  for program in "${programs[@]}"; do
    [ -f "$scratch/deb/usr/bin/$program" ] || { bad "$(basename "$deb") has no usr/bin/$program"; continue; }
    check_program "$scratch/deb/usr/bin/$program" "packaged $program"
    if [ "$program" = flowmeters-export ]; then
      check_export "$scratch/deb/usr/bin/$program" "packaged $program"
    elif [ "$program" = flowmeters-calibrate ]; then
      check_calibrate "$scratch/deb/usr/bin/$program" "packaged $program"
    else
      check_cpus "$scratch/deb/usr/bin/$program" "packaged $program"
    fi
  done
fi

[ $fail = 0 ] && say "passed" || say "FAILED"
exit $fail
