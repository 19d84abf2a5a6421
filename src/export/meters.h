// The daemon's readings as the companion sees them: each meter's two files read back,
// and the published rate's unit, from the settings record that the daemon's own
// settings reader filled.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "export/leaks.h"

struct MeterReading {
    bool present = false; // both files read as numbers
    double litres = 0;    // totalFlowS_N.txt: the total in litres
    double rate = 0;      // flowRate_N.txt: in the published unit per the time base
    double updated = 0;   // the newer of the two files' modification times, s since the epoch
    double used = 0;      // litres used since the previous reading: no reset, no total set by hand (set by the history)
    double markTime = -1; // totalSet_N.txt as last read (readSetMark): its modification time, -1: none
    double markLitres = 0; // and the total it holds, in litres
    std::array<LeakFlag, leakRuleCount> leaks{}; // by LeakRule (set by checkLeaks)
};

// Reads the settings file with the daemon's reader (readSlots, applySlots) into the
// settings record. Throws StartupError naming path when it is not a regular file or
// cannot be read, and as the daemon's reader does; the record is then left as it was.
void readDaemonSettings(const std::string& path);

// Meters in use by the settings record: 0 to 10.
int meterCount();

// The published rate's unit: "L/min", "gal/h", "imp qt/d", ... (litres when measSystem
// and measType name no unit, per minute when viewFormat names no time base, as the
// daemon does).
std::string rateUnit();

// The published total's volume unit: "L", "gal", "imp qt", ... ("L" when measSystem
// and measType name no unit).
std::string volumeUnit();

// Units of the published total (totalFlow_N.txt) per litre, by the daemon's own
// conversion (convertUnits on a probe); 0 when the settings name no unit, as the daemon
// then leaves totalFlow at 0.
double totalUnitsPerLitre();

// Arms the check of checkReadingUnits: set at start, and again when the data directory
// comes back.
void expectUnitCheck();

// While armed: reads meter i's totalFlowS_N and totalFlow_N in directory, and the first
// pair that tells (a nonzero total, not replaced while read) disarms it. When
// totalFlow_N / totalFlowS_N is not totalUnitsPerLitre, the daemon runs with other
// settings than settingsFile: says so on standard error, naming both units, once
// until a check agrees.
void checkReadingUnits(const std::string& directory, const std::string& settingsFile, int i);

// Litres in one published volume unit.
double litresPerVolumeUnit();

// Litres per second in one published rate unit, from the daemon's own conversions
// (convertUnits and applyRateView on a probe value).
double litresPerSecondPerRateUnit();

// The meter number of a reading file's name (totalFlow_N.txt, totalFlowS_N.txt,
// flowRate_N.txt, and the set-total mark totalSet_N.txt), or -1 for any other name (the
// daemon's ".new" files among them).
int readingFileMeter(std::string_view name);

// Whether name is a set-total mark's (totalSet_N.txt).
bool setMarkFile(std::string_view name);

// The longest reading file taken, in bytes: the daemon writes at most 24 (15 digits, a
// sign, a point and an exponent).
inline constexpr std::size_t maxReadingLength = 63;

// Why a reading file's content is not a number as the daemon writes them (formatNumber:
// an optional '-', digits, an optional fraction, an optional exponent "e", a sign and
// digits, then an optional newline a hand edit leaves), or nullptr when it is one:
// "not a finite number" for nan and inf, "longer than 63 characters", "not a number"
// for all else (a suffix, a NUL, hex, white space, a '+').
const char* readingFault(std::string_view content);

// Reads meter i's totalFlowS and flowRate files in directory. A file that is missing
// leaves the meter absent silently (not yet published); one that cannot be read or
// that readingFault refuses leaves it absent and is reported on standard error once,
// until it has been read again; so is a number beyond a double's range ("out of range").
// A totalFlowS file written in place since the one taken last (the same inode and birth
// time, another modification time), or newer than flowRate, is a total being set that
// the daemon has not taken yet (it replaces its files, and writes each update's
// totalFlowS before its flowRate): the litres and time taken last stand, silently.
// The mark fields are left at none: the caller keeps them (readSetMark). The directory
// stays open between calls, as a descriptor the files are opened from.
MeterReading readMeter(const std::string& directory, int i);

// Closes the directory readMeter keeps open, for one that now stands under its path (a
// file system mounted over it, or the directory made again): the next read opens it anew.
void forgetReadingDirectory();

// Reads meter i's set-total mark, totalSet_N.txt in directory, into reading's markTime
// and markLitres: none when it is missing or not a regular file. False when it holds no
// finite number (being written by hand): the fields are left as they were, to be read
// again.
bool readSetMark(const std::string& directory, int i, MeterReading& reading);
