#!/usr/bin/env bash
# gpio-sim.ko for one of Debian's 6.1 kernels, which ship without the GPIO simulator
# (CONFIG_GPIO_SIM is not set, nor the interrupt simulator it selects). Built out of tree
# from drivers/gpio/gpio-sim.c and kernel/irq/irq_sim.c of Debian's linux-source-6.1,
# one module of the two, against that kernel's own linux-headers and linux-kbuild
# packages (fetched with apt-get download and unpacked here, not installed). The three
# must be the same version: the module carries the kernel's symbol versions. Prints the
# path of the module.
#
# The cache (tests/cache.sh), ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/gpio-sim/KEY/
# gpio-sim.ko, is keyed by a hash of this script, the kernel release and version and the
# compiler.
#
# usage: tests/debian/gpio-sim.sh KERNEL_RELEASE VERSION   (e.g. 6.1.0-59-amd64 6.1.195-1)
# needs: linux-source-6.1 of VERSION, gcc-12, make, libelf1, apt lists that hold VERSION
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 KERNEL_RELEASE VERSION" >&2; exit 2; }
release=$1
version=$2
source_tar=/usr/src/linux-source-6.1.tar.xz
have=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
  { echo "gpio-sim: linux-source-6.1 is not installed" >&2; exit 1; }
[ "$have" = "$version" ] ||
  { echo "gpio-sim: linux-source-6.1 is $have, the kernel $version: they must match" >&2; exit 1; }
key=$( { cat "$0"; echo "$release $version"; gcc-12 --version | head -1; } | sha256sum | cut -c1-16)
. "$(dirname "$0")/../cache.sh"
cache_open gpio-sim "$key" gpio-sim.ko gpio-sim.ko
mkdir -p "$scratch"/{debs,tree,module}
began=$(date +%s)
echo "gpio-sim: building $key for $release ($version)" >&2

common=linux-headers-${release%-*}-common
# apt-get download as root writes where _apt may not: say so only when it fails.
(cd "$scratch/debs" && apt-get download -q "linux-headers-$release=$version" "$common=$version" \
  "linux-kbuild-6.1=$version" >"$scratch/download.log" 2>&1) ||
  { cat "$scratch/download.log" >&2; echo "gpio-sim: cannot fetch the headers of $release $version" >&2; exit 1; }
for deb in "$scratch"/debs/*.deb; do dpkg-deb -x "$deb" "$scratch/tree"; done
headers=$scratch/tree/usr/src/linux-headers-$release
# Its Makefile includes the common headers' Makefile by absolute path: ours is here.
sed -i "s|^include /usr/src/|include $scratch/tree/usr/src/|" "$headers/Makefile"

tar -xJf "$source_tar" -C "$scratch" --strip-components=1 \
  linux-source-6.1/drivers/gpio/gpio-sim.c linux-source-6.1/drivers/gpio/gpiolib.h \
  linux-source-6.1/kernel/irq/irq_sim.c
cp "$scratch/drivers/gpio/gpio-sim.c" "$scratch/module/gpio-sim-main.c"
cp "$scratch/drivers/gpio/gpiolib.h" "$scratch/kernel/irq/irq_sim.c" "$scratch/module/"
# irq_to_desc is not exported to modules; generic_handle_irq runs the same flow handler
# (handle_simple_irq, which irq_sim sets on each of its interrupts).
sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$scratch/module/irq_sim.c"
grep -q 'generic_handle_irq(irqnum);' "$scratch/module/irq_sim.c" ||
  { echo "gpio-sim: irq_sim.c of $version does not read as expected" >&2; exit 1; }
printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$scratch/module/Kbuild"
make -s -C "$headers" M="$scratch/module" modules >&2
ko=$scratch/module/gpio-sim.ko
magic=$(tr '\0' '\n' <"$ko" | sed -n 's/^vermagic=//p')
[ "${magic%% *}" = "$release" ] || { echo "gpio-sim: module built for '$magic', not $release" >&2; exit 1; }
strip --strip-debug -o "$scratch/entry/gpio-sim.ko" "$ko"
echo "gpio-sim: built in $(( $(date +%s) - began )) s" >&2
cache_land gpio-sim.ko
