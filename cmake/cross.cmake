# What both ARM toolchain files share: Debian's cross compiler for `triple`, its root for
# libraries and headers, pkg-config on the target's .pc files alone (`target_pkgconfig`,
# a list of directories: the build machine's .pc files describe its own libraries), and
# qemu user-mode emulation (`qemu`, a command with its arguments) to run tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# "/" too: Debian's multiarch -dev packages are there (in /usr/lib/TRIPLE, which the
# library architecture picks), and so are header-only packages such as nlohmann-json.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(target_pkgconfig)
  string(REPLACE ";" ":" dirs "${target_pkgconfig}")
  set(ENV{PKG_CONFIG_LIBDIR} ${dirs})
else()
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
# The loader of the cross toolchain, with its own C library first: with a multiarch libc6
# installed, the build machine's loader cache would pair that loader with another C
# library, and threads then hang. Multiarch libraries (libmosquitto) after it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple} -E LD_LIBRARY_PATH=/usr/${triple}/lib:/usr/lib/${triple})
# Debian ships GoogleTest's sources; they are built for the target.
set(FLOWMETERS_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
