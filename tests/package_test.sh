#!/usr/bin/env bash
# The Debian package: built by CPack with Debian's hardening flags from a build
# configured for /usr, its control data, changelog and binaries checked, then
# installed into a scratch root with dpkg (maintainer scripts included, run outside a
# chroot with DPKG_ROOT set): the service user, the service enabled as on a first
# installation, an admin's disable kept by an upgrade, the purge of everything the
# package made. A second root has no systemd-sysusers, so the user comes from useradd.
# usage: tests/package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "package: $*" >&2; exit 1; }
for tool in dpkg-deb dpkg-parsechangelog readelf systemctl; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Release -DFLOWMETERS_DEB_FLAGS=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
(cd "$work/build" && cpack -G DEB -B "$work/out" >/dev/null)
arch=$(dpkg --print-architecture)
deb=$(ls "$work"/out/flowmeters_*_"$arch".deb)
echo "package: built $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
grep -q "^ Package: flowmeters$" <<<"$info" || fail "no package name"
grep -q "^ Architecture: $arch$" <<<"$info" || fail "wrong architecture"
grep -q "^ Depends: libc6 (>= 2.34), libstdc++6 (>= 6), libgcc-s1 (>= 3.5), init-system-helpers (>= 1.63), passwd\(, libmosquitto1 (>= 2.0), libmicrohttpd12 (>= 0.9.75), libsqlite3-0 (>= 3.7.15), zlib1g (>= 1:1.2.0)\)\?$" <<<"$info" ||
  fail "no library and helper dependencies"
# The long description: lines after the summary, indented by two in --info's output.
[ "$(sed -n '/^ Description:/,/^ [A-Z][A-Za-z-]*:/p' <<<"$info" | grep -c '^  ')" -ge 5 ] ||
  fail "no extended description"
version=$(dpkg-deb --field "$deb" Version)
files=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
# The companion, where it was built, brings its library.
if grep -qx ./usr/bin/flowmeters-export <<<"$files"; then
  grep -q "^ Depends: .*libmosquitto1.*libmicrohttpd12" <<<"$info" || fail "flowmeters-export without libmosquitto1 and libmicrohttpd12 in Depends"
fi
# Every library a packaged program loads comes from a package that Depends names.
depends=$(dpkg-deb --field "$deb" Depends)
unpacked=$work/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
for program in "$unpacked"/usr/bin/*; do
  for library in $(objdump -p "$program" 2>/dev/null | awk '$1 == "NEEDED" {print $2}' || true); do
    path=$(ldconfig -p | awk -v l="$library" '$1 == l && !found {print $NF; found = 1}' || true)
    owner=$(dpkg -S "$path" 2>/dev/null | sed -n '1s/:.*//p' || true)
    [ -n "$owner" ] || owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | sed -n '1s/:.*//p' || true)
    case ", $depends," in
      *", $owner "* | *", $owner,"*) ;;
      *) fail "$(basename "$program") loads $library (${owner:-no package}), which Depends does not name" ;;
    esac
  done
done
# Every file in /etc is a conffile, and nothing else is.
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort)
[ "$conffiles" = "$(grep '^\./etc/.*[^/]$' <<<"$files" | sed 's/^\.//' | sort)" ] ||
  fail "the conffiles are not the files in /etc: $conffiles"
grep -qx /etc/flowmeters/settings.txt <<<"$conffiles" || fail "settings.txt is not a conffile"
for f in ./usr/bin/flowmeters ./usr/bin/flowmeters-sim ./usr/bin/flowmeters-calibrate ./etc/flowmeters/settings.txt \
  ./usr/lib/systemd/system/flowmeters.service ./usr/lib/systemd/system/var-lib-morvane-flowmeters.mount \
  ./usr/lib/udev/rules.d/60-flowmeters-gpio.rules ./usr/lib/sysusers.d/flowmeters.conf \
  ./usr/share/man/man8/flowmeters.8.gz ./usr/share/man/man1/flowmeters-sim.1.gz \
  ./usr/share/man/man1/flowmeters-calibrate.1.gz \
  ./usr/share/doc/flowmeters/copyright ./usr/share/doc/flowmeters/changelog.gz \
  ./usr/share/lintian/overrides/flowmeters; do
  grep -qx "$f" <<<"$files" || fail "the package lacks $f"
