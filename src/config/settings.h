// The settings file: sixteen positional entries read once at start-up into the settings
// record and flow_GPIO, the stored-total load, and the settings echo.
#pragma once

#include "config/startuperror.h"

#include <iosfwd>
#include <string>
#include <vector>

inline constexpr int settingsSlots = 16;

// Reads "settings.txt" from the working directory (a missing file keeps the defaults,
// silently), then meters.conf beside it into meterOptions (loadMetersConf), loads the
// stored totals and prints the settings echo and the meter options' echo on standard
// output, then one line on standard error for each meter beyond totalFlowMeters that
// has options. Throws StartupError for a file that is there but cannot be read or is not
// a regular file, a value that does not convert or a setting that cannot work, and as
// loadMetersConf does, before anything is loaded or echoed.
void readSettingsFromFile(const std::string& path = "settings.txt");

// The value of an entry line (one that contains "= '"), or nothing for any other line.
// The value runs from just after the line's first single quote to its last blank,
// equals sign or single quote; the whole rest of the line when none follows the quote.
bool entryValue(const std::string& line, std::string& value);

// The values of the first sixteen entry lines, in file order; later ones are ignored.
std::vector<std::string> readSlots(std::istream& in);

// Converts the slots into the settings record and flow_GPIO, then refuses settings that
// cannot work. Throws StartupError naming the conversion, setting, slot and value.
void applySlots(const std::vector<std::string>& slots);

// The settings echo, flushed so that a journal shows it at once.
void printSettings(std::ostream& out);

// What meters.conf changes for the active meters, a line per option set, after the
// settings echo: "meter 0 calibration = 7.5", "meter 0 debounce_ms = 2",
// "meter 0 rate_seconds = 60". Flushed.
void printMeterOptions(std::ostream& out);

// One message on err for each meter beyond totalFlowMeters with options set in the
// meters.conf at path: not an error, as meters are switched off for a while.
void warnInactiveMeters(const std::string& path, std::ostream& err);
