#!/usr/bin/env bash
# The installed tree: cmake --install into a scratch DESTDIR, then the unit's paths, the
# example settings (the installed program must start on them) and systemd-analyze verify
# where that command exists.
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
[ -f "$dest$workdir/settings.txt" ] || fail "no settings.txt in the working directory $workdir"
for key in User=flowmeters "StateDirectory=flowmeters morvane/flowmeters" \
  Requires=var-lib-morvane-flowmeters.mount After=var-lib-morvane-flowmeters.mount NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes DevicePolicy=closed "DeviceAllow=char-gpiochip rw" Restart=on-failure; do
  grep -qx "$key" "$unit" || fail "the unit lacks $key"
done

# The example settings are valid and start no meter.
out=$(cd "$dest$workdir" && timeout 2 "$@" "$(dirname "$dest$exec_start")/flowmeters-sim" </dev/null 2>&1 || true)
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
  said=$(systemd-analyze verify "$dest/verify/flowmeters.service" "$dest/verify/var-lib-morvane-flowmeters.mount" 2>&1) || fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
fi
echo "install-tree: passed ($unit)"
