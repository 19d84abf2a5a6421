// The machine's own id, for a device id and MQTT client id that no other host shares,
// without giving away /etc/machine-id, which other programs use as a secret.
#pragma once

#include <string>

// Where the machine id is read. Tests point it elsewhere; the program never changes it.
extern std::string machineIdFile;

// The companion's application id: any fixed 128 bits, so that its id says nothing about
// the ids other programs derive. Also `systemd-id128 machine-id --app-specific=` this.
inline constexpr const char* exportAppId = "3142f19657f55722931fda0196ba32c0";

// The machine id made specific to the companion, as systemd's
// sd_id128_get_machine_app_specific() makes it: HMAC-SHA256 keyed by the 16 bytes of the
// machine id over the 16 bytes of exportAppId, its first 16 bytes marked as a version 4
// UUID, in 32 lowercase hex digits. Empty, with why set, when machineIdFile cannot be
// read (the errno text, or not a regular file) or holds no id (empty, "uninitialized",
// all zero).
std::string appSpecificMachineId(std::string& why);
