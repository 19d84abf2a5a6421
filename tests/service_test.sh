#!/usr/bin/env bash
# The Debian package on a real Debian 12 system: boots a minimal bookworm (systemd, udev,
# Debian's own kernel) under qemu, installs the package there and checks the service as
# a board would run it: restarts every 10 s without a header chip; a simulated Pi 4
# header chip (gpio-sim, built for that kernel) given to the group gpio by udev; every
# edge counted under the unit; the settings echo in the journal; the readings on the RAM
# file system and the totals on disk, kept across a restart and a reboot; a disabled
# service staying disabled through an upgrade; nothing left after a purge; the companion
# publishing, and taking an edited export.conf on systemctl reload. Prints the
# figures and the time of each phase; ends with "service-test: N passed, M failed".
#
# usage: tests/service_test.sh [--prepare] BUILD_DIR_OR_DEB
#   --prepare: only build what the cache lacks (the guest image and the module for this
#              package) and exit, so that a later run starts at the boot
#   BUILD_DIR: a build configured -DCMAKE_INSTALL_PREFIX=/usr (as for the package), or a
#              new directory, configured so here (Release, BUILD_TESTING=OFF); it is
#              built and packed with cpack -G DEB; logs in BUILD_DIR/service-test/
#   DEB:       a built flowmeters_*_amd64.deb; logs in a new /tmp/flowmeters-service-test.*
# knobs: SERVICE_TEST_EDGES (falling edges per line, default 2000)
# needs: root, qemu-system-x86 mmdebstrap e2fsprogs linux-source-6.1 gcc make libelf1
#        (cmake for a BUILD_DIR), apt lists that hold the linux-source-6.1 version.
#        The guest image (tests/debian/image.sh) and the module (tests/debian/gpio-sim.sh)
#        are cached under ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=$top/tests/debian
edges=${SERVICE_TEST_EDGES:-2000}
prepare=0
[ "${1:-}" != --prepare ] || { prepare=1; shift; }
[ $# = 1 ] || { echo "usage: $0 [--prepare] BUILD_DIR_OR_DEB" >&2; exit 2; }
began=$(date +%s)
last=$began
say() { echo "service-test: $*"; }
die() { say "FAILED: $*" >&2; exit 1; }
# The time since the last mark, per phase.
mark() {
  local now
  now=$(date +%s)
  say "time: $1: $((now - last)) s"
  last=$now
}
[ "$(id -u)" = 0 ] || die "needs root (mmdebstrap)"
for tool in qemu-system-x86_64 mmdebstrap mkfs.ext4 dpkg-deb apt-get gcc-12 make; do
  command -v "$tool" >/dev/null || die "$tool is missing (qemu-system-x86 mmdebstrap e2fsprogs gcc make)"
done

# The package, and the same package with a higher version for the upgrade.
if [ ! -f "$1" ]; then
  mkdir -p "$1"
  build=$(cd "$1" && pwd)
  work=$build/service-test
  rm -rf "$work"
  mkdir -p "$work/pkg"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "configuring $build as for the package"
    cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
      >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log"; die "cmake failed"; }
  fi
  grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" ||
    die "$build is not configured with -DCMAKE_INSTALL_PREFIX=/usr"
  cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; die "the build failed"; }
  (cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { tail -n 30 "$work/cpack.log"; die "cpack failed"; }
  debs=("$work"/pkg/flowmeters_*_amd64.deb)
  [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single flowmeters_*_amd64.deb: $(ls "$work/pkg")"
  deb=${debs[0]}
else
  deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  [ -f "$deb" ] || die "no $1"
  work=$(mktemp -d /tmp/flowmeters-service-test.XXXXXX)
fi
say "work directory $work"
[ "$(dpkg-deb -f "$deb" Package)" = flowmeters ] || die "$deb is not the flowmeters package"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || die "$deb is not for amd64, the guest's architecture"
version=$(dpkg-deb -f "$deb" Version)
upgrade_version=$version+upgrade1
dpkg --compare-versions "$upgrade_version" gt "$version" || die "cannot make a higher version than $version"
payload=$work/payload
mkdir -p "$payload/debs"
cp "$deb" "$payload/debs/"
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/DEBIAN/control"
dpkg-deb -b "$work/upgrade" "$payload/debs/flowmeters_${upgrade_version}_amd64.deb" >/dev/null
rm -rf "$work/upgrade"
say "packages $(basename "$deb") and flowmeters_${upgrade_version}_amd64.deb"
# What the package needs must be in the image: the guest has no network.
depends=$( { dpkg-deb -f "$deb" Pre-Depends; echo ,; dpkg-deb -f "$deb" Depends; } | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ' ')
mark "packages"

# Debian's kernel of the same version as the linux-source-6.1 that the module is built
# from: linux-image-amd64 of that version names it.
kernel_version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
  die "linux-source-6.1 is not installed"
image_package=$(apt-cache show "linux-image-amd64=$kernel_version" 2>/dev/null |
  sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p' | head -n 1)
if [ -z "$image_package" ]; then # the metapackage has moved on; the kernel may be there still
  for name in $(apt-cache pkgnames linux-image-6.1.0- | grep -E '^linux-image-6\.1\.0-[0-9]+-amd64$'); do
    if apt-cache show "$name=$kernel_version" >/dev/null 2>&1; then
      image_package=$name
      break
    fi
  done
fi
[ -n "$image_package" ] ||
  die "the apt lists have no linux-image-amd64 $kernel_version (the linux-source-6.1 version): apt-get update, and install the linux-source-6.1 of the newest linux-image-amd64"
release=${image_package#linux-image-}
say "kernel $release $kernel_version"
# The module and the image build side by side: one compiles, the other mostly waits for
# the mirror and dpkg.
"$files/gpio-sim.sh" "$release" "$kernel_version" >"$work/gpio-sim.path" 2>"$work/gpio-sim.log" &
module_job=$!
# A broker on the guest for the companion; its client to read what it sent.
image=$("$files/image.sh" "$image_package=$kernel_version" $depends mosquitto mosquitto-clients 2>"$work/image.log") ||
  { tail -n 40 "$work/image.log"; die "the guest image did not build"; }
wait "$module_job" || { tail -n 40 "$work/gpio-sim.log"; die "gpio-sim.ko did not build"; }
grep -h 'built in' "$work/gpio-sim.log" "$work/image.log" | sed 's/^/service-test: /' || true
[ "$(cat "$image/kernel-release")" = "$release" ] || die "the image holds kernel $(cat "$image/kernel-release"), not $release"
say "image $image"
mark "kernel module and guest image"
if [ $prepare = 1 ]; then
  [ ! -f "$1" ] || rm -rf "$work"
  exit 0
fi

cp "$(cat "$work/gpio-sim.path")" "$payload/gpio-sim.ko"
cp "$files/checks.sh" "$files/header-chip.sh" "$files/header-chip.service" "$payload/"
mkfs.ext4 -q -L payload -d "$payload" "$work/payload.img" 32M >"$work/mkfs.log" 2>&1 ||
  { cat "$work/mkfs.log"; die "mkfs.ext4 -d failed for the payload disk"; }

# The guest: one vCPU under TCG, no network; its root disk is the cached image with the
# writes kept apart (snapshot=on: for this qemu process, across the guest's reboot).
# The agent talks on a virtio port through the FIFOs agent.in and agent.out.
rm -f "$work/agent.in" "$work/agent.out"
mkfifo "$work/agent.in" "$work/agent.out"
qemu_pid=
reader_pid=
cleanup() {
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  [ -z "$reader_pid" ] || kill "$reader_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM
qemu-system-x86_64 -machine pc,accel=tcg -smp 1 -m 1024 -nic none -display none -monitor none \
  -serial file:"$work/console.log" \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 fsck.mode=skip mitigations=off" \
  -drive file="$image/disk.img",format=raw,if=virtio,snapshot=on \
  -drive file="$work/payload.img",format=raw,if=virtio,readonly=on \
  -device virtio-serial-pci -chardev pipe,id=agent,path="$work/agent" \
  -device virtserialport,chardev=agent,name=agent \
  </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
cat "$work/agent.out" >"$work/agent.log" &
reader_pid=$!
exec 8<>"$work/agent.in" # read-write: never blocks, whatever qemu does
guest_dead() {
  kill -0 "$qemu_pid" 2>/dev/null && return 1
  say "qemu ended: $(cat "$work/qemu.log")" >&2
  return 0
}
console_tail() { echo "--- last lines of $work/console.log:" >&2; tail -n 30 "$work/console.log" | tr -d '\r' >&2; }

# Waits for the agent of a boot other than $1, for at most $2 s; sets boot_id.
wait_boot() {
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    guest_dead && break
    id=$(sed -n 's/^@@READY \([0-9a-f-]*\)$/\1/p' "$work/agent.log" | tail -n 1)
    if [ -n "$id" ] && [ "$id" != "$1" ]; then
      boot_id=$id
      return 0
    fi
    sleep 0.5
  done
  console_tail
  die "the guest's agent did not come up within $2 s"
}

# guest SECONDS SCRIPT: runs SCRIPT in the guest with a time limit, shows its output as
# it comes and keeps it in $work/guest.out; returns its status.
calls=0
guest() {
  local limit=$1 script=$2 id shown lines end
  calls=$((calls + 1))
  id=$calls
  shown=$(wc -l <"$work/agent.log")
  : >"$work/guest.out"
  printf '%s %s %s\n' "$id" "$limit" "$(printf '%s\n' "$script" | base64 -w0)" >&8
  local deadline=$((SECONDS + limit + 30))
  while :; do
    lines=$(wc -l <"$work/agent.log")
    if [ "$lines" -gt "$shown" ]; then
      sed -n "$((shown + 1)),${lines}p" "$work/agent.log" >"$work/chunk"
      shown=$lines
      end=$(grep -m1 "^@@END $id " "$work/chunk" || true)
      sed "/^@@END $id /,\$d" "$work/chunk" | grep -v '^@@' | tee -a "$work/guest.out" | grep -v '^@figure ' || true
      if [ -n "$end" ]; then
        return "${end##* }"
      fi
    fi
    if guest_dead || [ $SECONDS -ge $deadline ]; then
      console_tail
      die "no answer from the guest to: $script"
    fi
    sleep 0.2
  done
}
figure() { sed -n "s/^@figure $1 //p" "$work/guest.out" | tail -n 1; }

passed=0
failed=0
failures=()
# check NAME SECONDS STEP [ARGS]: one step of tests/debian/checks.sh in the guest.
check() {
  local name=$1 limit=$2 status=0 from=$SECONDS
  shift 2
  guest "$limit" "bash /run/payload/checks.sh $*" || status=$?
  if [ $status = 0 ]; then
    say "check $name: ok ($((SECONDS - from)) s)"
    passed=$((passed + 1))
  else
    say "check $name: FAILED ($((SECONDS - from)) s)"
    failed=$((failed + 1))
    failures+=("$name")
  fi
}
mount_payload='mountpoint -q /run/payload || { mkdir -p /run/payload && mount -o ro LABEL=payload /run/payload; }'

say "booting the guest (TCG, one vCPU)"
wait_boot none 300
guest 60 "$mount_payload" || die "the payload disk did not mount in the guest"
guest 150 'echo "  $(. /etc/os-release; echo "$PRETTY_NAME"), kernel $(uname -r), systemd $(systemctl --version | sed -n "1s/^systemd \([0-9]*\).*/\1/p"), $(timeout 120 systemctl is-system-running --wait)"' || true
mark "boot"

check "1 install: enabled, restarting every 10 s without a header chip" 120 install "$(basename "$deb")"
mark "check 1"
check "2 header chip: gpio-sim pinctrl-bcm2711, 58 lines, /dev/gpiochipN of group gpio" 120 chip
mark "check 2"
check "3 counting: $edges falling edges on each of GPIO 17 and 27, every one counted" 1200 count "$edges"
read -r counted0 counted1 driven took <<<"$(figure edges)" || true
mark "check 3"
check "4 journal: the settings echo" 60 echo
check "5a storage: readings on the tmpfs, totals on disk, kept by a restart" 120 storage
read -r total0 total1 <<<"$(figure totals)" || true
check "5c companion: flowmeters-export from the package, enabled, publishes the totals for Prometheus and MQTT" 120 export
check "5d reload: an edited export.conf taken by systemctl reload flowmeters-export, root:root 0600 said stale" 150 reload
guest 60 "bash /run/payload/checks.sh security" || true
security=$(figure security)
guest 60 "bash /run/payload/checks.sh security flowmeters-export.service" || true
export_security=$(figure security)
mark "checks 4, 5a, 5c, 5d"

old_boot=$boot_id
guest 30 'systemctl --no-block reboot' || die "systemctl reboot was refused"
wait_boot "$old_boot" 300
guest 60 "$mount_payload" || die "the payload disk did not mount after the reboot"
guest 150 'echo "  after the reboot: $(timeout 120 systemctl is-system-running --wait)"' || true
check "5b storage: the totals kept by a reboot" 180 afterboot "${total0:-none}" "${total1:-none}"
mark "reboot, check 5b"
check "6 upgrade: a disabled service stays disabled" 180 upgrade "flowmeters_${upgrade_version}_amd64.deb"
check "7 purge: data and state directories and the enable state gone" 180 purge
mark "checks 6, 7"

say "figures: edges counted ${counted0:-?} and ${counted1:-?} of ${driven:-?} driven on each line (in ${took:-?} s);" \
  "systemd-analyze security flowmeters.service: ${security:-?}, flowmeters-export.service: ${export_security:-?}"
if [ -n "${counted0:-}" ] && [ -n "$security" ] && [ -n "$export_security" ]; then
  say "check 8 figures: ok"
  passed=$((passed + 1))
else
  say "check 8 figures: FAILED (not all figures came)"
  failed=$((failed + 1))
  failures+=("8 figures")
fi
guest 30 'systemctl --no-block poweroff' >/dev/null 2>&1 || true
for _ in $(seq 60); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
say "total time $(( $(date +%s) - began )) s"
[ $failed = 0 ] || say "failed: $(printf '%s; ' "${failures[@]}")"
say "$passed passed, $failed failed"
[ $failed = 0 ]
