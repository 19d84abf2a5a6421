#!/usr/bin/env bash
# flowmeters on real ARM kernels: the cross-built programs against the GPIO character
# device and gpio-sim of Linux 6.1 under qemu, in four combinations:
#   arm64 program on the arm64 kernel, armhf program on the arm64 kernel (compat layer),
#   armhf program on the armv7 kernel (qemu's virt machine for these three), and
#   armhf program on the Pi Zero's kernel (qemu's raspi0: ARM1176, BCM2835, ARMv6).
# Three VMs run side by side, one vCPU each (with two, gpio-sim under a loaded host was
# seen to merge two edges into one event); the arm64 VM runs its two combinations one
# after the other. In each, the guest's /init (tests/vm/arm/guest.c) drives paced falling
# edges on GPIO 17, 22 and 27 of a chip with a Pi header's label that is not gpiochip0
# (pinctrl-bcm2711, a Pi 4's; on the Zero pinctrl-bcm2835, its own), then 3000 more on
# GPIO 17 while the daemon is stopped with SIGSTOP, so that the kernel's 1024-event
# buffer overflows; it removes the chip under the running daemon and stops the daemon
# with SIGTERM. The armv7 and Zero VMs also start it on chips with the other two labels.
# Then each binary counts 50 bouncing pulses (five edges within 1 ms each) on GPIO 17,
# with meter_0_debounce_ms = 2 in meters.conf, and on GPIO 22, without.
# Here every edge must be in the published and the saved totals, the overflow must be
# said once on standard error with the number the kernel dropped, the removal once per
# line, nothing else may be said there, and the exit status must be 0; the debounced
# meter must count each bouncing pulse once, through the kernel's debounce of 2000 µs on
# its line, and the other more than once.
#
# usage: tests/arm_kernel_test.sh ARMHF ARM64
#        (each a build directory of cmake/armhf.cmake or cmake/arm64.cmake with the
#        target flowmeters built, or that build's .deb, whose own usr/bin/flowmeters is
#        then run; logs go to arm-kernel-test beside the first)
# needs: linux-source-6.1 qemu-system-arm gcc-aarch64-linux-gnu gcc-arm-linux-gnueabi
#        (Debian's cross C libraries: the guest's libraries come from them) flex bison bc
#        make gcc xz-utils cpio util-linux dpkg
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# = 2 ] || { echo "usage: $0 ARMHF ARM64" >&2; exit 2; }
began=$(date +%s)
say() { echo "arm-kernel-test: $*"; }
die() { echo "arm-kernel-test: FAILED: $*" >&2; exit 1; }
if [ -d "$1" ]; then work=$(cd "$1" && pwd)/arm-kernel-test; else work=$(cd "$(dirname "$1")" && pwd)/arm-kernel-test; fi
rm -rf "$work"
mkdir -p "$work"
# The program to test: BUILD/flowmeters, or usr/bin/flowmeters of the .deb.
program() { # BUILD_OR_DEB NAME
  if [ -d "$1" ]; then
    echo "$(cd "$1" && pwd)/flowmeters"
  else
    dpkg-deb -x "$1" "$work/$2-deb" || die "$1 is neither a build directory nor a package"
    echo "$work/$2-deb/usr/bin/flowmeters"
  fi
}
armhf=$(program "$1" armhf)
arm64=$(program "$2" arm64)

for tool in qemu-system-aarch64 qemu-system-arm aarch64-linux-gnu-gcc arm-linux-gnueabi-gcc readelf cpio; do
  command -v "$tool" >/dev/null || die "$tool is missing (see needs: at the top of $0)"
done
machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
[ "$(machine "$armhf")" = ARM ] || die "$armhf is not a 32-bit ARM program"
[ "$(machine "$arm64")" = AArch64 ] || die "$arm64 is not an AArch64 program"

kernels=$("$top/tests/vm/arm/kernels.sh") || die "the ARM kernels did not build"

