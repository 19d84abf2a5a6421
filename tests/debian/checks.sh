#!/bin/bash
# The guest side of tests/service_test.sh, run by the agent from the payload disk:
#     checks.sh STEP [ARGS]
# Each step prints what it saw, a line "  FAILED: ..." per check that does not hold, and
# "@figure NAME VALUE" lines for the host; its status is 0 only when every check held.
set -uo pipefail
payload=$(cd "$(dirname "$0")" && pwd)
data=/var/lib/morvane/flowmeters
state=/var/lib/flowmeters
unit=flowmeters.service
export DEBIAN_FRONTEND=noninteractive
failed=0
fail() { echo "  FAILED: $*"; failed=1; }
say() { echo "  $*"; }
apt_get() { # apt-get, its output shown only when it fails
  local log=/run/service-test/apt.log
  if apt-get -y -q -o Dpkg::Options::=--force-confold "$@" >"$log" 2>&1; then return 0; fi
  local status=$?
  tail -n 30 "$log" | sed 's/^/    apt| /'
  return $status
}
# The daemon's own lines (not systemd's about it) in the journal, with a filter.
daemon_lines() { journalctl -q --no-pager -u "$unit" SYSLOG_IDENTIFIER=flowmeters "$@"; }
invocation() { systemctl show -p InvocationID --value "$unit"; }
# Waits for the running service to publish both meters' totals; up to $1 s.
wait_published() {
  local i
  for i in $(seq "$1"); do
    if [ "$(systemctl is-active "$unit")" = active ] &&
      [ -f "$data/totalFlowS_0.txt" ] && [ -f "$data/totalFlowS_1.txt" ]; then return 0; fi
    sleep 1
  done
  return 1
}
edges_of() { awk -v t="$1" 'BEGIN { printf "%d\n", t * 270 + 0.5 }'; }
# The newest valid-looking slot of the saved totals: "SEQUENCE TOTAL0 TOTAL1".
saved_totals() {
  tr '\0' '\n' <"$state/totals" 2>/dev/null | awk '
    /^sequence / { seq = $2 } /^total 0 / { t0 = $3 } /^total 1 / { t1 = $3 }
    /^check / { if (seq != "" && (best == "" || seq + 0 > best + 0)) { best = seq; b0 = t0; b1 = t1 } seq = "" }
    END { if (best != "") print best, b0, b1 }'
}

