// The settings file: sixteen positional entries read once at start-up into the settings
// record and flow_GPIO, the stored-total load, and the settings echo.
#pragma once

#include "config/startuperror.h"

#include <iosfwd>
#include <string>
#include <vector>

inline constexpr int settingsSlots = 16;

// Reads "settings.txt" from the working directory (a missing file keeps the defaults,
// silently), loads the stored totals and prints the settings echo on standard output.
// Throws StartupError for a file that is there but cannot be read or is not a regular
// file, a value that does not convert or a setting that cannot work, before anything
// is loaded or echoed.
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
