#!/usr/bin/env bash
# The Debian 12 guest of tests/service_test.sh: a minbase bookworm root file system made
# by mmdebstrap from the mirrors of this machine's apt sources, with systemd, udev, the
# given kernel package and the given packages, and the test agent (agent.sh and
# agent.service beside this file); turned into an ext4 disk image. Prints the cache entry directory,
# which holds disk.img (root file system, no partition table), vmlinuz, initrd.img,
# kernel-release and packages.txt (what the image holds, for the record).
#
# The cache (tests/cache.sh), ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/debian/KEY/, is
# keyed by a hash of this script, the agent, the arguments and the mmdebstrap version:
# the same inputs give the same image whatever the mirror has since moved on to.
#
# usage: tests/debian/image.sh KERNEL_PACKAGE=VERSION [PACKAGE...]  (messages on stderr)
# needs: root, mmdebstrap, e2fsprogs (mkfs.ext4 -d), apt sources for bookworm
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 KERNEL_PACKAGE=VERSION [PACKAGE...]" >&2; exit 2; }
kernel=$1
shift
[ "$(id -u)" = 0 ] || { echo "debian-image: needs root (mmdebstrap keeps the owners of the files)" >&2; exit 1; }
for tool in mmdebstrap mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "debian-image: $tool is missing (mmdebstrap e2fsprogs)" >&2; exit 1; }
done

# dbus, which systemd recommends and systemctl reboot needs.
packages=(systemd systemd-sysv udev dbus kmod apt init-system-helpers passwd adduser "$kernel" "$@")
packages=($(printf '%s\n' "${packages[@]}" | sort -u))
key=$( { cat "$0" "$here/agent.sh" "$here/agent.service" "$here/initramfs-hook"; printf '%s\n' "${packages[@]}"; mmdebstrap --version; } |
  sha256sum | cut -c1-16)
. "$here/../cache.sh"
cache_open debian "$key" "" disk.img
began=$(date +%s)

# Debian's bookworm suites as this machine's apt has them (deb822 or one-line sources).
mirrors=()
while read -r site suite; do
  mirrors+=("deb $site $suite main")
done < <(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
  awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
[ ${#mirrors[@]} -gt 0 ] ||
  { echo "debian-image: no bookworm suite in this machine's apt sources (apt-get update?)" >&2; exit 1; }
echo "debian-image: building $key: ${packages[*]}" >&2

root=$scratch/root
export SERVICE_TEST_FILES=$here SERVICE_TEST_ENTRY=$scratch/entry
# A small initrd (MODULES=list and a hook: a virtio disk with ext4, nothing else). The apt
# timers stay off so that nothing takes the dpkg lock under the test. The installer
# writes /etc/hosts on every Debian system and mmdebstrap does not: without it, localhost
# is asked of DNS, which a guest without network cannot reach.
mmdebstrap --variant=minbase --mode=root --format=directory \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --aptopt='Acquire::Languages "none"' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks" &&
    echo MODULES=list >"$1/etc/initramfs-tools/conf.d/service-test" &&
    install -m 0755 "$SERVICE_TEST_FILES/initramfs-hook" "$1/etc/initramfs-tools/hooks/service-test"' \
  --customize-hook='echo guest >"$1/etc/hostname" &&
    printf "127.0.0.1\tlocalhost\n127.0.1.1\tguest\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts" &&
    echo "/dev/vda / ext4 rw 0 0" >"$1/etc/fstab" &&
    install -m 0755 "$SERVICE_TEST_FILES/agent.sh" "$1/usr/local/sbin/service-test-agent" &&
    install -m 0644 "$SERVICE_TEST_FILES/agent.service" "$1/etc/systemd/system/service-test-agent.service" &&
    chroot "$1" systemctl -q enable service-test-agent.service &&
    chroot "$1" systemctl -q mask apt-daily.timer apt-daily-upgrade.timer systemd-firstboot.service &&
    chroot "$1" systemctl -q set-default multi-user.target &&
    chroot "$1" dpkg-query -W -f="\${Package} \${Version}\n" >"$SERVICE_TEST_ENTRY/packages.txt"' \
  bookworm "$root" "${mirrors[@]}" >&2

# A machine-id (mmdebstrap leaves it empty) keeps systemd out of its first-boot setup at
# every boot: presets applied anew, and systemd-firstboot's prompts on the console.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
echo >>"$root/etc/machine-id"
release=$(ls "$root/lib/modules")
[ "$(echo "$release" | wc -w)" = 1 ] || { echo "debian-image: not one kernel in the image: $release" >&2; exit 1; }
cp "$root/boot/vmlinuz-$release" "$scratch/entry/vmlinuz"
cp "$root/boot/initrd.img-$release" "$scratch/entry/initrd.img"
echo "$release" >"$scratch/entry/kernel-release"
# Room for the test's writes beside the system; the image file is sparse.
size=$(( $(du -sm "$root" | cut -f1) + 512 ))
mkfs.ext4 -q -L root -d "$root" "$scratch/entry/disk.img" "${size}M" >&2
rm -rf "$root"
echo "debian-image: built in $(( $(date +%s) - began )) s" >&2
cache_land