step=$1
shift
case $step in
install)
  deb=$payload/debs/$1
  say "apt-get install $1"
  apt_get install "$deb" || fail "apt-get install $1 did not succeed"
  [ "$(dpkg-query -W -f='${Status}' flowmeters 2>/dev/null)" = "install ok installed" ] ||
    fail "flowmeters is not installed"
  enabled=$(systemctl is-enabled "$unit" 2>&1)
  active=$(systemctl is-active "$unit" 2>&1)
  say "is-enabled: $enabled; is-active: $active"
  [ "$enabled" = enabled ] || fail "the service is not enabled"
  case $active in active | activating) ;; *) fail "the service is neither active nor activating" ;; esac
  # Without a header chip: one line and status 1 at each start, a start every 10 s.
  for _ in $(seq 45); do
    [ "$(daemon_lines -o cat | grep -c 'no such chip')" -ge 2 ] && break
    sleep 1
  done
  daemon_lines -o short-monotonic | sed 's/^/    journal| /'
  mapfile -t starts < <(daemon_lines -o short-unix | grep 'no such chip' | awk '{ print $1 }')
  message=$(daemon_lines -o cat | grep -m1 'no such chip')
  [[ $message == "flowmeters: find the GPIO header chip: "*pinctrl-bcm2711*": no such chip; found "* ]] ||
    fail "no message about the missing header chip"
  # The settings echo (standard output) comes first; the one message line is the only one.
  [ "$(daemon_lines -o cat | grep '^flowmeters: ' | grep -vc 'no such chip')" = 0 ] ||
    fail "the daemon said more than its one line"
  if [ ${#starts[@]} -ge 2 ]; then
    gap=$(awk -v a="${starts[0]}" -v b="${starts[1]}" 'BEGIN { printf "%.1f", b - a }')
    say "the message ${#starts[@]} times, the first two $gap s apart"
    awk -v g="$gap" 'BEGIN { exit !(g >= 9.5 && g <= 20) }' || fail "the restarts are not about 10 s apart"
  else
    fail "the message appeared ${#starts[@]} times in 45 s, not at least twice"
  fi
  # The status of the start that ended, read while the next one waits.
  for _ in $(seq 10); do
    [ "$(systemctl show -p SubState --value "$unit")" = auto-restart ] && break
    sleep 0.5
  done
  status=$(systemctl show -p ExecMainStatus --value "$unit")
  say "last exit status $status, restarts $(systemctl show -p NRestarts --value "$unit")"
  [ "$status" = 1 ] || fail "the daemon's exit status is $status, not 1"
  ;;

chip)
  install -D -m 0644 "$payload/gpio-sim.ko" /usr/local/lib/service-test/gpio-sim.ko
  install -m 0755 "$payload/header-chip.sh" /usr/local/sbin/service-test-header-chip
  install -m 0644 "$payload/header-chip.service" /etc/systemd/system/service-test-header-chip.service
  systemctl daemon-reload
  systemctl -q enable service-test-header-chip.service
  if ! systemctl start service-test-header-chip.service; then
    journalctl -q -o cat -u service-test-header-chip.service | tail -n 5 | sed 's/^/    journal| /'
    fail "the simulated chip was not made"
    exit 1
  fi
  read -r chip lines </run/header-chip
  say "chip ${chip:-?}, its lines in ${lines:-?}"
  # The kernel's own view: "gpiochipN: GPIOs FIRST-LAST, parent: ..., LABEL:".
  kernel=$(grep "^$chip: " /sys/kernel/debug/gpio 2>&1)
  say "debugfs: $kernel"
  count=$(sed -n 's/.*GPIOs \([0-9]*\)-\([0-9]*\),.*/\2 - \1 + 1/p' <<<"$kernel")
  [ "$(( ${count:-0} ))" = 58 ] || fail "the chip does not have 58 lines"
  [[ $kernel =~ ,\ pinctrl-bcm2711(,|:) ]] || fail "the chip is not labelled pinctrl-bcm2711"
  [ -c "/dev/$chip" ] || fail "no /dev/$chip"
  group=$(stat -c %G "/dev/$chip" 2>&1)
  mode=$(stat -c %a "/dev/$chip" 2>&1)
  say "/dev/$chip: group $group, mode $mode"
  [ "$group" = gpio ] || fail "/dev/$chip belongs to the group $group, not gpio"
  [ "$mode" = 660 ] || fail "/dev/$chip has mode $mode, not 660"
  [ -w "$lines/sim_gpio17/pull" ] || fail "no simulated line 17 in $lines"
  ;;

count)
  edges=$1
  read -r chip lines </run/header-chip
  {
    echo "totalFlowMeters   = '2'"
    echo "flow_GPIO         = '17'"
    echo "flow_GPIO         = '27'"
    for _ in 1 2 3 4 5 6 7 8; do echo "flow_GPIO         = '0'"; done
    echo "calibrationFactor = '4.5'"
    echo "measSystem        = '1'"
    echo "measType          = '3'"
    echo "viewFormat        = '3'"
    echo "debug             = '0'"
  } >/etc/flowmeters/settings.txt
  systemctl restart "$unit" || fail "systemctl restart did not succeed"
  if ! wait_published 30; then
    fail "the service did not publish both meters' totals within 30 s"
    daemon_lines -o cat | tail -n 5 | sed 's/^/    journal| /'
    exit 1
  fi
  pid=$(systemctl show -p MainPID --value "$unit")
  say "main process $pid: user $(stat -c %U "/proc/$pid" 2>&1), groups $(id -nG "$(stat -c %U "/proc/$pid")" 2>&1)," \
    "$(grep -h '^NoNewPrivs\|^CapEff\|^Seccomp:' "/proc/$pid/status" 2>&1 | tr -s '\t\n' '  ')"
  [ "$(stat -c %U "/proc/$pid" 2>&1)" = flowmeters ] || fail "the daemon does not run as flowmeters"
  grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "the daemon may gain privileges"
  grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "the daemon holds capabilities"
  before0=$(cat "$data/totalFlowS_0.txt")
  before1=$(cat "$data/totalFlowS_1.txt")
  running=$(invocation)
  # Pacing without a process per pause: a read with a time-out on a pipe nobody writes.
  rm -f /run/service-test/pace
  mkfifo /run/service-test/pace
  exec 9<>/run/service-test/pace
  began=$(date +%s.%N)
  for ((n = 0; n < edges; n++)); do
    echo pull-up >"$lines/sim_gpio17/pull"
    echo pull-up >"$lines/sim_gpio27/pull"
    read -r -t 0.0002 -u 9 || :
    echo pull-down >"$lines/sim_gpio17/pull"
    echo pull-down >"$lines/sim_gpio27/pull"
    read -r -t 0.0002 -u 9 || :
  done
  took=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  say "drove $edges falling edges on each of GPIO 17 and 27 in $took s"
  # Published about once a second; wait until both show every edge, then once more.
  for _ in $(seq 20); do
    sleep 1
    c0=$(( $(edges_of "$(cat "$data/totalFlowS_0.txt")") - $(edges_of "$before0") ))
    c1=$(( $(edges_of "$(cat "$data/totalFlowS_1.txt")") - $(edges_of "$before1") ))
    [ "$c0" -ge "$edges" ] && [ "$c1" -ge "$edges" ] && break
  done
  sleep 2
  c0=$(( $(edges_of "$(cat "$data/totalFlowS_0.txt")") - $(edges_of "$before0") ))
  c1=$(( $(edges_of "$(cat "$data/totalFlowS_1.txt")") - $(edges_of "$before1") ))
  say "counted $c0 of $edges on GPIO 17 (meter 0, totalFlowS $(cat "$data/totalFlowS_0.txt")), $c1 of $edges on GPIO 27 (meter 1, totalFlowS $(cat "$data/totalFlowS_1.txt"))"
  echo "@figure edges $c0 $c1 $edges $took"
  [ "$c0" = "$edges" ] || fail "meter 0 counted $c0 edges of $edges"
  [ "$c1" = "$edges" ] || fail "meter 1 counted $c1 edges of $edges"
  said=$(daemon_lines -o cat _SYSTEMD_INVOCATION_ID="$(invocation)" | grep '^flowmeters: ')
  [ -z "$said" ] || { echo "$said" | sed 's/^/    journal| /'; fail "the daemon reported a fault"; }
  [ "$(invocation)" = "$running" ] && [ "$(systemctl show -p MainPID --value "$unit")" = "$pid" ] ||
    fail "the service restarted while counting"
  ;;