done

# The changelog's newest entry is this version's.
mkdir "$work/tree"
dpkg-deb --extract "$deb" "$work/tree"
zcat "$work/tree/usr/share/doc/flowmeters/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's newest entry is not version $version: add one"

# Stripped, and hardened as dpkg-buildflags asks: PIE, full RELRO, immediate binding,
# stack protector; _FORTIFY_SOURCE on the compiler's command line (a binary shows it
# only where a call could not be proved safe).
for bin in flowmeters flowmeters-sim flowmeters-calibrate; do
  elf=$work/tree/usr/bin/$bin
  sections=$(readelf -SW "$elf")
  ! grep -qE '\.symtab|\.debug_' <<<"$sections" || fail "$bin is not stripped"
  grep -q 'Type: *DYN' <<<"$(readelf -hW "$elf")" || fail "$bin is not position independent"
  dynamic=$(readelf -dW "$elf")
  grep -qE 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$bin is not a PIE"
  grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$bin has no immediate binding"
  grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$bin has no RELRO"
  grep -q __stack_chk_fail <<<"$(readelf --dyn-syms -W "$elf")" || fail "$bin has no stack protector"
done
grep -q -- '-D_FORTIFY_SOURCE=2' "$work/build/CMakeFiles/flowmeters.dir/flags.make" ||
  fail "the package's build has no _FORTIFY_SOURCE"

# A scratch root with an empty dpkg database and the account files of a new system.
new_root() {
  mkdir -p "$1"/var/lib/dpkg/{info,updates} "$1"/etc "$1"/usr/sbin
  : >"$1/var/lib/dpkg/status"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$1/etc/passwd"
  echo 'root:x:0:' >"$1/etc/group"
  echo 'root:*:19000:0:99999:7:::' >"$1/etc/shadow"
  echo 'root:*::' >"$1/etc/gshadow"
  chmod 600 "$1/etc/shadow" "$1/etc/gshadow"
}
# Dependencies are not in the scratch database; dpkg says so each time, into the log.
in_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" 2>>"$work/dpkg.log"; }
accounts_made() {
  grep -q '^flowmeters:x:[0-9]*:[0-9]*:flowmeters daemon:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
    fail "$1: no service user: $(cat "$root/etc/passwd")"
  grep -q '^gpio:x:[0-9]*:flowmeters$' "$root/etc/group" || fail "$1: the user is not in gpio: $(cat "$root/etc/group")"
  grep -q '^flowmeters:' "$root/etc/group" || fail "$1: no service group"
  uid=$(awk -F: '$1 == "flowmeters" { print $3 }' "$root/etc/passwd")
  [ "$uid" -lt 1000 ] || fail "$1: the service user is not a system user (uid $uid)"
}

root=$work/root
new_root "$root"
in_root -i "$deb" >/dev/null
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' flowmeters)" = "install ok installed" ] ||
  fail "not installed"
for f in usr/bin/flowmeters etc/flowmeters/settings.txt usr/lib/systemd/system/flowmeters.service; do
  [ -e "$root/$f" ] || fail "$f not installed"
done
accounts_made systemd-sysusers
# export.conf root's and readable by the service's group (on a running system by a stat
# override, which tests/service_test.sh sees; not under DPKG_ROOT).
companion=
grep -qx ./usr/bin/flowmeters-export <<<"$files" && companion=yes
conf_override() { dpkg-statoverride --root="$root" --list /etc/flowmeters/export.conf; }
if [ -n "$companion" ]; then
  gid=$(awk -F: '$1 == "flowmeters" { print $3 }' "$root/etc/group")
  [ "$(stat -c '%u:%g %a' "$root/etc/flowmeters/export.conf")" = "0:$gid 640" ] ||
    fail "export.conf is not root:flowmeters 0640: $(stat -c '%u:%g %a' "$root/etc/flowmeters/export.conf")"
  [ -z "$(conf_override)" ] || fail "a stat override for export.conf under DPKG_ROOT: $(conf_override)"
