#!/bin/sh
# In the service test's guest: a simulated GPIO chip labelled and sized like a Raspberry
# Pi 4's header chip (58 lines), made through gpio-sim's configfs interface. Run by
# service-test-header-chip.service at every boot before flowmeters.service, as a board's
# chip is there from the start. Writes the chip's name and its lines' sysfs directory
# into /run/header-chip.
set -eu
# Built out of tree for this kernel (tests/debian/gpio-sim.sh); insmod spares a depmod
# of every module, slow on an emulated CPU.
modprobe configfs
[ -d /sys/module/gpio_sim ] || insmod /usr/local/lib/service-test/gpio-sim.ko
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
sim=/sys/kernel/config/gpio-sim/header
if [ ! -d "$sim" ]; then
  mkdir "$sim" "$sim/bank0"
  echo 58 >"$sim/bank0/num_lines"
  echo pinctrl-bcm2711 >"$sim/bank0/label"
  echo 1 >"$sim/live"
fi
# The device node's group comes from udev: flowmeters.service may start only after it.
udevadm settle --timeout=60
echo "$(cat "$sim/bank0/chip_name") /sys/devices/platform/$(cat "$sim/dev_name")/$(cat "$sim/bank0/chip_name")" >/run/header-chip
