#!/bin/busybox sh
# /init of the power-cut test's guest (tests/powercut_test.sh). Kernel parameters:
#   pc.mode=run    per case: count a history and stop with SIGTERM, then start
#                  flowmeters-sim again with paced flows, and flowmeters-export beside
#                  it writing its history every second, and report what is durable,
#                  until the host cuts the power (kills qemu)
#   pc.mode=check  after the cut: mount, look at the files, start and stop the
#                  companion on its history and read that history, restart each daemon,
#                  read what it continues from, feed pulses, stop it with SIGTERM, power off
#   pc.fs=NAME,... the file systems, one virtio disk each in this order (vda, vdb, ...)
# Every report goes to the second serial port as lines "TAG CASE ..." for the host; the
# first carries only the kernel's console.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
stty -F /dev/ttyS1 115200 raw -echo 2>/dev/null
exec 3>/dev/ttyS1

mode=
fslist=
for word in $(cat /proc/cmdline); do
  case $word in
    pc.mode=*) mode=${word#pc.mode=} ;;
    pc.fs=*) fslist=$(echo "${word#pc.fs=}" | tr , ' ') ;;
  esac
done
# Pulses per second of meters 0, 1, 2 on GPIO 17, 22, 27: 1 to 4 to 16, so that one
# meter's total given to another stands out beyond a minute of loss.
rates="10 40 160"
history="2700 5400 8100"
layouts="service disk"

# Mounts the disks; a disk that does not mount takes its cases out.
cases=
letters="a b c d e f g h"
set -- $letters
for fs in $fslist; do
  dev=/dev/vd$1
  shift
  case $fs in
    ext4) type=ext4 opts= ;;
    ext4nda) type=ext4 opts=noauto_da_alloc ;;
    *) type=$fs opts= ;;
  esac
  mkdir -p /mnt/$fs
  if msg=$(mount -t $type ${opts:+-o $opts} $dev /mnt/$fs 2>&1); then
    echo "M $fs ok" >&3
    for layout in $layouts; do cases="$cases $fs-$layout"; done
  else
    echo "M $fs failed $msg" >&3
  fi
done

# debug 1 traces each meter update: what the trace shows counted is counted, and the
# publications beyond those of the updates are the ones at start.
settings() {
  echo "totalFlowMeters = '3'"
  for g in 17 22 27 0 0 0 0 0 0 0; do echo "flow_GPIO = '$g'"; done
  echo "calibrationFactor = '4.5'"
  echo "measSystem = '1'"
  echo "measType = '3'"
  echo "viewFormat = '1'"
  echo "debug = '$1'"
}

# Becomes "$@" (so a caller that goes on runs it in a subshell) in a mount namespace of
# its own in which /var/lib is the case's directory on its disk (the daemon makes
# /var/lib/flowmeters there) and, in the service layout, the data directory is a fresh
# tmpfs, as after a reboot.
in_case() {
  c=$1
  shift
  exec unshare -m sh -c '
    mount --bind "$1" /var/lib || exit 125
    if [ "$2" = service ]; then mount -t tmpfs -o size=1m tmpfs /var/lib/morvane/flowmeters || exit 125; fi
    cd "$3" || exit 125
    shift 3
    exec "$@"' sh "/mnt/${c%-*}/${c##*-}" "${c##*-}" "/run/$c" "$@"
}

# The companion's config: HTTP off, the history in the case's directory on its disk
# (/var/lib/history.sqlite in the case's namespace), written every second; data
# directory $2, or the default, the daemon's.
export_conf() {
  {
    echo "http_address ="
    echo "history_file = /var/lib/history.sqlite"
    echo "history_interval = 1"
    # Each write when due, not with the daemon's next save: the commits themselves are
    # what the cuts try, and a write held for the save would lose what the save loses.
    echo "totals_file ="
    [ -z "$2" ] || echo "data_directory = $2"
  } >"/run/$1/export.conf"
  chmod 600 "/run/$1/export.conf"
}

# The slots of a totals file, NUL padding dropped, one line each with a prefix.
slots() {
  tr -d '\000' <"$1" | sed "s/^/$2 /"
}

# The pulses that a trace file shows counted.
traced() {
  awk '{ line[NR] = $0 } /^-----/ { n += line[NR - 3] } END { print n + 0 }' "$1"
}

