#!/usr/bin/env bash
# The installed tree: cmake --install into a scratch DESTDIR, then the unit's paths and
# confinement, the example settings (the installed program must start on them), the
# manual pages (compressed as Debian has them, rendered without a warning, naming the
# unit's paths), the licence and changelog, and systemd-analyze verify where that
# command exists.
# usage: tests/install_test.sh BUILD_DIR [EMULATOR...]
set -euo pipefail
build=$1
shift
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install-tree: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
unit=$(find "$dest" -path '*/lib/systemd/system/flowmeters.service')
[ -n "$unit" ] || fail "no flowmeters.service installed"
[ -n "$(find "$dest" -path '*/lib/udev/rules.d/60-flowmeters-gpio.rules')" ] || fail "no udev rule installed"
# The readings on a RAM file system, where the daemon has always published them.
mount=$(dirname "$unit")/var-lib-morvane-flowmeters.mount
[ -f "$mount" ] || fail "no mount unit for the data directory"
for key in What=tmpfs Type=tmpfs Where=/var/lib/morvane/flowmeters; do
  grep -qx "$key" "$mount" || fail "the mount unit lacks $key"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ -x "$dest$exec_start" ] || fail "ExecStart $exec_start is not in the tree"
[ -x "$(dirname "$dest$exec_start")/flowmeters-sim" ] || fail "flowmeters-sim is not beside flowmeters"
[ -x "$(dirname "$dest$exec_start")/flowmeters-calibrate" ] || fail "flowmeters-calibrate is not beside flowmeters"
[ -f "$dest$workdir/settings.txt" ] || fail "no settings.txt in the working directory $workdir"
for key in User=flowmeters SupplementaryGroups=gpio "StateDirectory=flowmeters morvane/flowmeters" \
  Requires=var-lib-morvane-flowmeters.mount After=var-lib-morvane-flowmeters.mount NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes DevicePolicy=closed "DeviceAllow=char-gpiochip rw" Restart=on-failure \
  UMask=0022 TimeoutStopSec=60s "Documentation=man:flowmeters(8)" PrivateUsers=yes SystemCallArchitectures=native \
  SystemCallFilter=@system-service "SystemCallFilter=~@privileged @resources" SystemCallErrorNumber=EPERM; do
  grep -qx "$key" "$unit" || fail "the unit lacks $key"
done
# It would hide /dev/gpiochip*.
! grep -q '^PrivateDevices=' "$unit" || fail "the unit sets PrivateDevices="
[ -n "$(find "$dest" -path '*/lib/sysusers.d/flowmeters.conf')" ] || fail "no sysusers.d entry for the service user"

# Manual pages: gzip -9n (no name, no time in the header), no warning from groff, and
# the paths of the unit and of the mount in the text.
man=$(dirname "$(dirname "$dest$exec_start")")/share/man
for page in man8/flowmeters.8.gz man1/flowmeters-sim.1.gz man1/flowmeters-calibrate.1.gz; do
  [ -f "$man/$page" ] || fail "no manual page $page"
  header=$(od -An -tu1 -N8 "$man/$page" | tr -s ' ')
  [ "$header" = " 31 139 8 0 0 0 0 0" ] || fail "$page is not compressed with gzip -n: header$header"
  said=$(zcat "$man/$page" | groff -man -ww -z 2>&1) || fail "groff failed on $page: $said"
  [ -z "$said" ] || fail "groff warns on $page: $said"
done
text=$(zcat "$man/man8/flowmeters.8.gz" | groff -man -Tascii -rHY=0 -P-cbou 2>/dev/null | tr -s ' ')
state=$(sed -n 's/^StateDirectory=\([^ ]*\).*/\1/p' "$unit")
for path in "$workdir/settings.txt" /var/lib/morvane/flowmeters "/var/lib/$state/totals" SIGTERM "EXIT STATUS"; do
  grep -qF -- "$path" <<<"$text" || fail "flowmeters(8) does not mention $path"
done
grep -qF 'flowmeters --help' <<<"$text" || fail "flowmeters(8) does not say that arguments are ignored"

# The licence, as Debian's machine-readable copyright file, with the text of LICENSE.
doc=$(dirname "$man")/doc/flowmeters
[ "$(head -1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not machine-readable"
licence=$(sed -n '/^Permission is hereby granted/,$p' "$(dirname "$0")/../LICENSE")
shipped=$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | sed -n '/Permission is hereby granted/,$p' |
  sed -e 's/^ //' -e 's/^\.$//')
[ "$licence" = "$shipped" ] || fail "the copyright file's licence differs from LICENSE"
grep -q '^flowmeters (' <<<"$(zcat "$doc/changelog.gz")" || fail "no Debian changelog"

# The example settings are valid and start no meter. The daemon runs over a private
# /var/lib, as in the suite's end-to-end tests, so that it creates no state directory on
# this machine.
# Killed if the stop does not end it within 5 s: once, under AddressSanitizer on a loaded
# machine, LeakSanitizer's check at exit hung on its own tracer, and a bare timeout waited
# on it for ever. That check is left out here; every other test of the sanitized suite
# keeps it.
user=()
[ "$(id -u)" -eq 0 ] || user=(--map-root-user)
out=$(cd "$dest$workdir" && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout -k 5 2 unshare "${user[@]}" --mount --propagation private sh -c \
  'mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters && exec "$@"' sh \
  "$@" "$(dirname "$dest$exec_start")/flowmeters-sim" </dev/null 2>&1 || true)
expected='totalFlowMeters   = 0
calibrationFactor = 4.5
measSystem        = 1
measType          = 3
viewFormat        = 3
debug             = 0'
[ "$out" = "$expected" ] || fail "the example settings echo as: $out"

if command -v systemd-analyze >/dev/null; then
  # verify checks that ExecStart exists on this machine: check a copy that points into
  # the tree. Any word from it (an unknown key, a bad value) is a failure.
  mkdir "$dest/verify"
  sed -e "s|^ExecStart=|ExecStart=$dest|" -e "s|^WorkingDirectory=|WorkingDirectory=$dest|" "$unit" \
    >"$dest/verify/flowmeters.service"
  cp "$mount" "$dest/verify/"
  # It looks up the unit's Documentation= page with man: the tree's pages.
  said=$(MANPATH=$man systemd-analyze verify "$dest/verify/flowmeters.service" "$dest/verify/var-lib-morvane-flowmeters.mount" 2>&1) || fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
fi
echo "install-tree: passed ($unit)"
