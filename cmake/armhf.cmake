# 32-bit ARM for ARMv6KZ and later: the ARM1176 of a Pi 1, Zero and Zero W, and every later
# Pi on 32-bit Raspberry Pi OS. Packaged as armhf. Debian's armhf libraries and start files
# are ARMv7 Thumb-2 and Debian has no hard-float ARMv6 C library, so this is Debian's armel
# cross compiler with VFP arithmetic and armel's calling convention (softfp), linked
# static: nothing of the board's armhf libraries is loaded. Tests run under qemu's ARM1176.
#
# The companion needs static libmosquitto and libmicrohttpd for this target:
# FLOWMETERS_ARMV6_LIBS names the prefix that cmake/armv6-libs.sh prints; without it the
# companion is not built.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabi)
set(qemu qemu-arm -cpu arm1176)
set(FLOWMETERS_DEB_ARCH armhf CACHE STRING "Debian architecture of the package")
set(FLOWMETERS_STATIC ON CACHE BOOL "Link every program static")
# A 64-bit time_t, as armel's default is 32 bits: file times and clocks past January 2038.
set(armv6_flags "-march=armv6kz -mfpu=vfp -mfloat-abi=softfp -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${armv6_flags}")
set(CMAKE_CXX_FLAGS_INIT "${armv6_flags}")
set(FLOWMETERS_ARMV6_LIBS "" CACHE PATH "Prefix of the static libraries for the companion (cmake/armv6-libs.sh)")
if(FLOWMETERS_ARMV6_LIBS)
  list(APPEND CMAKE_PREFIX_PATH ${FLOWMETERS_ARMV6_LIBS})
  set(target_pkgconfig ${FLOWMETERS_ARMV6_LIBS}/lib/pkgconfig)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