if [ "$mode" = run ]; then
  for c in $cases; do
    mkdir -p "/mnt/${c%-*}/${c##*-}/morvane/flowmeters" "/run/$c"
    settings 1 >"/run/$c/settings.txt"
  done
  # What an installation would have made long before: on the disk before any flow.
  sync
  # A history: 10, 20 and 30 litres counted and a clean stop, then at once the flow,
  # with no sync between: an early cut finds the totals only if the stop made them
  # durable itself.
  pids=
  for c in $cases; do
    printf '17 %d\n22 %d\n27 %d\n' $history | in_case $c /bin/flowmeters-sim >"/run/$c/out0" 2>"/run/$c/err0" &
    pids="$pids $!"
  done
  set -- $history
  all=$(($1 + $2 + $3))
  i=0
  for c in $cases; do
    while [ "$(traced "/run/$c/out0")" -lt $all ] && [ $i -lt 200 ]; do usleep 100000; i=$((i + 1)); done
  done
  kill -TERM $pids
  set -- $pids
  for c in $cases; do
    wait $1
    echo "Y $c $?" >&3
    sed "s/^/E $c 0 /" "/run/$c/err0" >&3
    settings 0 >"/run/$c/settings.txt"
    export_conf $c
    shift
  done
  for c in $cases; do
    read up idle </proc/uptime
    echo "F $c $up $rates $history" >&3
    set -- $rates
    # Spread over 1000 s, longer than any run: the daemon paces the pulses itself. The
    # companion in the same namespace reads the daemon's data directory.
    printf '17 %d 1000000\n22 %d 1000000\n27 %d 1000000\n' $(($1 * 1000)) $(($2 * 1000)) $(($3 * 1000)) |
      in_case $c sh -c '/bin/flowmeters-export export.conf >export.out 2>export.err & exec /bin/flowmeters-sim' \
        >"/run/$c/out" 2>"/run/$c/err" &
  done
  echo "R started" >&3
  # Heartbeat and what each case's totals file holds, whenever it changes; the uptime is
  # read after the file, so a slot printed with uptime U was in the file at U.
  while :; do
    changed=
    for c in $cases; do
      t=/mnt/${c%-*}/${c##*-}/flowmeters/totals
      if [ -f "$t" ] && ! cmp -s "$t" "/run/$c/seen"; then
        cp "$t" "/run/$c/seen"
        changed="$changed $c"
      fi
      if [ -s "/run/$c/err" ] && ! cmp -s "/run/$c/err" "/run/$c/err.seen"; then
        cp "/run/$c/err" "/run/$c/err.seen"
        changed="$changed err:$c"
      fi
      # The companion's history open: its WAL is there once the store has its first write.
      if [ ! -e "/run/$c/wal.seen" ] && [ -e "/mnt/${c%-*}/${c##*-}/history.sqlite-wal" ]; then
        : >"/run/$c/wal.seen"
        changed="$changed wal:$c"
      fi
      if [ -s "/run/$c/export.err" ] && ! cmp -s "/run/$c/export.err" "/run/$c/export.err.seen"; then
        cp "/run/$c/export.err" "/run/$c/export.err.seen"
        changed="$changed xerr:$c"
      fi
    done
    read up idle </proc/uptime
    for c in $changed; do
      case $c in
        err:*) sed "s/^/E ${c#err:} $up /" "/run/${c#err:}/err.seen" ;;
        xerr:*) sed "s/^/P ${c#xerr:} $up /" "/run/${c#xerr:}/export.err.seen" ;;
        wal:*) echo "V ${c#wal:} $up" ;;
        *) slots "/run/$c/seen" "S $c $up" ;;
      esac
    done
    echo "H $up"
    usleep 500000
  done >&3
fi

