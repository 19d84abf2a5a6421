# 64-bit ARM (Raspberry Pi OS 64-bit on a Pi 3 or later) with Debian's cross compiler and
# Debian's arm64 multiarch -dev packages (libmosquitto-dev:arm64 for the companion);
# tests run under qemu user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(qemu qemu-aarch64)
set(FLOWMETERS_DEB_ARCH arm64 CACHE STRING "Debian architecture of the package")
set(target_pkgconfig /usr/lib/${triple}/pkgconfig /usr/share/pkgconfig)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
