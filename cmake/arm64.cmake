# 64-bit ARM (Raspberry Pi OS 64-bit on a Pi 3 or later) with Debian's cross compiler;
# tests run under qemu user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(qemu qemu-aarch64)
set(FLOWMETERS_DEB_ARCH arm64 CACHE STRING "Debian architecture of the package")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
