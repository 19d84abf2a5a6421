#!/bin/bash
# The guest side of tests/service_test.sh: runs the scripts the host sends on the virtio
# port "agent", one a line: "ID SECONDS BASE64". Each runs as root under a time limit,
# its output going back on the port, followed by "@@END ID STATUS". At start it says
# "@@READY BOOT_ID", so that the host knows a boot from the one before.
port=/dev/virtio-ports/agent
for _ in $(seq 600); do
  [ -e "$port" ] && break
  sleep 0.1
done
exec 3<>"$port" || exit 1
mkdir -p /run/service-test
echo "@@READY $(cat /proc/sys/kernel/random/boot_id)" >&3
while IFS=' ' read -r -u 3 id limit script; do
  [ -n "$id" ] || continue
  file=/run/service-test/$id.sh
  if printf '%s' "$script" | base64 -d >"$file" 2>/dev/null; then
    timeout --kill-after=5 "$limit" bash "$file" </dev/null >&3 2>&1
    status=$?
  else
    echo "agent: the script of $id does not decode"
    status=125
  fi >&3
  echo "@@END $id $status" >&3
done