echo)
  echo_lines=$(daemon_lines -o cat _SYSTEMD_INVOCATION_ID="$(invocation)")
  echo "$echo_lines" | sed 's/^/    journal| /'
  for line in 'totalFlowMeters   = 2' 'flow_GPIO         = 17' 'flow_GPIO         = 27' \
    'calibrationFactor = 4.5' 'measType          = 3' 'debug             = 0'; do
    grep -qxF "$line" <<<"$echo_lines" || fail "no line '$line' in journalctl -u $unit"
  done
  ;;

storage)
  fstype=$(findmnt -n -o FSTYPE "$data" 2>&1)
  say "$data: $(findmnt -n -o FSTYPE,OPTIONS "$data" 2>&1); $(systemctl is-active var-lib-morvane-flowmeters.mount)"
  [ "$fstype" = tmpfs ] || fail "$data is not a tmpfs mount"
  [ "$(systemctl is-active var-lib-morvane-flowmeters.mount)" = active ] || fail "the mount unit is not active"
  say "$state/totals: $(stat -c '%s bytes, %U:%G %a' "$state/totals" 2>&1); on $(findmnt -n -o FSTYPE -T "$state" 2>&1)"
  [ -f "$state/totals" ] || fail "no $state/totals"
  [ "$(findmnt -n -o FSTYPE -T "$state")" != tmpfs ] || fail "$state is on a tmpfs, not on the disk"
  wait_published 1 || { fail "the service does not publish both meters' totals"; exit 1; }
  t0=$(cat "$data/totalFlowS_0.txt")
  t1=$(cat "$data/totalFlowS_1.txt")
  say "before the restart: totals $t0 $t1"
  systemctl restart "$unit" || fail "systemctl restart did not succeed"
  sleep 2
  wait_published 30 || { fail "the service did not publish its totals within 30 s of the restart"; exit 1; }
  a0=$(cat "$data/totalFlowS_0.txt")
  a1=$(cat "$data/totalFlowS_1.txt")
  say "after the restart: totals $a0 $a1; saved (sequence, totals): $(saved_totals)"
  [ "$a0 $a1" = "$t0 $t1" ] || fail "the restart changed the totals"
  read -r _ s0 s1 < <(saved_totals)
  [ "$(edges_of "${s0:-0}") $(edges_of "${s1:-0}")" = "$(edges_of "$t0") $(edges_of "$t1")" ] ||
    fail "the saved totals are not the published ones"
  echo "@figure totals $a0 $a1"
  ;;

