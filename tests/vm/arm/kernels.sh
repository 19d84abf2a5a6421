#!/usr/bin/env bash
# The two ARM kernels of tests/arm_kernel_test.sh, for qemu's virt machine: arm64 (with
# the 32-bit compat layer, so that armhf programs run on it too) and 32-bit ARMv7. Both
# start from tinyconfig of Debian's linux-source-6.1 and add only what the test needs.
# Prints the cache entry's directory, which holds Image (arm64) and zImage (armv7) with
# their configs; builds both first, side by side from one unpacked tree (in /dev/shm
# when it can), when the cache has none.
#
# The cache (tests/cache.sh): ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/kernels/arm-KEY,
# keyed by a hash of this script and the linux-source package version.
#
# usage: tests/vm/arm/kernels.sh        (build messages go to standard error)
# needs: linux-source-6.1 gcc-aarch64-linux-gnu gcc-arm-linux-gnueabihf flex bison bc
#        make gcc xz-utils util-linux (flock)
set -euo pipefail

source_tar=/usr/src/linux-source-6.1.tar.xz
version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
  { echo "arm kernels: linux-source-6.1 is not installed" >&2; exit 1; }
key=arm-$( { cat "$0"; echo "$version"; } | sha256sum | cut -c1-16)
. "$(dirname "$0")/../../cache.sh"
cache_open kernels "$key" "" Image zImage
# The source tree and the objects live in RAM when /dev/shm allows: unpacking and
# removing some 80 000 files on a busy disk took minutes. The entry is put together
# beside the cache (rename works within one file system) and lands by one rename.
trees=/dev/shm
[ -d "$trees" ] && [ -w "$trees" ] || trees=$cache
# Left by a build that was killed; none runs, we hold the lock.
rm -rf "$trees/flowmeters-$key".build.*
work=$trees/flowmeters-$key.build.$$
mkdir -p "$work/linux"
trap 'rm -rf "$scratch" "$work"' EXIT
began=$(date +%s)
echo "arm kernels: building $key (linux-source-6.1 $version) in $work" >&2
tar xf "$source_tar" -C "$work/linux" --strip-components=1
echo "arm kernels: sources unpacked in $(( $(date +%s) - began )) s" >&2

# Both: a static init and threaded glibc programs on the PL011 serial console of virt,
# with the GPIO simulator behind configfs. The precise timers let the guest pace edges
# at sub-millisecond steps instead of one tick.
common=(
  PRINTK TTY SERIAL_AMBA_PL011 SERIAL_AMBA_PL011_CONSOLE ARM_AMBA BLK_DEV_INITRD BINFMT_ELF
  PROC_FS SYSFS DEVTMPFS TMPFS SHMEM FUTEX EPOLL EVENTFD SIGNALFD TIMERFD POSIX_TIMERS
  MULTIUSER FILE_LOCKING HIGH_RES_TIMERS
  OF ARM_GIC ARM_ARCH_TIMER ARM_PSCI_FW
  CONFIGFS_FS GPIOLIB GPIO_CDEV GPIO_SIM
  # Debian's 32-bit glibc still makes 32-bit time calls (futex among them): without
  # it, it aborts at its first lock. tinyconfig leaves the option off, and turning
  # COMPAT on later does not turn it on.
  COMPAT_32BIT_TIME
)
# arm64 runs armhf programs through the compat layer.
arm64=(COMPAT)
# ARMv7 for virt (cortex-a15), with the VFP and NEON that armhf code uses and Thumb-2
# user code (Debian builds armhf as Thumb-2). SMP gives irq_work its own interrupt: on
# a uniprocessor build gpio-sim's interrupts would wait for the next tick, and two edges
# on one line within a tick would become one.
armv7=(MMU ARCH_MULTIPLATFORM ARCH_MULTI_V7 ARCH_VIRT ARM_PATCH_PHYS_VIRT AEABI VFP VFPv3 NEON
  ARM_THUMB SMP KERNEL_GZIP)

# Configures and builds one kernel in its own output directory.
build() { # ARCH CROSS_COMPILE IMAGE OUT OPTION...
  local arch=$1 cross=$2 image=$3 out=$4
  shift 4
  local make=(make -s -C "$work/linux" O="$out" ARCH="$arch" CROSS_COMPILE="$cross")
  mkdir -p "$out"
  "${make[@]}" tinyconfig >/dev/null
  local args=() option
  for option in "$@"; do args+=(--enable "$option"); done
  # The initramfs is an uncompressed cpio; no keyboard, screen or mouse, no debug
  # extras: less to build.
  for option in RD_GZIP RD_BZIP2 RD_LZMA RD_XZ RD_LZO RD_LZ4 RD_ZSTD INPUT VT HID SERIO \
    UNIX98_PTYS LEGACY_PTYS SCHED_DEBUG KERNEL_XZ; do
    args+=(--disable "$option")
  done
  "$work/linux/scripts/config" --file "$out/.config" "${args[@]}"
  "${make[@]}" olddefconfig >/dev/null
  # A dependency that is missing makes olddefconfig drop an option silently.
  for option in "$@"; do
    grep -q "^CONFIG_$option=y" "$out/.config" ||
      { echo "arm kernels: $arch: CONFIG_$option did not stick" >&2; return 1; }
  done
  "${make[@]}" -j"$(nproc)" "$image" >&2
  echo "arm kernels: $arch built $(( $(date +%s) - began )) s after the start" >&2
}
build arm64 aarch64-linux-gnu- Image "$work/arm64" "${common[@]}" "${arm64[@]}" &
pid64=$!
build arm arm-linux-gnueabihf- zImage "$work/armv7" "${common[@]}" "${armv7[@]}" &
pid32=$!
status=0
wait $pid64 || { echo "arm kernels: the arm64 build failed" >&2; status=1; }
wait $pid32 || { echo "arm kernels: the armv7 build failed" >&2; status=1; }
[ $status = 0 ] || exit 1

cp "$work/arm64/arch/arm64/boot/Image" "$scratch/entry/Image"
cp "$work/arm64/.config" "$scratch/entry/config-arm64"
cp "$work/armv7/arch/arm/boot/zImage" "$scratch/entry/zImage"
cp "$work/armv7/.config" "$scratch/entry/config-armv7"
cd /
rm -rf "$work"
echo "arm kernels: built in $(( $(date +%s) - began )) s" >&2
cache_land
