#!/usr/bin/env bash
# flowmeters against a real kernel's GPIO character device. Boots the small x86-64 kernel
# of tests/vmkernel.sh (built once from Debian's linux-source-6.1 and cached) under qemu
# with an initramfs holding busybox and the built flowmeters, creates a simulated chip
# labelled like a Raspberry Pi 4's header, drives falling edges on the configured lines,
# checks that the stored totals account for every edge driven and that SIGTERM stops the
# daemon with status 0. Then 50 bouncing pulses, five edges each in a row, on GPIO 17
# (meter_0_debounce_ms = 2 in meters.conf) and GPIO 22 (no debounce): the first must count
# 50, the second more; then a reload (SIGHUP) moves the debounce to GPIO 22, and 50 more
# pulses must count 50 there and more on GPIO 17.
#
# usage: tests/kernel_test.sh [BUILD_DIR]   (default: build)
# needs: linux-source-6.1 qemu-system-x86 busybox-static flex bison bc libelf-dev cpio
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work=$build/kernel-test
edges=${KERNEL_TEST_EDGES:-2000}
mkdir -p "$work"
began=$(date +%s)

kernel=$("$top/tests/vmkernel.sh")

# The initramfs: busybox, flowmeters with the shared libraries it loads, settings, init.
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc/flowmeters,var/lib/morvane/flowmeters}
cp /bin/busybox "$root/bin/busybox"
cp "$build/flowmeters" "$root/bin/flowmeters"
for lib in $(ldd "$build/flowmeters" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cat >"$root/etc/flowmeters/settings.txt" <<'SETTINGS'
totalFlowMeters = '3'
flow_GPIO = '17'
flow_GPIO = '22'
flow_GPIO = '27'
flow_GPIO = '0'
flow_GPIO = '0'
flow_GPIO = '0'
flow_GPIO = '0'
flow_GPIO = '0'
flow_GPIO = '0'
flow_GPIO = '0'
calibrationFactor = '4.5'
measSystem = '1'
measType = '3'
viewFormat = '2'
debug = '0'
SETTINGS
cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t configfs configfs /sys/kernel/config
cd /etc/flowmeters
/bin/flowmeters > /dev/null 2> /tmp/nochip
echo "kernel-test: without a chip: status \$? [\$(cat /tmp/nochip)]"
# Two chips; the header's is the second, as on a Pi 5 with an older kernel.
sim=/sys/kernel/config/gpio-sim/header
mkdir \$sim \$sim/bank0 \$sim/bank1
echo 8 > \$sim/bank0/num_lines
echo gpio-other > \$sim/bank0/label
echo 58 > \$sim/bank1/num_lines
echo pinctrl-bcm2711 > \$sim/bank1/label
echo 1 > \$sim/live
lines=/sys/devices/platform/\$(cat \$sim/dev_name)/\$(cat \$sim/bank1/chip_name)
echo "kernel-test: header chip \$(cat \$sim/bank1/chip_name) at \$lines"
/bin/flowmeters > /tmp/out 2> /tmp/err &
fm=\$!
sleep 2
cat /tmp/out
start=\$(date +%s)
n=0
while [ \$n -lt $edges ]; do
  for g in 17 22 27; do
    echo pull-up > \$lines/sim_gpio\$g/pull
  done
  usleep 200
  for g in 17 22 27; do
    echo pull-down > \$lines/sim_gpio\$g/pull
  done
  usleep 200
  n=\$((n + 1))
done
echo "kernel-test: drove $edges falling edges on each of GPIO 17, 22, 27 in \$((\$(date +%s) - start)) s"
sleep 3
for m in 0 1 2; do
  echo "kernel-test: meter \$m totalFlowS \$(cat /var/lib/morvane/flowmeters/totalFlowS_\$m.txt)"
done
echo "kernel-test: stderr [\$(cat /tmp/err)]"
# Start-up with ten meters: each line the daemon prints goes to the kernel log, which
# timestamps it; its first update comes one pass interval after its first pass.
kill \$fm
wait \$fm
echo "kernel-test: SIGTERM: status \$?"
# Bouncing pulses, as a reed switch gives them: five edges in a row on each line, then
# 20 ms low and 20 ms high; from a fresh state.
rm -rf /var/lib/flowmeters /var/lib/morvane/flowmeters/*
mkdir /etc/flowmetersbounce
cd /etc/flowmetersbounce
{ echo "totalFlowMeters = '2'"; echo "flow_GPIO = '17'"; echo "flow_GPIO = '22'"
  for g in 0 0 0 0 0 0 0 0; do echo "flow_GPIO = '\$g'"; done
  echo "calibrationFactor = '4.5'"; echo "measSystem = '1'"; echo "measType = '3'"
  echo "viewFormat = '2'"; echo "debug = '0'"; } > settings.txt
echo "meter_0_debounce_ms = 2" > meters.conf
echo pull-up > \$lines/sim_gpio17/pull
echo pull-up > \$lines/sim_gpio22/pull
/bin/flowmeters > /tmp/bout 2> /tmp/berr &
fm=\$!
sleep 2
g17=\$lines/sim_gpio17/pull
g22=\$lines/sim_gpio22/pull
start=\$(date +%s)
# 50 bouncing pulses on both lines, the debounced one (\$1) first: each edge of the
# other (\$2) wakes the daemon.
bounce() {
  n=0
  while [ \$n -lt 50 ]; do
    echo pull-down > \$1; echo pull-up > \$1; echo pull-down > \$1; echo pull-up > \$1; echo pull-down > \$1
    echo pull-down > \$2; echo pull-up > \$2; echo pull-down > \$2; echo pull-up > \$2; echo pull-down > \$2
    usleep 20000
    echo pull-up > \$g17; echo pull-up > \$g22
    usleep 20000
    n=\$((n + 1))
  done
}
bounce \$g17 \$g22
sleep 2
for m in 0 1; do
  echo "kernel-test: bounce meter \$m totalFlowS \$(cat /var/lib/morvane/flowmeters/totalFlowS_\$m.txt)"
done
# A reload moves the debounce to the other line, which takes it at once: 50 more pulses.
echo "meter_1_debounce_ms = 2" > meters.conf
kill -HUP \$fm
sleep 2
bounce \$g22 \$g17
sleep 2
kill \$fm
wait \$fm
echo "kernel-test: bounce: status \$?, 100 pulses in \$((\$(date +%s) - start)) s, echo [\$(grep '^meter ' /tmp/bout | tr '\\n' ' ')], stderr [\$(cat /tmp/berr)]"
for m in 0 1; do
  echo "kernel-test: reloaded meter \$m totalFlowS \$(cat /var/lib/morvane/flowmeters/totalFlowS_\$m.txt)"
done
mkdir /etc/flowmeters10
cd /etc/flowmeters10
{ echo "totalFlowMeters = '10'"
  for g in 5 6 7 8 9 10 11 12 13 14; do echo "flow_GPIO = '\$g'"; done
  echo "calibrationFactor = '4.5'"; echo "measSystem = '1'"; echo "measType = '3'"
  echo "viewFormat = '3'"; echo "debug = '1'"; } > settings.txt
echo "fm: exec" > /dev/kmsg
/bin/flowmeters | while read line; do echo "fm: \$line" > /dev/kmsg; done &
sleep 3
dmesg | grep "fm: " | head -20 | sed 's/^/kernel-test: kmsg /'
reboot -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

echo "kernel-test: booting"
log=$work/console.log
timeout 600 qemu-system-x86_64 -kernel "$kernel" -initrd "$work/initramfs.cpio" -m 256 -smp 1 -net none \
  -append "console=ttyS0 panic=-1 quiet" -nographic -no-reboot -monitor none </dev/null >"$log" 2>&1 || true
grep -o "kernel-test:.*\|^totalFlowMeters.*" "$log" | tr -d '\r' || true

fail=0
for m in 0 1 2; do
  total=$(sed -n "s/^kernel-test: meter $m totalFlowS \([^ ]*\).*/\1/p" "$log" | tr -d '\r')
  # 270 pulses a litre at 4.5 pulses per second per litre a minute.
  counted=$(awk -v t="${total:-nan}" 'BEGIN { if (t == "nan" || t == "") print -1; else printf "%d\n", t * 270 + 0.5 }')
  echo "kernel-test: meter $m counted $counted of $edges edges"
  [ "$counted" = "$edges" ] || fail=1
done
grep -q "kernel-test: without a chip: status 1 \[flowmeters: find the GPIO header chip: 'pinctrl-bcm2835 or pinctrl-bcm2711 or pinctrl-rp1': no such chip; found no GPIO chip\]" "$log" ||
  { echo "kernel-test: without a chip flowmeters did not stop with its message" >&2; fail=1; }
bounce=()
for m in 0 1; do
  total=$(sed -n "s/^kernel-test: bounce meter $m totalFlowS \([^ ]*\).*/\1/p" "$log" | tr -d '\r')
  bounce+=("$(awk -v t="${total:-nan}" 'BEGIN { if (t == "nan" || t == "") print -1; else printf "%d\n", t * 270 + 0.5 }')")
done
echo "kernel-test: 50 bouncing pulses of 5 edges: with 2 ms debounce counted ${bounce[0]}, without ${bounce[1]}"
[ "${bounce[0]}" = 50 ] || { echo "kernel-test: the debounced meter did not count each bouncing pulse once" >&2; fail=1; }
[ "${bounce[1]}" -gt 50 ] || { echo "kernel-test: the meter without debounce did not count the bounces" >&2; fail=1; }
reloaded=()
for m in 0 1; do
  total=$(sed -n "s/^kernel-test: reloaded meter $m totalFlowS \([^ ]*\).*/\1/p" "$log" | tr -d '\r')
  reloaded+=("$(awk -v t="${total:-nan}" -v b="${bounce[$m]}" 'BEGIN { if (t == "nan" || t == "") print -1; else printf "%d\n", t * 270 + 0.5 - b }')")
done
echo "kernel-test: after a reload that moved the debounce, 50 more: without it counted ${reloaded[0]}, with it ${reloaded[1]}"
[ "${reloaded[1]}" = 50 ] || { echo "kernel-test: the reload's debounce did not reach its line" >&2; fail=1; }
[ "${reloaded[0]}" -gt 50 ] || { echo "kernel-test: the reload left the debounce on the other line" >&2; fail=1; }
grep -q "^kernel-test: bounce: status 0, .* echo \[meter 0 debounce_ms = 2 meter 1 debounce_ms = 2 \], stderr \[\]" "$log" ||
  { echo "kernel-test: the bounce run did not echo its debounces, wrote to stderr or did not stop with status 0" >&2; fail=1; }
grep -q "^kernel-test: SIGTERM: status 0" "$log" || { echo "kernel-test: SIGTERM did not stop flowmeters with status 0" >&2; fail=1; }
grep -q "^kernel-test: header chip gpiochip1 " "$log" || { echo "kernel-test: the header chip is not gpiochip1" >&2; fail=1; }
# Exec to the first pass: the first trace line (an update, one interval after the first
# pass) less that interval.
startup=$(tr -d '\r' <"$log" | awk -F'[][]' '
  / fm: exec$/ { exec = $2 }
  / fm: totalFlowMeters / { first = $2 }
  / fm: debug             = 1$/ { echo = 1; next }
  echo && / fm: / { printf "%.1f ms (%.1f ms to the settings echo, %.1f ms from it)", ($2 - exec - 1.001) * 1000,
    (first - exec) * 1000, ($2 - first - 1.001) * 1000; exit }')
echo "kernel-test: start-up with ten meters on the character-device library, exec to first pass: ${startup:-?} (emulated CPU)"
[ -n "$startup" ] || { echo "kernel-test: no start-up figure" >&2; fail=1; }
grep -q "^kernel-test: stderr \[\]" "$log" || { echo "kernel-test: flowmeters wrote to standard error" >&2; fail=1; }
echo "kernel-test: $( [ $fail = 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - began )) s"
exit $fail