export)
  # The companion from the package: off until enabled; enabled, it writes the daemon's
  # totals into the node exporter's directory (asked for here: it is off by default),
  # serves them at /metrics and sends them to Debian's mosquitto on this host, under
  # the service's sandbox; stopped, it says so to the broker.
  eunit=flowmeters-export.service
  prom=/var/lib/prometheus/node-exporter
  [ -x /usr/bin/flowmeters-export ] || { fail "the package has no flowmeters-export"; exit 1; }
  [ "$(systemctl is-enabled "$eunit" 2>&1)" = disabled ] || fail "the package enabled flowmeters-export"
  [ "$(systemctl is-active mosquitto.service)" = active ] || fail "mosquitto is not running in the guest"
  install -d -o flowmeters -g flowmeters -m 0755 "$prom"
  printf 'prometheus_directory = %s\nmqtt_host = localhost\ndevice_id = guest\n' "$prom" >>/etc/flowmeters/export.conf
  systemctl enable --now "$eunit" || fail "systemctl enable --now $eunit did not succeed"
  for _ in $(seq 40); do
    grep -q '^flowmeters_volume_litres_total{meter="1",name="Meter 1"} ' "$prom/flowmeters.prom" 2>/dev/null && break
    sleep 1
  done
  journalctl -q -o cat -u "$eunit" | tail -n 5 | sed 's/^/    journal| /'
  [ "$(systemctl is-active "$eunit")" = active ] || fail "$eunit is not active"
  # The unit's UMask is 0077; the node exporter, another user, must read the file.
  [ "$(stat -c %a "$prom/flowmeters.prom" 2>&1)" = 644 ] || fail "flowmeters.prom is not mode 644: $(stat -c %a "$prom/flowmeters.prom" 2>&1)"
  # Retained, so a subscriber that comes now gets every topic at once.
  mosquitto_sub -h localhost -v -t 'flowmeters/guest/#' -t 'homeassistant/sensor/#' -W 10 >/tmp/mqtt.txt 2>/dev/null || true
  for m in 0 1; do
    published=$(cat "$data/totalFlowS_$m.txt")
    got=$(sed -n "s/^flowmeters_volume_litres_total{meter=\"$m\",name=\"Meter $m\"} //p" "$prom/flowmeters.prom" 2>/dev/null)
    sent=$(sed -n "s|^flowmeters/guest/meter/$m/total ||p" /tmp/mqtt.txt)
    say "meter $m: flowmeters.prom ${got:-nothing}, MQTT ${sent:-nothing}, published $published"
    awk -v a="$got" -v b="$published" 'BEGIN { exit !(a != "" && a - b < 1e-6 && b - a < 1e-6) }' ||
      fail "flowmeters.prom does not hold meter $m's total"
    awk -v a="$sent" -v b="$published" 'BEGIN { exit !(a != "" && a - b < 1e-6 && b - a < 1e-6) }' ||
      fail "the broker does not hold meter $m's total"
    grep -q "^homeassistant/sensor/flowmeters_guest_meter${m}_total/config .*\"device_class\":\"water\"" /tmp/mqtt.txt ||
      fail "no Home Assistant discovery config for meter $m's total"
  done
  grep -qx 'flowmeters/guest/availability online' /tmp/mqtt.txt || fail "the availability topic does not say online"
  # HTTP on its default address, under the unit's sandbox: /metrics holds the totals.
  metrics=$(exec 3<>/dev/tcp/127.0.0.1/7850 && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && timeout 5 cat <&3) || true
  for m in 0 1; do
    served=$(sed -n "s/^flowmeters_volume_litres_total{meter=\"$m\",name=\"Meter $m\"} //p" <<<"$metrics" | tr -d '\r')
    say "meter $m: /metrics ${served:-nothing}"
    [ -n "$served" ] || fail "http://127.0.0.1:7850/metrics does not hold meter $m's total"
  done
  grep -q '^Content-Type: text/plain; version=0.0.4' <<<"$metrics" || fail "/metrics without the exposition format's content type"
  systemctl disable --now "$eunit" || fail "systemctl disable --now $eunit did not succeed"
  gone=$(mosquitto_sub -h localhost -t flowmeters/guest/availability -C 1 -W 10 2>/dev/null || true)
  say "after systemctl stop: availability ${gone:-nothing}"
  [ "$gone" = offline ] || fail "after the stop the availability topic says '${gone:-nothing}', not offline"
  ;;