if [ "$mode" = check ]; then
  for c in $cases; do
    mkdir -p "/run/$c"
    settings 1 >"/run/$c/settings.txt"
    (
      d=/mnt/${c%-*}/${c##*-}
      # The published files as the cut left them (only on the disk in the disk layout).
      if [ "${c##*-}" = disk ]; then
        for f in "$d"/morvane/flowmeters/*; do
          [ -e "$f" ] && echo "W $c ${f##*/} $(hexdump -ve '1/1 "%02x"' "$f")"
        done
      fi
      [ -f "$d/flowmeters/totals" ] && slots "$d/flowmeters/totals" "B $c"
      # The history as the cut left it: the companion opens it (replaying its WAL, checking
      # it, moving a broken one aside with a message) on an empty data directory, so that
      # it adds nothing, and stops; then the full check and the hours.
      mkdir -p "/run/$c/empty"
      export_conf $c "/run/$c/empty"
      [ -e "$d/history.sqlite" ] && echo "Q $c exists"
      (in_case $c sh -c '
        /bin/flowmeters-export export.conf >export.out 2>export.err &
        pid=$!
        # SIGTERM once the companion blocks it (its signalfd): from then on a stop waits
        # for the history to be open.
        i=0
        while :; do
          mask=$(sed -n "s/^SigBlk:[[:space:]]*//p" /proc/$pid/status 2>/dev/null)
          [ -n "$mask" ] && [ $((0x${mask#????????????} & 0x4000)) != 0 ] && break
          [ -z "$mask" ] || [ $i -ge 1500 ] && break
          usleep 20000
          i=$((i + 1))
        done
        kill -TERM $pid
        wait $pid
        echo "Q $1 stop $?"
        sed "s/^/Q $1 said /" export.err
        /bin/historycheck /var/lib/history.sqlite | sed "s/^/Q $1 /"' sh $c)
      (in_case $c sh -c '
        c=$1
        data=/var/lib/morvane/flowmeters
        # Every publication replaces a file by a rename: counted from before the start.
        /bin/renames $data >renames 2>&1 &
        watcher=$!
        i=0
        while ! grep -q "^watching" renames && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done
        mkfifo pulses
        /bin/flowmeters-sim <pulses >out 2>err &
        pid=$!
        exec 4>pulses
        i=0
        while ! grep -q "^debug" out && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done
        sleep 2
        # Still running: not exited, whether reaped or not.
        state=$(sed "s/.*) //" /proc/$pid/stat 2>/dev/null | cut -c1)
        if [ -n "$state" ] && [ "$state" != Z ]; then
          echo "A $c running"
          for m in 0 1 2; do echo "T $c $m $(cat $data/totalFlowS_$m.txt 2>/dev/null)"; done
          # Pulses after the save at start, which only the stop makes durable; the stop
          # comes once the trace shows them counted.
          printf "17 27\n22 54\n27 81\n" >&4
          echo "G $c 27 54 81"
          i=0
          while [ "$(awk "{ line[NR] = \$0 } /^-----/ { n += line[NR - 3] } END { print n + 0 }" out)" -lt 162 ] &&
            [ $i -lt 200 ]; do
            usleep 100000
            i=$((i + 1))
          done
          kill -TERM $pid
          (sleep 20; kill -KILL $pid) 2>/dev/null &
          watchdog=$!
          wait $pid
          echo "X $c $?"
          kill $watchdog 2>/dev/null
          for m in 0 1 2; do echo "U $c $m $(cat $data/totalFlowS_$m.txt 2>/dev/null)"; done
          # A rename of our own after the stop: once the watcher shows it, it has shown
          # every one before it.
          echo >$data/counted.new && mv $data/counted.new $data/counted
          i=0
          while ! grep -q "^counted$" renames && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done
          rm -f $data/counted
          echo "N $c $(grep -c "^totalFlowS_[0-9]*\.txt$" renames) $(grep -c "^-----" out) $(grep -c "^overflow" renames)"
        else
          wait $pid
          echo "A $c exited $?"
        fi
        [ -f /var/lib/flowmeters/totals ] && tr -d "\000" </var/lib/flowmeters/totals | sed "s/^/Z $c /"
        kill $watcher
        sed "s/^/E $c /" err
        sed "s/^/O $c /" out' sh $c)
      echo "D $c"
    ) >"/run/$c/report" 2>&1 &
  done
  wait
  for c in $cases; do cat "/run/$c/report"; done >&3
  dmesg | grep -iE 'error|warn|corrupt|fail|recover|replay|mounted' | sed 's/^/K /' >&3
  echo "R done" >&3
fi
exec 3>&-
umount -a -r 2>/dev/null
reboot -f
