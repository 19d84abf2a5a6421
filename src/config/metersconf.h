// meters.conf: the optional per-meter settings beside settings.txt, "key = value" lines
// (meter_N_name, meter_N_calibration, meter_N_debounce_ms, meter_N_rate_seconds for N
// 0 to 9), read by the daemon and the companion alike. settings.txt keeps its sixteen
// positional lines; everything here is off unless set.
#pragma once

#include "state/state.h"

#include <array>
#include <iosfwd>
#include <string>

inline constexpr const char* metersConfName = "meters.conf";

using MeterTable = std::array<MeterOptions, meterCapacity>;

// The options in the lines of a file named `name` (for messages). Throws StartupError
// naming the line and the value for what readKeyValues refuses, an unknown key, a meter
// beyond 9, a name that is not valid UTF-8, holds a control character or is longer than
// meterNameBytes, a calibration that is not a plain decimal number above 0, and a
// debounce (0 to 1000 ms) or rate period (0 to 3600 s) that is not a whole number in
// range.
MeterTable parseMetersConf(std::istream& in, const std::string& name);

// meters.conf in the directory of the settings file at settingsPath ("meters.conf"
// for a bare "settings.txt").
std::string metersConfBeside(const std::string& settingsPath);

// Reads and parses path: a missing file gives the defaults, silently. Throws StartupError
// naming path for a file that is there but is not a regular file (a FIFO, a
// directory), cannot be read, or is a symbolic link to a file in dataDirectory (which
// the daemon's own output and whoever may write readings can change), and as
// parseMetersConf does.
MeterTable loadMetersConf(const std::string& path, const std::string& dataDirectory);
