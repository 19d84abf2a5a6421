#!/usr/bin/env bash
# The Debian package: built by CPack from a build configured for /usr, its control data
# checked, then installed into a scratch root with dpkg (maintainer scripts included,
# run outside a chroot with DPKG_ROOT set), removed and purged again.
# usage: tests/package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "package: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
(cd "$work/build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/flowmeters_*_"$(dpkg --print-architecture)".deb)
echo "package: built $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
grep -q "^ Package: flowmeters$" <<<"$info" || fail "no package name"
grep -q "^ Architecture: $(dpkg --print-architecture)$" <<<"$info" || fail "wrong architecture"
grep -q "^ Depends: libc6 (>= 2.34), libstdc++6 (>= 6), libgcc-s1 (>= 3.5), passwd$" <<<"$info" || fail "no library dependencies"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/flowmeters/settings.txt ] ||
  fail "settings.txt is not a conffile"
files=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for f in ./usr/bin/flowmeters ./usr/bin/flowmeters-sim ./etc/flowmeters/settings.txt \
  ./usr/lib/systemd/system/flowmeters.service ./usr/lib/systemd/system/var-lib-morvane-flowmeters.mount \
  ./usr/lib/udev/rules.d/60-flowmeters-gpio.rules; do
  grep -qx "$f" <<<"$files" || fail "the package lacks $f"
done

# A scratch root with an empty dpkg database and the account files of a new system.
root=$work/root
mkdir -p "$root"/var/lib/dpkg/{info,updates} "$root"/etc "$root"/usr/sbin
: >"$root/var/lib/dpkg/status"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
echo 'root:*:19000:0:99999:7:::' >"$root/etc/shadow"
echo 'root:*::' >"$root/etc/gshadow"
chmod 600 "$root/etc/shadow" "$root/etc/gshadow"
# Dependencies are not in the scratch database; dpkg says so each time, into the log.
in_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" 2>>"$work/dpkg.log"; }

in_root -i "$deb" >/dev/null
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' flowmeters)" = "install ok installed" ] ||
  fail "not installed"
for f in usr/bin/flowmeters etc/flowmeters/settings.txt usr/lib/systemd/system/flowmeters.service; do
  [ -e "$root/$f" ] || fail "$f not installed"
done
grep -q '^flowmeters:x:[0-9]*:[0-9]*:flowmeters daemon:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "no service user: $(cat "$root/etc/passwd")"
grep -q '^gpio:x:[0-9]*:flowmeters$' "$root/etc/group" || fail "the user is not in gpio: $(cat "$root/etc/group")"
grep -q '^flowmeters:' "$root/etc/group" || fail "no service group"
uid=$(awk -F: '$1 == "flowmeters" { print $3 }' "$root/etc/passwd")
[ "$uid" -lt 1000 ] || fail "the service user is not a system user (uid $uid)"

# An upgrade keeps an edited conffile and the user.
sed -i "s/^totalFlowMeters   = '0'/totalFlowMeters   = '1'/" "$root/etc/flowmeters/settings.txt"
in_root --force-confold -i "$deb" >/dev/null
grep -q "^totalFlowMeters   = '1'" "$root/etc/flowmeters/settings.txt" || fail "reinstall replaced the edited settings"
[ "$(grep -c '^flowmeters:' "$root/etc/passwd")" = 1 ] || fail "reinstall made a second user"

in_root -r flowmeters >/dev/null
[ ! -e "$root/usr/bin/flowmeters" ] || fail "remove left the program"
[ -e "$root/etc/flowmeters/settings.txt" ] || fail "remove took the settings"
in_root -P flowmeters >/dev/null
[ ! -e "$root/etc/flowmeters/settings.txt" ] || fail "purge left the settings"
echo "package: passed: $(du -k "$deb" | cut -f1) KiB, $(wc -l <<<"$files") entries"
