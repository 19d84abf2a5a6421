# flowmeters-export, the companion that hands the readings to Prometheus and MQTT. It
# needs libmosquitto (Debian: libmosquitto-dev); without it the daemon builds and tests
# as before. Included from the top-level CMakeLists.txt before the package is described;
# its tests are in cmake/export-tests.cmake.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
endif()
set(mosquitto_usable OFF)
if(MOSQUITTO_FOUND)
  if(CMAKE_CROSSCOMPILING)
    # pkg-config answers for the build machine: the target's own library must be there.
    find_library(FLOWMETERS_TARGET_MOSQUITTO mosquitto)
    if(FLOWMETERS_TARGET_MOSQUITTO)
      set(mosquitto_usable ON)
    endif()
  else()
    set(mosquitto_usable ON)
  endif()
endif()
option(FLOWMETERS_EXPORT "Build flowmeters-export (needs libmosquitto-dev)" ${mosquitto_usable})
if(NOT FLOWMETERS_EXPORT)
  return()
endif()
if(NOT mosquitto_usable)
  message(FATAL_ERROR "FLOWMETERS_EXPORT needs libmosquitto for the target (Debian: libmosquitto-dev)")
endif()

# Everything but main and the MQTT link, for the tests too.
add_library(flowmeters-export-core STATIC
  src/export/exportconfig.cpp
  src/export/meters.cpp
  src/export/prometheus.cpp
  src/export/discovery.cpp
  src/export/watch.cpp
  src/export/sha256.cpp
  src/export/machineid.cpp)
# The core's saver refers to the GPIO library's clock, which the companion never calls:
# the simulated library, which starts nothing until it is set up, answers for it.
target_link_libraries(flowmeters-export-core PUBLIC flowmeters-core wiring-sim PRIVATE flowmeters-warnings)
target_compile_definitions(flowmeters-export-core PRIVATE FLOWMETERS_VERSION="${PROJECT_VERSION}")

add_executable(flowmeters-export src/export/main.cpp src/export/mqtt.cpp)
target_link_libraries(flowmeters-export PRIVATE flowmeters-export-core PkgConfig::MOSQUITTO Threads::Threads
  flowmeters-warnings)

# Installed beside the daemon; the unit is not enabled by anything here. The config may
# hold the broker's password: root's alone (systemd hands it to the service).
install(TARGETS flowmeters-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/export.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/flowmeters
  PERMISSIONS OWNER_READ OWNER_WRITE)
configure_file(packaging/flowmeters-export.service.in flowmeters-export.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/flowmeters-export.service DESTINATION lib/systemd/system)