# Copies a program and, when it is dynamically linked, everything it loads, from Debian's
# cross libraries of triple, to where the guest's loader looks: its interpreter path and
# /lib/TRIPLE.
install_program() { # ROOT PROGRAM TRIPLE DEST
  local root=$1 program=$2 triple=$3 dest=$4 interp lib
  install -D -m 755 "$program" "$root$dest"
  interp=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  if [ -z "$interp" ]; then
    ! readelf -d "$program" | grep -q '(NEEDED)' || die "$program needs libraries but has no program interpreter"
    return 0
  fi
  install -D "/usr/$triple/lib/$(basename "$interp")" "$root$interp"
  local queue=("$program")
  while [ ${#queue[@]} -gt 0 ]; do
    for lib in $(readelf -d "${queue[0]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -e "$root/lib/$triple/$lib" ] && continue
      [ -e "/usr/$triple/lib/$lib" ] || die "$lib, needed by ${queue[0]}, is not in /usr/$triple/lib"
      install -D "$(readlink -f "/usr/$triple/lib/$lib")" "$root/lib/$triple/$lib"
      queue+=("/usr/$triple/lib/$lib")
    done
    queue=("${queue[@]:1}")
  done
}

# One initramfs per VM: the static /init for its architecture and the programs to test.
# The 32-bit init is armel's, for the ARM1176 (it runs on ARMv7 too).
make_initramfs() { # NAME INIT_TRIPLE INIT_FLAGS (ARCH PROGRAM TRIPLE)...
  local name=$1 init_triple=$2 root=$work/$1-root
  # shellcheck disable=SC2206 # the flags are words
  local flags=($3)
  shift 3
  mkdir -p "$root"/{dev,proc,sys,tmp,etc}
  "$init_triple-gcc" -static -O2 "${flags[@]}" -Wall -Wextra -Werror -o "$root/init" "$top/tests/vm/arm/guest.c" -lm
  while [ $# -gt 0 ]; do
    install_program "$root" "$2" "$3" "/bin/flowmeters-$1"
    shift 3
  done
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/$name.cpio"
}
armv6_flags="-march=armv6kz -mfpu=vfp -mfloat-abi=softfp"
make_initramfs arm64 aarch64-linux-gnu "" arm64 "$arm64" aarch64-linux-gnu armhf "$armhf" arm-linux-gnueabi
make_initramfs armv7 arm-linux-gnueabi "$armv6_flags" armhf "$armhf" arm-linux-gnueabi
make_initramfs raspi0 arm-linux-gnueabi "$armv6_flags" armhf "$armhf" arm-linux-gnueabi

say "booting the arm64, armv7 and Pi Zero VMs (kernels in $kernels)"
booting=$(date +%s)
vm() { # LOG QEMU ARGS...
  local log=$1
  shift
  timeout 480 "$@" -smp 1 -nic none -nographic -no-reboot -monitor none </dev/null >"$log" 2>&1 || true
}
# Every guest waits for each edge's interrupt before the next (armtest.wait=1): without,
# a loaded host was seen to merge two edges of the armv7 VM into one.
append="console=ttyAMA0 quiet panic=-1 armtest.wait=1"
vm "$work/arm64.log" qemu-system-aarch64 -M virt -cpu cortex-a57 -m 256 -kernel "$kernels/Image" \
  -initrd "$work/arm64.cpio" -append "$append armtest.runs=arm64,armhf" &
vm64=$!
vm "$work/armv7.log" qemu-system-arm -M virt -cpu cortex-a15 -m 256 -kernel "$kernels/zImage" \
  -initrd "$work/armv7.cpio" -append "$append armtest.runs=armhf armtest.labels=1" &
vm32=$!
# The Zero has 512 MiB, as qemu's raspi0 insists. Its clock runs on the instructions
# executed, skipping idle time (icount, sleep=off): on the host's clock, a loaded host
# stalled the guest between reading the BCM2835 timer and setting its compare register,
# the match was missed, and every timer in the guest stopped.
vm "$work/raspi0.log" qemu-system-arm -M raspi0 -m 512 -icount shift=auto,sleep=off \
  -kernel "$kernels/zImage-raspi0" -dtb "$kernels/bcm2835-rpi-zero.dtb" -initrd "$work/raspi0.cpio" \
  -append "$append armtest.runs=armhf armtest.header=pinctrl-bcm2835 armtest.labels=1" &
vmzero=$!
wait $vm64 $vm32 $vmzero
booted=$(( $(date +%s) - booting ))
for vm in arm64 armv7 raspi0; do
  tr -d '\r' <"$work/$vm.log" | grep '^arm-test: ' >"$work/$vm.report" || true
done

# Judging: each failure prints its line; the summary per combination follows.
fail=0
bad() { echo "arm-kernel-test: FAIL: $*" >&2; fail=1; }
# Whether total (litres) is count edges at 270 edges a litre: it rounds to the count and
# is within 1e-6 of it, relative. The daemon adds each update's volume from a float rate,
# exact to 2^-24 relative, so 4350 edges may be off by up to 2.6e-4 of an edge; a bound
# of 1e-4 of an edge would fail a correct daemon now and then.
exact() { awk -v t="$1" -v n="$2" 'BEGIN { if (t !~ /^[0-9.eE+-]+$/) exit 1; c = t * 270; d = c - n; if (d < 0) d = -d
  exit !(int(c + 0.5) == n && d <= 1e-6 * n) }'; }
# |total x 270 - count|, for the record.
deviation() { awk -v t="$1" -v n="$2" 'BEGIN { d = t * 270 - n; if (d < 0) d = -d; printf "%.2g\n", d }'; }
edges() { awk -v t="$1" 'BEGIN { if (t !~ /^[0-9.eE+-]+$/) print "none"; else printf "%d\n", t * 270 + (t < 0 ? -0.5 : 0.5) }'; }

gpios=(17 22 27)
paced=(1350 810 540)
overflow=3000
kernel_buffer=1024

judge() { # COMBINATION REPORT HEADER_LABEL LABELS
  local c=$1 report=$2 label=$3 labels=$4 lines line driven k g t want got
  lines=$(sed -n "s/^arm-test: $c //p" "$report")
  local kernel
  kernel=$(sed -n 's/^arm-test: - kernel \([^ ]*\) \([^ ]*\) .*/\1 \2/p' "$report")
  say "== $c (kernel ${kernel:-unknown})"
  if ! grep -q '^end after' <<<"$lines"; then
    bad "$c: the guest did not finish (see ${report%.report}.log)"
  fi
  grep '^error' <<<"$lines" | sed "s/^/arm-kernel-test: FAIL: $c: /" >&2 && fail=1
  local chips header
  chips=$(grep -m1 "($label)\$" <<<"$lines" || true)
  header=$(sed -n 's/^chips gpiochip[0-9]* (gpio-other) then \(gpiochip[0-9]*\) .*/\1/p' <<<"$chips")
  [ -n "$header" ] && [ "$header" != gpiochip0 ] || bad "$c: the header chip is missing or gpiochip0: [$chips]"
  grep -q '^lines requested: ' <<<"$lines" || bad "$c: the daemon did not request its lines"

  local summary=() worst=0
  for k in 0 1 2; do
    g=${gpios[$k]}
    for phase in paced overflow removed final; do
      want=${paced[$k]}
      [ $phase != paced ] && [ $k = 0 ] && want=$((want + overflow))
      line=$(grep -m1 "^$phase meter $k gpio $g driven " <<<"$lines" || true)
      driven=$(cut -d' ' -f7 <<<"$line")
      t=$(sed -n 's/.* totalFlowS //p' <<<"$line")
      got=$(edges "${t:-none}")
      [ "$driven" = "$want" ] || bad "$c: $phase: GPIO $g: ${driven:-no} edges driven, not $want"
      exact "${t:-none}" "$want" || bad "$c: $phase: GPIO $g: $want edges driven, totalFlowS '${t:-none}' is $got edges"
      [ "$got" = none ] || worst=$(awk -v a="$worst" -v b="$(deviation "$t" "$want")" 'BEGIN { print (b > a ? b : a) }')
      [ $phase = paced ] && summary+=("GPIO $g: driven $want, counted $got")
      [ $phase = overflow ] && [ $k = 0 ] && summary+=("after $overflow more while stopped: driven $want, counted $got")
    done
    want=${paced[$k]}
    [ $k = 0 ] && want=$((want + overflow))
    t=$(sed -n "s/^saved sequence [0-9]* meter $k total //p" <<<"$lines")
    exact "${t:-none}" "$want" || bad "$c: saved total of GPIO $g '${t:-none}' is not $want edges"
  done
  printf 'arm-kernel-test:   %s\n' "${summary[@]}"
  say "  largest |totalFlowS x 270 - edges|: $worst"

  local exit_line stderr count dropped
  exit_line=$(grep -m1 '^exit ' <<<"$lines" || true)
  [ "$exit_line" = "exit status 0" ] || bad "$c: SIGTERM: ${exit_line:-no exit reported}"
  # The first stderr block belongs to the counting run; a label run's follows its label.
  stderr=$(awk '/^stderr lines / { exit } /^stderr: / { sub(/^stderr: /, ""); print }' <<<"$lines")
  count=$(grep -m1 '^stderr lines ' <<<"$lines" | cut -d' ' -f3)
  dropped=$(sed -n "s|^flowmeters: count GPIO edges: '/dev/$header line ${gpios[0]}': the kernel's event buffer overflowed and dropped \([0-9]*\) events; counted from their sequence numbers\$|\1|p" <<<"$stderr")
  # The chip removed under the running daemon: one line for each of its lines, each said
  # once; the daemon neither dies nor spins, and its totals stay (checked above).
  local gone=0 removal cpu
  for g in "${gpios[@]}"; do
    grep -qxF "flowmeters: read GPIO edge events: '/dev/$header line $g': No such device" <<<"$stderr" &&
      gone=$((gone + 1))
  done
  if [ "${count:-}" != 4 ] || [ -z "$dropped" ] || [ $gone != 3 ]; then
    bad "$c: standard error should hold the one overflow message and one removal message per line; it holds ${count:-?} lines"
    [ -z "$stderr" ] || sed 's/^/    /' <<<"$stderr" >&2
  fi
  removal=$(grep -m1 '^removed chip: ' <<<"$lines" || true)
  cpu=$(sed -n 's/^removed chip: daemon running, cpu \([0-9]*\) ms in 5 s$/\1/p' <<<"$removal")
  [ -n "$cpu" ] && [ "$cpu" -lt 500 ] || bad "$c: after the chip was removed: ${removal:-nothing reported} (the daemon must run on, using under 500 ms of CPU in 5 s)"
  say "  chip removed while running: $gone of 3 lines reported, daemon running, ${cpu:-?} ms of CPU in the next 5 s, totals still published"
  # Every paced edge was read before SIGSTOP, so the kernel kept the newest 1024 of the
  # 3000 and dropped the rest.
  [ -z "$dropped" ] || [ "$dropped" = $((overflow - kernel_buffer)) ] ||
    bad "$c: the message says $dropped dropped; the kernel dropped $((overflow - kernel_buffer))"
  say "  overflow: $overflow edges on GPIO ${gpios[0]} while stopped, kernel dropped ${dropped:-?} (message on stderr)"
  say "  header chip $header; SIGTERM: ${exit_line:-?}; stderr lines ${count:-?}; $(grep -m1 '^paced edges in' <<<"$lines" || echo 'paced edges in ?'); combination took $(sed -n 's/^end after //p' <<<"$lines" | head -1)"

  local us bounced plain burst
  us=$(sed -n 's/^bounce debounce_us gpio 17 \([0-9-]*\) gpio 22 \([0-9-]*\)$/\1 \2/p' <<<"$lines")
  [ "$us" = "2000 0" ] || bad "$c: bounce: the lines' debounce is '${us:-not reported}' µs, not 2000 on GPIO 17 and 0 on GPIO 22"
  t=$(sed -n 's/^bounce meter 0 gpio 17 pulses 50 totalFlowS //p' <<<"$lines")
  bounced=$(edges "${t:-none}")
  t=$(sed -n 's/^bounce meter 1 gpio 22 pulses 50 totalFlowS //p' <<<"$lines")
  plain=$(edges "${t:-none}")
  [ "$bounced" = 50 ] || bad "$c: bounce: 50 pulses of 5 edges on GPIO 17 with 2 ms debounce counted $bounced"
  [ "$plain" != none ] && [ "$plain" -gt 50 ] || bad "$c: bounce: 50 pulses of 5 edges on GPIO 22 without debounce counted $plain, not more"
  grep -qx 'bounce exit 0' <<<"$lines" || bad "$c: bounce: $(grep -m1 '^bounce exit' <<<"$lines" || echo 'no exit reported')"
  grep -qx 'bounce stderr lines 0' <<<"$lines" || bad "$c: bounce: standard error: $(grep '^bounce stderr' <<<"$lines" | tr '\n' ' ')"
  burst=$(sed -n 's/^bounce pulses .*, longest burst //p' <<<"$lines")
  say "  50 bouncing pulses of 5 edges (longest burst ${burst:-?}): with 2 ms debounce counted $bounced, without $plain"

  [ "$labels" = 1 ] || return 0
  local name
  for name in pinctrl-bcm2835 pinctrl-bcm2711 pinctrl-rp1; do
    [ "$name" != "$label" ] || continue
    local block
    block=$(awk -v n="$name" '$0 ~ "^chips .*\\(" n "\\)$" { on = 1 } on { print } on && /^stderr lines / { exit }' <<<"$lines")
    t=$(sed -n "s/^label $name meter 0 gpio 17 driven 27 totalFlowS //p" <<<"$block")
    exact "${t:-none}" 27 || bad "$c: $name: 27 edges driven on GPIO 17, totalFlowS '${t:-none}'"
    grep -qx 'exit status 0' <<<"$block" || bad "$c: $name: SIGTERM: $(grep -m1 '^exit ' <<<"$block" || echo 'no exit reported')"
    grep -qx 'stderr lines 0' <<<"$block" || bad "$c: $name: standard error: $(grep '^stderr' <<<"$block" | tr '\n' ' ')"
    say "  label $name: found as $(sed -n 's/^chips gpiochip[0-9]* (gpio-other) then \(gpiochip[0-9]*\) .*/\1/p' <<<"$block"), 27 edges driven, $(edges "${t:-none}") counted"
  done
}

judge arm64-on-arm64 "$work/arm64.report" pinctrl-bcm2711 0
judge armhf-on-arm64 "$work/arm64.report" pinctrl-bcm2711 0
judge armhf-on-armv7 "$work/armv7.report" pinctrl-bcm2711 1
judge armhf-on-armv6 "$work/raspi0.report" pinctrl-bcm2835 1
for vm in arm64 armv7 raspi0; do
  grep -q '^arm-test: - done' "$work/$vm.report" || bad "the $vm VM did not finish: $work/$vm.log"
done
say "the VMs ran for $booted s; logs in $work"
say "$( [ $fail = 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - began )) s"
exit $fail
