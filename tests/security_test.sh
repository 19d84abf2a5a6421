#!/usr/bin/env bash
# The services' confinement: systemd-analyze security on the installed units, the
# daemon's and the companion's (a scratch install, offline), must score at most 1.0, and the daemon must need nothing that the
# unit forbids: flowmeters-sim, traced through a start, pulses, a save and a SIGTERM,
# makes only system calls that the unit's filter allows, and no socket.
# usage: tests/security_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "unit-security: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (package systemd)"

DESTDIR=$work/root cmake --install "$build" >/dev/null
# The daemon's unit, and the companion's where it is built.
for name in flowmeters.service flowmeters-export.service; do
  unit=$(find "$work/root" -path "*/lib/systemd/system/$name")
  if [ -z "$unit" ]; then
    [ "$name" != flowmeters.service ] || fail "no flowmeters.service installed"
    continue
  fi
  report=$(systemd-analyze security --offline=true --root="$work/root" "$name" 2>&1) ||
    fail "systemd-analyze security: $report"
  score=$(sed -n "s/^→ Overall exposure level for $name: \([0-9.]*\) .*/\1/p" <<<"$report")
  [ -n "$score" ] || fail "no score in: $report"
  awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' ||
    fail "$name: exposure $score, above 1.0: $(grep '✗' <<<"$report")"
  echo "unit-security: $name exposure $score"
done

# Sanitizers make system calls of their own; their builds are not what the unit runs.
if grep -q '^FLOWMETERS_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
  echo "unit-security: passed (system calls not traced in a sanitized build)"
  exit 0
fi
command -v strace >/dev/null || fail "strace is missing"

# The system calls the unit allows: its SystemCallFilter= lines, groups expanded.
expand() {
  local name
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed -e 's/^ *//' -e '/^#/d' -e '/^$/d' |
    while read -r name; do
      case $name in
        @*) expand "$name" ;;
        *) echo "$name" ;;
      esac
    done
}
: >"$work/allowed"
: >"$work/denied"
while read -r filter; do
  case $filter in
    '~'*) list=$work/denied; filter=${filter#\~} ;;
    *) list=$work/allowed ;;
  esac
  for word in $filter; do
    case $word in
      @*) expand "$word" >>"$list" ;;
      *) echo "$word" >>"$list" ;;
    esac
  done
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
sort -u -o "$work/allowed" "$work/allowed"
sort -u -o "$work/denied" "$work/denied"
[ -s "$work/allowed" ] || fail "the unit has no system call filter"
comm -23 "$work/allowed" "$work/denied" >"$work/permitted"

# One meter: 10 litres at once, 3 1/3 litres over 1.5 s, a reload (SIGHUP, meters.conf
# read again), then SIGTERM; the directories
# are private mounts over the real ones, as in the suite's end-to-end tests.
mkdir "$work/cwd" "$work/data" "$work/state"
{
  echo "totalFlowMeters = '1'"
  echo "flow_GPIO = '17'"
  for _ in 1 2 3 4 5 6 7 8 9; do echo "flow_GPIO = '0'"; done
  echo "calibrationFactor = '4.5'"
  echo "measSystem = '1'"
  echo "measType = '3'"
  echo "viewFormat = '3'"
  echo "debug = '0'"
} >"$work/cwd/settings.txt"
echo "meter_0_calibration = 4.5" >"$work/cwd/meters.conf"
printf '17 2700\n17 900 1500\n' >"$work/pulses"
user=()
[ "$(id -u)" -eq 0 ] || user=(--map-root-user)
status=0
unshare "${user[@]}" --mount --propagation private sh -c '
  mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters /var/lib/flowmeters &&
    mount --bind "$1/data" /var/lib/morvane/flowmeters && mount --bind "$1/state" /var/lib/flowmeters || exit 125
  cd "$1/cwd"
  strace -f -qq -o "$1/trace" "$2" <"$1/pulses" >"$1/out" 2>"$1/err" &
  tracer=$!
  # Until every pulse is in the readings (a loaded machine may take a while), 30 s at most.
  for _ in $(seq 300); do
    case $(cat "$1/data/totalFlowS_0.txt" 2>/dev/null) in 13.333*) break ;; esac
    sleep 0.1
  done
  # The child that runs the daemon: strace forks probes of its own first.
  daemon=
  for child in $(cat /proc/$tracer/task/$tracer/children); do
    [ /proc/$child/exe -ef "$2" ] && daemon=$child
  done
  kill -HUP $daemon
  for _ in $(seq 300); do
    grep -q "read again" "$1/out" && break
    sleep 0.1
  done
  kill -TERM $daemon
  wait $tracer' sh "$work" "$build/flowmeters-sim" || status=$?
[ "$status" -eq 0 ] || fail "flowmeters-sim under strace exited with $status: $(cat "$work/err" 2>/dev/null)"
[ ! -s "$work/err" ] || fail "flowmeters-sim said: $(cat "$work/err")"
total=$(cat "$work/data/totalFlowS_0.txt")
awk -v t="$total" 'BEGIN { exit !(t > 13.333 && t < 13.334) }' || fail "the traced run counted $total litres, not 13.333"
grep -q '^total 0 13.333' "$work/state/totals" || fail "the traced run saved no total"
grep -q "read again" "$work/out" || fail "the traced run took no reload: $(cat "$work/out")"

sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/trace" | sort -u >"$work/made"
outside=$(comm -23 "$work/made" "$work/permitted" | tr '\n' ' ')
[ -z "$outside" ] || fail "system calls the unit forbids: $outside"
! grep -qE '^(socket|socketpair)$' "$work/made" || fail "the daemon makes a socket; the unit allows no address family"
echo "unit-security: passed: $(wc -l <"$work/made") distinct system calls, all allowed"
