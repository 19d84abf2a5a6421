# flowmeters-export's tests, in the one test binary, where the companion is built.
if(NOT TARGET flowmeters-export)
  return()
endif()
# The tests start real servers: a mosquitto broker, the node exporter, promtool,
# Prometheus, and Debian's chromium driven by puppeteer-core under node.
find_program(FLOWMETERS_MOSQUITTO mosquitto PATHS /usr/sbin)
find_program(FLOWMETERS_MOSQUITTO_PASSWD mosquitto_passwd)
find_program(FLOWMETERS_NODE_EXPORTER prometheus-node-exporter)
find_program(FLOWMETERS_PROMTOOL promtool)
find_program(FLOWMETERS_PROMETHEUS prometheus)
find_program(FLOWMETERS_OPENSSL openssl)
find_program(FLOWMETERS_SYSTEMD_ANALYZE systemd-analyze)
find_program(FLOWMETERS_SYSTEMD_ID128 systemd-id128)
find_program(FLOWMETERS_CHROMIUM chromium)
find_program(FLOWMETERS_NODE node)
find_program(FLOWMETERS_STRACE strace)
find_program(FLOWMETERS_SQLITE3 sqlite3)
target_sources(flowmeters-tests PRIVATE
  tests/export_tools.cpp
  tests/export_test.cpp
  tests/export_mqtt_test.cpp
  tests/export_identity_test.cpp
  tests/export_queries_test.cpp
  tests/export_http_test.cpp
  tests/export_history_test.cpp
  tests/export_config_paths_test.cpp
  tests/export_names_test.cpp
  tests/export_leaks_test.cpp
  tests/export_availability_test.cpp
  tests/export_hostile_test.cpp
  tests/export_reading_files_test.cpp
  tests/export_reload_test.cpp
  tests/export_store_test.cpp
  tests/export_csv_test.cpp)
target_link_libraries(flowmeters-tests PRIVATE flowmeters-export-core PkgConfig::MOSQUITTO
  nlohmann_json::nlohmann_json)
# Tools that are missing end their tests with a skip that names them.
foreach(tool MOSQUITTO MOSQUITTO_PASSWD NODE_EXPORTER PROMTOOL PROMETHEUS OPENSSL SYSTEMD_ANALYZE SYSTEMD_ID128 CHROMIUM
    NODE STRACE SQLITE3)
  if(NOT FLOWMETERS_${tool})
    set(FLOWMETERS_${tool} "")
  endif()
endforeach()
# A cross build's tests start the companion through the emulator, as they start the
# daemon: a script that runs it there stands for it.
set(export_binary $<TARGET_FILE:flowmeters-export>)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/flowmeters-export-emulated
    CONTENT "#!/bin/sh\nexec ${emulator} ${export_binary} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(export_binary ${CMAKE_BINARY_DIR}/flowmeters-export-emulated)
endif()
target_compile_definitions(flowmeters-tests PRIVATE
  FLOWMETERS_EXPORT_BINARY="${export_binary}"
  FLOWMETERS_EXPORT_PROGRAM="$<TARGET_FILE:flowmeters-export>"
  FLOWMETERS_BUILD_DIR="${CMAKE_BINARY_DIR}"
  FLOWMETERS_MOSQUITTO="${FLOWMETERS_MOSQUITTO}"
  FLOWMETERS_MOSQUITTO_PASSWD="${FLOWMETERS_MOSQUITTO_PASSWD}"
  FLOWMETERS_NODE_EXPORTER="${FLOWMETERS_NODE_EXPORTER}"
  FLOWMETERS_PROMTOOL="${FLOWMETERS_PROMTOOL}"
  FLOWMETERS_PROMETHEUS="${FLOWMETERS_PROMETHEUS}"
  FLOWMETERS_OPENSSL="${FLOWMETERS_OPENSSL}"
  FLOWMETERS_SYSTEMD_ANALYZE="${FLOWMETERS_SYSTEMD_ANALYZE}"
  FLOWMETERS_SYSTEMD_ID128="${FLOWMETERS_SYSTEMD_ID128}"
  FLOWMETERS_CHROMIUM="${FLOWMETERS_CHROMIUM}"
  FLOWMETERS_NODE="${FLOWMETERS_NODE}"
  FLOWMETERS_STRACE="${FLOWMETERS_STRACE}"
  FLOWMETERS_SQLITE3="${FLOWMETERS_SQLITE3}")
add_dependencies(flowmeters-tests flowmeters-export)
