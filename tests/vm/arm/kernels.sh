#!/usr/bin/env bash
# The three ARM kernels of tests/arm_kernel_test.sh: for qemu's virt machine arm64 (with
# the 32-bit compat layer, so that armhf programs run on it too) and 32-bit ARMv7, and
# for qemu's raspi0 machine, a Pi Zero (ARM1176, BCM2835), a uniprocessor ARMv6 kernel
# with the Zero's device tree. All start from tinyconfig of Debian's linux-source-6.1 and
# add only what the test needs. Prints the cache entry's directory, which holds Image
# (arm64), zImage (armv7), zImage-raspi0 and bcm2835-rpi-zero.dtb with their configs;
# builds them first, side by side from one unpacked tree (in /dev/shm when it can), when
# the cache has none.
#
# The cache (tests/cache.sh): ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/kernels/arm-KEY,
# keyed by a hash of this script and the linux-source package version.
#
# usage: tests/vm/arm/kernels.sh        (build messages go to standard error)
# needs: linux-source-6.1 gcc-aarch64-linux-gnu gcc-arm-linux-gnueabi flex bison bc
#        make gcc xz-utils util-linux (flock)
set -euo pipefail

source_tar=/usr/src/linux-source-6.1.tar.xz
version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
  { echo "arm kernels: linux-source-6.1 is not installed" >&2; exit 1; }
key=arm-$( { cat "$0"; echo "$version"; } | sha256sum | cut -c1-16)
. "$(dirname "$0")/../../cache.sh"
cache_open kernels "$key" "" Image zImage zImage-raspi0 bcm2835-rpi-zero.dtb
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
# The Zero's own GPIO controller would be gpiochip0 and carry a header label: it is off,
# gpio-sim stands for it, and so uart0, the console, goes without its pin settings.
cat >>"$work/linux/arch/arm/boot/dts/bcm2835-rpi-zero.dts" <<'EOF'
&gpio { status = "disabled"; };
&uart0 { /delete-property/ pinctrl-names; /delete-property/ pinctrl-0; };
EOF

# All: a static init and threaded glibc programs on a PL011 serial console, with the GPIO
# simulator behind configfs. The precise timers let the guest pace edges at
# sub-millisecond steps instead of one tick.
common=(
  PRINTK TTY SERIAL_AMBA_PL011 SERIAL_AMBA_PL011_CONSOLE ARM_AMBA BLK_DEV_INITRD BINFMT_ELF
  PROC_FS SYSFS DEVTMPFS TMPFS SHMEM FUTEX EPOLL EVENTFD SIGNALFD TIMERFD POSIX_TIMERS
  MULTIUSER FILE_LOCKING HIGH_RES_TIMERS OF
  CONFIGFS_FS GPIOLIB GPIO_CDEV GPIO_SIM
  # Debian's 32-bit glibc still makes 32-bit time calls (futex among them): without
  # it, it aborts at its first lock. tinyconfig leaves the option off, and turning
  # COMPAT on later does not turn it on.
  COMPAT_32BIT_TIME
  # armel's static glibc (the guests' init and the armhf package's programs) reads its
  # thread pointer through the kernel's helper at 0xffff0fe0: without it, init dies of
  # SIGSEGV. tinyconfig turns it off; Raspberry Pi kernels have it.
  KUSER_HELPERS
)
virt=(ARM_GIC ARM_ARCH_TIMER ARM_PSCI_FW)
# arm64 runs armhf programs through the compat layer.
arm64=(COMPAT "${virt[@]}")
# ARMv7 for virt (cortex-a15), with the VFP and NEON that armhf code may use and Thumb-2
# user code. SMP gives irq_work its own interrupt: on a uniprocessor build gpio-sim's
# interrupts would wait for the next tick, and two edges on one line within a tick would
# become one.
armv7=(MMU ARCH_MULTIPLATFORM ARCH_MULTI_V7 ARCH_VIRT ARM_PATCH_PHYS_VIRT AEABI VFP VFPv3 NEON
  ARM_THUMB SMP KERNEL_GZIP "${virt[@]}")
# The Pi Zero: ARMv6 alone, the BCM2835's clocks (uart0's among them) and its watchdog,
# through which the guest's reboot ends qemu (a Pi cannot power itself off). Uniprocessor,
# as the Zero is, with HZ=1000 so that gpio-sim's interrupts wait at most 1 ms for their
# tick (the guest waits for each edge's interrupt, armtest.wait=1). The power domain
# driver oopses in its probe under qemu before the console is up: off (- disables).
raspi0=(MMU ARCH_MULTIPLATFORM ARCH_MULTI_V6 -ARCH_MULTI_V7 ARCH_BCM ARCH_BCM2835 -BCM2835_POWER
  AEABI VFP KERNEL_GZIP COMMON_CLK CLK_BCM2835 WATCHDOG BCM2835_WDT -HZ_100 HZ_1000)

# Configures and builds one kernel in its own output directory; an option -NAME is
# turned off.
build() { # ARCH CROSS_COMPILE "TARGET..." OUT OPTION...
  local arch=$1 cross=$2 targets=$3 out=$4
  shift 4
  local make=(make -s -C "$work/linux" O="$out" ARCH="$arch" CROSS_COMPILE="$cross")
  mkdir -p "$out"
  "${make[@]}" tinyconfig >/dev/null
  local args=() option
  for option in "$@"; do
    case $option in -*) args+=(--disable "${option#-}") ;; *) args+=(--enable "$option") ;; esac
  done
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
    case $option in
    -*) ! grep -q "^CONFIG_${option#-}=y" "$out/.config" ;;
    *) grep -q "^CONFIG_$option=y" "$out/.config" ;;
    esac || { echo "arm kernels: ${out##*/}: CONFIG_$option did not stick" >&2; return 1; }
  done
  # shellcheck disable=SC2086 # the targets are words
  "${make[@]}" -j"$(nproc)" $targets >&2
  echo "arm kernels: ${out##*/} built $(( $(date +%s) - began )) s after the start" >&2
}
build arm64 aarch64-linux-gnu- Image "$work/arm64" "${common[@]}" "${arm64[@]}" &
pid64=$!
build arm arm-linux-gnueabi- zImage "$work/armv7" "${common[@]}" "${armv7[@]}" &
pid32=$!
build arm arm-linux-gnueabi- "zImage bcm2835-rpi-zero.dtb" "$work/raspi0" "${common[@]}" "${raspi0[@]}" &
pidzero=$!
status=0
wait $pid64 || { echo "arm kernels: the arm64 build failed" >&2; status=1; }
wait $pid32 || { echo "arm kernels: the armv7 build failed" >&2; status=1; }
wait $pidzero || { echo "arm kernels: the raspi0 build failed" >&2; status=1; }
[ $status = 0 ] || exit 1

cp "$work/arm64/arch/arm64/boot/Image" "$scratch/entry/Image"
cp "$work/arm64/.config" "$scratch/entry/config-arm64"
cp "$work/armv7/arch/arm/boot/zImage" "$scratch/entry/zImage"
cp "$work/armv7/.config" "$scratch/entry/config-armv7"
cp "$work/raspi0/arch/arm/boot/zImage" "$scratch/entry/zImage-raspi0"
cp "$work/raspi0/arch/arm/boot/dts/bcm2835-rpi-zero.dtb" "$scratch/entry/bcm2835-rpi-zero.dtb"
cp "$work/raspi0/.config" "$scratch/entry/config-raspi0"
cd /
rm -rf "$work"
echo "arm kernels: built in $(( $(date +%s) - began )) s" >&2
cache_land
