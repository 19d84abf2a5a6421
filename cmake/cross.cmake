# What both ARM toolchain files share: Debian's cross compiler for `triple`, its root for
# libraries and headers, and qemu user-mode emulation (`qemu`) to run tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple})
# Debian ships GoogleTest's sources; they are built for the target.
set(FLOWMETERS_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
