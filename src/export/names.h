// The meters' names, from meters.conf beside the daemon's settings (meter_N_name): on
// the page, in /api/meters, as the name label in /metrics and in Home Assistant's
// entity names. A meter without one is "Meter N" everywhere.
#pragma once

#include <string>

// Reads metersConfBeside(settingsFile) into meterOptions with the shared reader
// (loadMetersConf): a missing file leaves every meter unnamed. Throws StartupError, one
// line naming the file, as loadMetersConf does.
void loadMeterNames(const std::string& settingsFile, const std::string& dataDirectory);

// Meter i's name: its meter_N_name, or "Meter N".
std::string meterName(int i);