fi
# Enabled on the first installation, with no systemd running, as in an image build; the
# mount unit comes with the service and has no enable state.
wants=$root/etc/systemd/system/multi-user.target.wants/flowmeters.service
[ "$(readlink "$wants")" = /usr/lib/systemd/system/flowmeters.service ] || fail "the service is not enabled"
[ -z "$(find "$root/etc/systemd" -name 'var-lib-morvane-flowmeters.mount')" ] || fail "the mount unit is enabled"

# An upgrade keeps an edited conffile, the user, and an admin's disable.
sed -i "s/^totalFlowMeters   = '0'/totalFlowMeters   = '1'/" "$root/etc/flowmeters/settings.txt"
systemctl --root="$root" --quiet disable flowmeters.service
[ ! -e "$wants" ] || fail "systemctl disable left the link"
in_root --force-confold -i "$deb" >/dev/null
grep -q "^totalFlowMeters   = '1'" "$root/etc/flowmeters/settings.txt" || fail "reinstall replaced the edited settings"
[ "$(grep -c '^flowmeters:' "$root/etc/passwd")" = 1 ] || fail "reinstall made a second user"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "an upgrade enabled the service the admin had disabled"
# An admin's own override stays, and so does the mode it gives.
if [ -n "$companion" ]; then
  dpkg-statoverride --root="$root" --update --add root root 0600 /etc/flowmeters/export.conf
  in_root --force-confold -i "$deb" >/dev/null
  [ "$(conf_override)" = "root root 600 /etc/flowmeters/export.conf" ] || fail "reinstall replaced the admin's override: $(conf_override)"
  [ "$(stat -c '%u:%g %a' "$root/etc/flowmeters/export.conf")" = "0:0 600" ] || fail "reinstall changed export.conf's mode"
fi
systemctl --root="$root" --quiet enable flowmeters.service

in_root -r flowmeters >/dev/null
[ ! -e "$root/usr/bin/flowmeters" ] || fail "remove left the program"
[ -e "$root/etc/flowmeters/settings.txt" ] || fail "remove took the settings"
# What the daemon leaves: readings and saved totals. Purge takes them and the enable state.
mkdir -p "$root/var/lib/morvane/flowmeters" "$root/var/lib/flowmeters"
echo 12.5 >"$root/var/lib/morvane/flowmeters/totalFlowS_0.txt"
echo saved >"$root/var/lib/flowmeters/totals"
in_root -P flowmeters >/dev/null
[ ! -e "$root/etc/flowmeters/settings.txt" ] || fail "purge left the settings"
for gone in var/lib/morvane var/lib/flowmeters etc/systemd/system/multi-user.target.wants/flowmeters.service \
  var/lib/systemd/deb-systemd-helper-enabled/flowmeters.service.dsh-also; do
  [ ! -e "$root/$gone" ] && [ ! -L "$root/$gone" ] || fail "purge left $gone"
done
[ -d "$root/var/lib" ] || fail "purge took /var/lib"
[ -z "$(conf_override 2>/dev/null)" ] || fail "purge left the stat override of export.conf"

# Without systemd-sysusers: the same accounts from groupadd and useradd, once.
root=$work/root-useradd
new_root "$root"
mkdir "$work/bin"
ln -sf -t "$work/bin" /usr/sbin/* /usr/bin/*
rm "$work/bin/systemd-sysusers"
PATH=$work/bin in_root -i "$deb" >/dev/null
accounts_made useradd
PATH=$work/bin in_root -i "$deb" >/dev/null
[ "$(grep -c '^flowmeters:' "$root/etc/passwd")" = 1 ] || fail "useradd: reinstall made a second user"
! grep -q 'already exists' "$work/dpkg.log" || fail "useradd: reinstall complained: $(cat "$work/dpkg.log")"
echo "package: passed: $(du -k "$deb" | cut -f1) KiB, $(wc -l <<<"$files") entries"
