# flowmeters-export, the companion that hands the readings to browsers, Prometheus and
# MQTT. It needs libmosquitto, libmicrohttpd and the header-only nlohmann-json (Debian:
# libmosquitto-dev, libmicrohttpd-dev, nlohmann-json3-dev), SQLite for its history
# (libsqlite3-dev) and zlib for gzip (zlib1g-dev); without them the daemon
# builds and tests as before. Included from the top-level CMakeLists.txt before the package is described;
# its tests are in cmake/export-tests.cmake.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
  pkg_check_modules(MICROHTTPD QUIET IMPORTED_TARGET libmicrohttpd)
  pkg_check_modules(SQLITE3 QUIET IMPORTED_TARGET sqlite3)
  pkg_check_modules(ZLIB QUIET IMPORTED_TARGET zlib)
endif()
find_package(nlohmann_json 3 QUIET)
set(mosquitto_usable OFF)
if(MOSQUITTO_FOUND AND MICROHTTPD_FOUND AND SQLITE3_FOUND AND ZLIB_FOUND AND nlohmann_json_FOUND)
  if(CMAKE_CROSSCOMPILING)
    # pkg-config answers for the build machine: the target's own libraries must be there.
    find_library(FLOWMETERS_TARGET_MOSQUITTO mosquitto)
    find_library(FLOWMETERS_TARGET_MICROHTTPD microhttpd)
    find_library(FLOWMETERS_TARGET_SQLITE3 sqlite3)
    find_library(FLOWMETERS_TARGET_ZLIB z)
    if(FLOWMETERS_TARGET_MOSQUITTO AND FLOWMETERS_TARGET_MICROHTTPD AND FLOWMETERS_TARGET_SQLITE3 AND FLOWMETERS_TARGET_ZLIB)
      set(mosquitto_usable ON)
    endif()
  else()
    set(mosquitto_usable ON)
  endif()
endif()
option(FLOWMETERS_EXPORT "Build flowmeters-export (needs libmosquitto-dev, libmicrohttpd-dev, libsqlite3-dev, zlib1g-dev, nlohmann-json3-dev)"
  ${mosquitto_usable})
# Why the companion is left out, for the summary at the end of the configuration: the
# Debian packages that would add it.
if(NOT FLOWMETERS_EXPORT AND mosquitto_usable)
  list(APPEND FLOWMETERS_LEFT_OUT "flowmeters-export (FLOWMETERS_EXPORT is OFF in the cache; -DFLOWMETERS_EXPORT=ON builds it)")
elseif(NOT mosquitto_usable)
  set(wanted)
  if(NOT PKG_CONFIG_FOUND)
    list(APPEND wanted pkg-config)
  endif()
  if(CMAKE_CROSSCOMPILING AND FLOWMETERS_DEB_ARCH)
    set(for_target ":${FLOWMETERS_DEB_ARCH}")
  elseif(CMAKE_CROSSCOMPILING)
    set(for_target " for the target")
  endif()
  # Without pkg-config the libraries are not looked for: they are named once it is there.
  foreach(library MOSQUITTO:libmosquitto-dev MICROHTTPD:libmicrohttpd-dev SQLITE3:libsqlite3-dev ZLIB:zlib1g-dev)
    string(REPLACE ":" ";" library ${library})
    list(GET library 0 variable)
    list(GET library 1 package)
    if(PKG_CONFIG_FOUND AND (NOT ${variable}_FOUND OR (CMAKE_CROSSCOMPILING AND NOT FLOWMETERS_TARGET_${variable})))
      list(APPEND wanted ${package}${for_target})
    endif()
  endforeach()
  if(NOT nlohmann_json_FOUND)
    list(APPEND wanted nlohmann-json3-dev)
  endif()
  list(JOIN wanted ", " wanted)
  list(APPEND FLOWMETERS_LEFT_OUT "flowmeters-export (Debian: ${wanted})")
endif()
if(NOT FLOWMETERS_EXPORT)
  return()
endif()
if(NOT mosquitto_usable)
  message(FATAL_ERROR "FLOWMETERS_EXPORT needs libmosquitto, libmicrohttpd and SQLite for the target and nlohmann-json"
    " (Debian: libmosquitto-dev, libmicrohttpd-dev, libsqlite3-dev, zlib1g-dev, nlohmann-json3-dev)")
endif()

# The page's files, built into the binary.
set(page_files src/export/page/index.html src/export/page/app.js src/export/page/style.css)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pagefiles.cpp
  COMMAND ${CMAKE_COMMAND} -DDIRECTORY=${CMAKE_CURRENT_SOURCE_DIR}/src/export/page
    -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/pagefiles.cpp -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${page_files} cmake/embed.cmake
  COMMENT "Building the page into flowmeters-export")

# Everything but main and the MQTT link, for the tests too.
add_library(flowmeters-export-core STATIC
  src/export/exportconfig.cpp
  src/export/meters.cpp
  src/export/prometheus.cpp
  src/export/discovery.cpp
  src/export/watch.cpp
  src/export/sha256.cpp
  src/export/machineid.cpp
  src/export/history.cpp
  src/export/historycsv.cpp
  src/export/localdays.cpp
  src/export/json.cpp
  src/export/names.cpp
  src/export/leaks.cpp
  src/export/store.cpp
  src/export/gzip.cpp)
# The core's saver refers to the GPIO library's clock, which the companion never calls:
# the simulated library, which starts nothing until it is set up, answers for it.
target_link_libraries(flowmeters-export-core PUBLIC flowmeters-core wiring-sim nlohmann_json::nlohmann_json
  PkgConfig::SQLITE3 PkgConfig::ZLIB PRIVATE flowmeters-warnings)
target_compile_definitions(flowmeters-export-core PRIVATE FLOWMETERS_VERSION="${PROJECT_VERSION}")

# The history's cost per update, beside the daemon's benchmarks.
if(TARGET flowmeters-bench)
  target_link_libraries(flowmeters-bench PRIVATE flowmeters-export-core)
  target_compile_definitions(flowmeters-bench PRIVATE FLOWMETERS_BENCH_EXPORT)
endif()

add_executable(flowmeters-export src/export/main.cpp src/export/mqtt.cpp src/export/http.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/pagefiles.cpp)
target_link_libraries(flowmeters-export PRIVATE flowmeters-export-core PkgConfig::MOSQUITTO PkgConfig::MICROHTTPD
  Threads::Threads flowmeters-warnings)
target_compile_definitions(flowmeters-export PRIVATE FLOWMETERS_VERSION="${PROJECT_VERSION}")

# Installed beside the daemon; the unit is not enabled by anything here. The config may
# hold the broker's password: root's alone (systemd hands it to the service).
install(TARGETS flowmeters-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/export.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/flowmeters
  PERMISSIONS OWNER_READ OWNER_WRITE)
configure_file(packaging/flowmeters-export.service.in flowmeters-export.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/flowmeters-export.service DESTINATION lib/systemd/system)