reload)
  # systemctl reload after an edit of export.conf: the companion takes it (here a new
  # HTTP port) without a restart. As installed the file is root:flowmeters 0640 and the
  # service reads it; kept root's alone (0600) it reads systemd's copy, made at the
  # start only: the reload then says in one line that the copy is stale, and goes on.
  eunit=flowmeters-export.service
  conf=/etc/flowmeters/export.conf
  copy=/run/credentials/$eunit/export.conf
  # Answers on 127.0.0.1:$1 with /metrics, within $2 s.
  serving() {
    local i
    for i in $(seq "$2"); do
      (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && timeout 5 cat <&3) 2>/dev/null |
        grep -q '^flowmeters_volume_litres_total{meter="0"' && return 0
      sleep 1
    done
    return 1
  }
  export_lines() { journalctl -q -o cat -u "$eunit" _SYSTEMD_INVOCATION_ID="$(systemctl show -p InvocationID --value "$eunit")"; }
  set_port() { sed -i '/^http_port *=/d' "$conf" && echo "http_port = $1" >>"$conf"; }
  say "$conf: $(stat -c '%U:%G %a' "$conf"); dpkg-statoverride: $(dpkg-statoverride --list "$conf" 2>&1 || echo none)"
  [ "$(stat -c '%U:%G %a' "$conf")" = "root:flowmeters 640" ] || fail "$conf is not root:flowmeters 0640"
  set_port 7850
  systemctl start "$eunit" || fail "systemctl start $eunit did not succeed"
  serving 7850 30 || fail "no /metrics on port 7850 after the start"
  pid=$(systemctl show -p MainPID --value "$eunit")
  set_port 7851
  systemctl reload "$eunit" || fail "systemctl reload did not succeed"
  serving 7851 30 || fail "no /metrics on port 7851 after the edit and the reload"
  export_lines | tail -n 4 | sed 's/^/    journal| /'
  say "after the reload: $(systemctl is-active "$eunit"), main process $(systemctl show -p MainPID --value "$eunit") (was $pid);" \
    "systemd's copy has $(grep '^http_port' "$copy" 2>&1)"
  [ "$(systemctl is-active "$eunit")" = active ] || fail "$eunit is not active after the reload"
  [ "$(systemctl show -p MainPID --value "$eunit")" = "$pid" ] || fail "the reload restarted the program"
  ! serving 7850 1 || fail "port 7850 still answers after the reload"
  # Root's alone: started on the copy, which a reload does not make again.
  chown root:root "$conf" && chmod 600 "$conf"
  systemctl restart "$eunit" || fail "systemctl restart did not succeed with $conf root's alone"
  serving 7851 30 || fail "no /metrics on port 7851 from the copy of a root:root 0600 $conf"
  set_port 7852
  systemctl reload "$eunit" || fail "systemctl reload did not succeed with $conf root's alone"
  for _ in $(seq 30); do export_lines | grep -q 'copy' && break; sleep 1; done
  said=$(export_lines | grep "^flowmeters-export: config file: '$conf': ")
  say "root:root 0600, after an edit and a reload: $said; systemd's copy has $(grep '^http_port' "$copy" 2>&1)"
  [ "$(wc -l <<<"$said")" = 1 ] && grep -q 'restart' <<<"$said" || fail "no one line that the copy is stale"
  serving 7851 5 || fail "the stale reload stopped /metrics on port 7851"
  [ "$(systemctl is-active "$eunit")" = active ] || fail "$eunit is not active after the stale reload"
  # As the package has it again, for the steps after this one.
  dpkg-statoverride --list "$conf" >/dev/null && chown root:flowmeters "$conf" && chmod 640 "$conf"
  sed -i '/^http_port *=/d' "$conf"
  systemctl disable --now "$eunit" 2>&1 | sed 's/^/    /'
  ;;

