#!/usr/bin/env bash
# The x86-64 kernel that the VM tests boot: tinyconfig from Debian's linux-source-6.1 plus
# what they need (gpio-sim for the kernel test; virtio disks, ext4, f2fs, xfs, btrfs,
# mount namespaces and inotify for the power-cut test). Prints the path of its bzImage; builds it
# first when the cache has none.
#
# The cache (tests/cache.sh), ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/kernels/KEY/
# bzImage, is keyed by a hash of this script and the linux-source package version, so any
# change of options or sources builds anew.
#
# usage: tests/vmkernel.sh        (build messages go to standard error)
# needs: linux-source-6.1 flex bison bc libelf-dev make gcc xz-utils util-linux (flock)
set -euo pipefail

source_tar=/usr/src/linux-source-6.1.tar.xz
version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
  { echo "vmkernel: linux-source-6.1 is not installed" >&2; exit 1; }
key=$( { cat "$0"; echo "$version"; } | sha256sum | cut -c1-16)
. "$(dirname "$0")/cache.sh"
cache_open kernels "$key" bzImage bzImage
mkdir -p "$scratch/linux"
began=$(date +%s)
echo "vmkernel: building kernel $key (linux-source-6.1 $version) in $scratch" >&2
tar xf "$source_tar" -C "$scratch/linux" --strip-components=1
cd "$scratch/linux"
make -s ARCH=x86_64 tinyconfig >/dev/null
# Wanted options, each checked after olddefconfig: a dependency that is missing makes
# olddefconfig drop an option silently.
wanted=(
  # A static busybox and threaded glibc programs, on a serial console.
  64BIT PRINTK PRINTK_TIME TTY SERIAL_8250 SERIAL_8250_CONSOLE BLK_DEV_INITRD BINFMT_ELF
  BINFMT_SCRIPT PROC_FS SYSFS DEVTMPFS TMPFS SHMEM FUTEX EPOLL EVENTFD SIGNALFD TIMERFD
  POSIX_TIMERS MULTIUSER FILE_LOCKING INOTIFY_USER
  # The GPIO simulator, configured through configfs.
  CONFIGFS_FS GPIOLIB GPIO_CDEV GPIO_SIM
  # Disks: virtio-blk on qemu's default PC machine, which puts it on PCI.
  BLOCK PCI VIRTIO_MENU VIRTIO VIRTIO_PCI VIRTIO_BLK
  # The file systems the power-cut test runs on, and what they checksum and hash with.
  EXT4_FS F2FS_FS XFS_FS BTRFS_FS CRC32 LIBCRC32C CRYPTO_CRC32C CRYPTO_XXHASH XXHASH RAID6_PQ
  # busybox unshare -m.
  NAMESPACES
)
args=()
for option in "${wanted[@]}"; do args+=(--enable "$option"); done
# The initramfs is an uncompressed cpio; raid6 (for btrfs) need not time its algorithms
# at every boot.
for option in RD_GZIP RD_BZIP2 RD_LZMA RD_XZ RD_LZO RD_LZ4 RD_ZSTD RAID6_PQ_BENCHMARK; do
  args+=(--disable "$option")
done
scripts/config "${args[@]}"
make -s ARCH=x86_64 olddefconfig >&2
for option in "${wanted[@]}"; do
  grep -q "^CONFIG_$option=y" .config || { echo "vmkernel: CONFIG_$option did not stick" >&2; exit 1; }
done
make -s ARCH=x86_64 -j"$(nproc)" bzImage >&2
cp arch/x86/boot/bzImage .config "$scratch/entry/"
cd /
echo "vmkernel: kernel built in $(( $(date +%s) - began )) s" >&2
cache_land bzImage
