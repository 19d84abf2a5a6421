# 32-bit ARM hard-float (ARMv7: Raspberry Pi OS 32-bit on a Pi 2 or later) with Debian's
# cross compiler; tests run under qemu user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)
set(qemu qemu-arm)
set(FLOWMETERS_DEB_ARCH armhf CACHE STRING "Debian architecture of the package")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
