#!/usr/bin/env bash
# Power cuts under qemu: flowmeters-sim, restarted after a history that a SIGTERM saved,
# keeps three paced flows on each of ten cases (ext4, ext4 mounted noauto_da_alloc, f2fs,
# xfs, btrfs; each with the data directory on a tmpfs and the state on the disk,
# "service", or both on the disk, "disk"), all in one guest; the host kills qemu at a
# random moment, boots again on the same disk images and checks that every daemon starts,
# publishes at start, continues from a total it produced, not below the last durable one,
# not above what was fed, having lost at most the durable interval and 5 s of flow; and
# that SIGTERM counts the pulses fed after the start, publishes them, makes them durable
# and exits 0. Beside each daemon flowmeters-export keeps its history on the same disk,
# written every second: after the cut it must open without being moved aside, pass
# SQLite's integrity check, hold consistent hours (each hour's litres its total less the
# one before, from a total the daemon published) and have lost at most HISTORY_LOSS_LIMIT
# (tests/vm/powercut.py) seconds of flow. Published files that a cut left broken on a disk (they are never synced)
# are counted in the table's last column, cuts with any: the daemon must start on them.
#
# usage: tests/powercut_test.sh BUILD_DIR   (uses BUILD_DIR/flowmeters-sim and
#        BUILD_DIR/flowmeters-export; logs in
#        BUILD_DIR/powercut/)
# knobs: CUTS=N cuts per timing class (default 1: one early, one near the durable
#        interval, one past it); JOBS=N VMs at a time (default 2); SEED=N repeats a run's
#        cut moments; FS=ext4,xfs,... a subset of the file systems; CLASSES=early,...;
#        KEEP_IMAGES=bad|all|none: disk images kept, by default of file systems that failed
# needs: qemu-system-x86 busybox-static e2fsprogs f2fs-tools xfsprogs btrfs-progs python3
#        cpio gcc libsqlite3-dev, and what tests/vmkernel.sh needs to build the kernel once
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$build/powercut
began=$(date +%s)

missing=
for tool in qemu-system-x86_64 busybox mkfs.ext4 mkfs.f2fs mkfs.xfs mkfs.btrfs python3 cpio cc; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
[ -z "$missing" ] || { echo "powercut: missing$missing (qemu-system-x86 busybox-static e2fsprogs f2fs-tools xfsprogs btrfs-progs python3 cpio gcc)" >&2; exit 1; }
for program in flowmeters-sim flowmeters-export; do
  [ -x "$build/$program" ] || { echo "powercut: no $build/$program" >&2; exit 1; }
done
busybox=$(command -v busybox)
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
  ldd "$busybox" 2>&1 | grep -q 'not a dynamic' || { echo "powercut: $busybox is not static (busybox-static)" >&2; exit 1; }

kernel=$("$top/tests/vmkernel.sh")

# The initramfs: busybox, flowmeters-sim, flowmeters-export and the history's checker
# with the shared libraries they load, the init.
rm -rf "$work"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,run,mnt,var/lib}
cp "$busybox" "$root/bin/busybox"
cp "$build/flowmeters-sim" "$build/flowmeters-export" "$root/bin/"
cc -O2 -static -o "$root/bin/renames" "$top/tests/vm/renames.c"
cc -O2 -o "$root/bin/historycheck" "$top/tests/vm/historycheck.c" -lsqlite3
for program in flowmeters-sim flowmeters-export historycheck; do
  for lib in $(ldd "$root/bin/$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
cp "$top/tests/vm/powercut_init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

args=(--kernel "$kernel" --initrd "$work/initramfs.cpio" --out "$work" --cuts "${CUTS:-1}" --jobs "${JOBS:-2}")
[ -z "${SEED:-}" ] || args+=(--seed "$SEED")
[ -z "${FS:-}" ] || args+=(--fs "$FS")
[ -z "${CLASSES:-}" ] || args+=(--classes "$CLASSES")
[ -z "${KEEP_IMAGES:-}" ] || args+=(--keep "$KEEP_IMAGES")
status=0
python3 "$top/tests/vm/powercut.py" "${args[@]}" || status=$?
echo "powercut: $([ $status = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - began )) s"
exit $status