afterboot)
  # The totals published after the reboot: from the disk, as the tmpfs starts empty.
  wait_published 90 || { fail "the service did not publish its totals within 90 s of the boot"; exit 1; }
  say "$data: $(findmnt -n -o FSTYPE "$data" 2>&1); header chip: $(systemctl is-active service-test-header-chip.service)"
  [ "$(findmnt -n -o FSTYPE "$data")" = tmpfs ] || fail "$data is not a tmpfs after the boot"
  a0=$(cat "$data/totalFlowS_0.txt")
  a1=$(cat "$data/totalFlowS_1.txt")
  say "after the reboot: totals $a0 $a1 (before: $1 $2), restarts $(systemctl show -p NRestarts --value "$unit")"
  [ "$a0 $a1" = "$1 $2" ] || fail "the reboot changed the totals"
  said=$(daemon_lines -b -o cat | grep '^flowmeters: ')
  [ -z "$said" ] || { echo "$said" | sed 's/^/    journal| /'; fail "the daemon reported a fault at boot"; }
  ;;

security)
  unit=${1:-$unit}
  systemd-analyze security --no-pager "$unit" >/run/service-test/security.txt 2>&1
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) *\([A-Z]*\).*/\1 \2/p' /run/service-test/security.txt)
  say "systemd-analyze security: ${score:-?}"
  [ -n "$score" ] || { tail -n 5 /run/service-test/security.txt; fail "no exposure level"; }
  echo "@figure security $score"
  ;;

upgrade)
  systemctl disable "$unit" 2>&1 | sed 's/^/    /'
  enabled=$(systemctl is-enabled "$unit" 2>&1)
  say "after systemctl disable: is-enabled $enabled"
  [ "$enabled" = disabled ] || fail "systemctl disable left it $enabled"
  old=$(dpkg-query -W -f='${Version}' flowmeters)
  say "apt-get install $1 (over $old)"
  apt_get install "$payload/debs/$1" || fail "apt-get install $1 did not succeed"
  say "installed: $(dpkg-query -W -f='${Version} ${Status}' flowmeters)"
  [ "$(dpkg-query -W -f='${Version}' flowmeters)" != "$old" ] || fail "the version did not change"
  enabled=$(systemctl is-enabled "$unit" 2>&1)
  say "after the upgrade: is-enabled $enabled, is-active $(systemctl is-active "$unit")"
  [ "$enabled" = disabled ] || fail "the upgrade left the service $enabled, not disabled"
  grep -q "^totalFlowMeters   = '2'" /etc/flowmeters/settings.txt || fail "the upgrade replaced the edited settings"
  ;;

purge)
  apt_get purge flowmeters || fail "apt-get purge did not succeed"
  say "dpkg: $(dpkg-query -W -f='${Status}' flowmeters 2>&1)"
  ! dpkg-query -W -f='${Status}' flowmeters 2>/dev/null | grep -q installed || fail "still installed"
  for path in "$data" "$state" /etc/flowmeters /usr/bin/flowmeters; do
    if [ -e "$path" ]; then
      fail "$path is still there$(findmnt -n -o FSTYPE "$path" >/dev/null 2>&1 && echo ", mounted: $(findmnt -n -o FSTYPE,SOURCE "$path")")"
    fi
  done
  findmnt -n "$data" >/dev/null 2>&1 && fail "$data is still mounted"
  override=$(dpkg-statoverride --list /etc/flowmeters/export.conf 2>&1)
  [ -z "$override" ] || fail "the stat override of export.conf is left: $override"
  links=$(find /etc/systemd/system \( -name 'flowmeters*' -o -name 'var-lib-morvane*' \) 2>/dev/null)
  [ -z "$links" ] || fail "enable links left: $links"
  helper=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    \( -name '*flowmeters*' -o -name 'var-lib-morvane*' \) 2>/dev/null)
  [ -z "$helper" ] || fail "deb-systemd-helper state left: $helper"
  loaded=$(systemctl list-units --all --no-legend --plain 'flowmeters*' 'var-lib-morvane*' 2>/dev/null |
    awk '{ printf "%s %s/%s/%s; ", $1, $2, $3, $4 }')
  say "units systemd still knows: ${loaded:-none}"
  ;;

*)
  echo "checks.sh: no step $step" >&2
  exit 2
  ;;
esac
exit $failed
