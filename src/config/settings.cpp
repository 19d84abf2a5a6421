/*
 * Brings the start-up configuration into the program's global settings: slots from the settings
 * file first, then the per-meter table, then the stored totals, and last the echo and the
 * warnings. Slots are known by position alone; the text ahead of a value is never compared with
 * the setting's name, so swapping two entry lines swaps their meaning. Conversion and the check
 * for unworkable values both come before totals are loaded, and each refusal is a StartupError.
 * Printing reads the same globals, so it shows the values in force and not the file's text.
 */
#include "config/settings.h"

#include "config/message.h"
#include "config/metersconf.h"
#include "config/numbers.h"
#include "config/startuperror.h"
#include "files/fileio.h"
#include "files/readings.h"
#include "state/state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <sstream>
#include <iostream>

namespace {

// What each slot sets, for messages.
std::string slotName(int slot)
{
    static const char* const names[settingsSlots] = {
        "totalFlowMeters", "flow_GPIO[0]", "flow_GPIO[1]", "flow_GPIO[2]", "flow_GPIO[3]",
        "flow_GPIO[4]", "flow_GPIO[5]", "flow_GPIO[6]", "flow_GPIO[7]", "flow_GPIO[8]",
        "flow_GPIO[9]", "calibrationFactor", "measSystem", "measType", "viewFormat", "debug"};
    // slot indexes the table directly and must be 0 to 15. Slot 1 gives "flow_GPIO[0] (slot 1)",
    // one more than the meter's number.
    return std::string(names[slot]) + " (slot " + std::to_string(slot) + ")";
}

std::string missingWhy(const std::vector<std::string>& slots, int slot)
{
    // Tells an entry that is there but does not convert from one the file is too short to have. An
    // absent slot reaches the converters as empty text.
    if (slot < static_cast<int>(slots.size()))
        return "not a number";
    return "settings file has only " + std::to_string(slots.size()) + " entry lines";
}

std::int32_t slotInt(const std::vector<std::string>& slots, int slot)
{
    const std::string text = slot < static_cast<int>(slots.size()) ? slots[slot] : "";
    if (auto value = parseInt(text))
        return *value;
    std::string why = missingWhy(slots, slot);
    // parseInt gives the same empty result for no digits and for a number out of range. Converting
    // again separates them: with "3000000000" strtoll moves past the digits, so the range is the
    // reason, while for "abc" or an absent slot it does not move and missingWhy's reason stands.
    char* end = nullptr;
    std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str())
        why = "outside -2147483648 to 2147483647";
    throw StartupError(message("stoi of " + slotName(slot), text, why));
}

float slotFloat(const std::vector<std::string>& slots, int slot)
{
    const std::string text = slot < static_cast<int>(slots.size()) ? slots[slot] : "";
    if (auto value = parseFloat(text))
        return *value;
    throw StartupError(message("stof of " + slotName(slot), text, missingWhy(slots, slot)));
}

// Low 16 bits, two's complement.
std::int16_t low16(std::int32_t value)
{
    // Going through unsigned types drops the upper bits without a range error: 65537 becomes 1 and
    // 40000 becomes -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value)));
}

// Both limits are allowed pins. The refusal message is built from these constants, so it follows a
// change to them.
constexpr int lowestGpio = 5;
constexpr int highestGpio = 27;

// Settings the program cannot honour: they would index past the table, make totals
// infinite or NaN, or silently read another pin.
void refuseUnworkable()
{
    // Has to come first, because the loops below use totalFlowMeters as their bound when they
    // index flow_GPIO.
    if (totalFlowMeters > meterCapacity)
        throw StartupError(message("totalFlowMeters", numberText(totalFlowMeters),
                                   "allowed 0 to " + std::to_string(meterCapacity)));
    // parseFloat accepts "inf" and "nan" as numbers, so this is where they are turned away.
    if (!std::isfinite(calibrationFactor) || !(calibrationFactor > 0))
        throw StartupError(message("calibrationFactor", numberText(calibrationFactor),
                                   "must be a finite number above 0"));
    // Only meters in use are checked. With two meters, the entries for meters 2 to 9 must still
    // convert to integers but may name any pin, even the same one.
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        const std::string name = slotName(i + 1);
        if (flow_GPIO[i] < lowestGpio || flow_GPIO[i] > highestGpio)
            throw StartupError(message(name, std::to_string(flow_GPIO[i]),
                                       "allowed " + std::to_string(lowestGpio) + " to "
                                           + std::to_string(highestGpio)));
        // Looking only at earlier meters compares each pair once, and the message names the later
        // meter as the one at fault.
        for (std::int16_t j = 0; j < i; ++j)
            if (flow_GPIO[j] == flow_GPIO[i])
                throw StartupError(message(name, std::to_string(flow_GPIO[i]),
                                           "already used by meter " + std::to_string(j)));
    }
}

} // namespace

bool entryValue(const std::string& line, std::string& value)
{
    if (line.find("= '") == std::string::npos)
        return false;
    // The "= '" test only decides whether the line is an entry; the value starts after the first
    // quote. In "debug = '1'" start is 9 and end is 10, giving "1". In "x = 'ab" the last match is
    // the opening quote at 4, before start at 5, so the rest of the line, "ab", is taken.
    const std::size_t start = line.find('\'') + 1;
    const std::size_t end = line.find_last_of(" ='");
    // The quote itself is in the set, so end is at least start - 1; then no blank,
    // equals sign or quote follows the value and it takes the rest of the line.
    value = end < start ? line.substr(start) : line.substr(start, end - start);
    return true;
}

std::vector<std::string> readSlots(std::istream& in)
{
    std::vector<std::string> slots;
    std::string line, value;
    // The count is tested before getline, so nothing more is read once the sixteenth entry is
    // stored.
    while (static_cast<int>(slots.size()) < settingsSlots && std::getline(in, line))
        if (entryValue(line, value))
            slots.push_back(value);
    return slots;
}

void applySlots(const std::vector<std::string>& slots)
{
    // Each value goes into its global as soon as it converts, so a throw further down leaves some
    // settings changed. Callers must treat it as the end of start-up and not carry on with the old
    // values.
    totalFlowMeters = static_cast<float>(slotInt(slots, 0));
    for (int i = 0; i < meterCapacity; ++i)
        flow_GPIO[i] = slotInt(slots, i + 1);
    calibrationFactor = slotFloat(slots, 11);
    measSystem = low16(slotInt(slots, 12));
    measType = low16(slotInt(slots, 13));
    viewFormat = low16(slotInt(slots, 14));
    debug = low16(slotInt(slots, 15));
    // Runs after all slots are stored because it reads the globals, and because the pin checks
    // depend on the meter count.
    refuseUnworkable();
}

void printSettings(std::ostream& out)
{
    out << "totalFlowMeters   = " << numberText(totalFlowMeters) << '\n';
    for (std::int16_t i = 0; i < totalFlowMeters; ++i)
        out << "flow_GPIO         = " << flow_GPIO[i] << '\n';
    out << "calibrationFactor = " << numberText(calibrationFactor) << '\n'
        << "measSystem        = " << measSystem << '\n'
        << "measType          = " << measType << '\n'
        << "viewFormat        = " << viewFormat << '\n'
        << "debug             = " << debug << '\n';
    out.flush();
}

void printMeterOptions(std::ostream& out)
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        const MeterOptions& meter = meterOptions[i];
        const std::string head = "meter " + std::to_string(i) + " ";
        // Above zero is what counts as set, so an explicit debounce_ms = 0 prints nothing, just
        // like an absent line. Fifteen digits show the factor as written where the default six
        // would round it.
        if (meter.calibration > 0)
            out << head << "calibration = " << numberText(meter.calibration, 15) << '\n';
        if (meter.debounceMs > 0)
            out << head << "debounce_ms = " << meter.debounceMs << '\n';
        if (meter.rateSeconds > 0)
            out << head << "rate_seconds = " << meter.rateSeconds << '\n';
    }
    out.flush();
}

void warnInactiveMeters(const std::string& path, std::ostream& err)
{
    // Starts at the first meter not in use, and never below index 0.
    for (int i = std::max(0, static_cast<int>(totalFlowMeters)); i < meterCapacity; ++i) {
        const MeterOptions& meter = meterOptions[i];
        // A name alone brings no warning.
        if (meter.calibration > 0 || meter.debounceMs > 0 || meter.rateSeconds > 0)
            err << message(path, "meter " + std::to_string(i),
                           "not in use (totalFlowMeters = " + numberText(totalFlowMeters)
                               + "); its calibration, debounce and rate period wait until it is")
                << std::endl;
    }
}

void readSettingsFromFile(const std::string& path)
{
    // A missing file gives the defaults. One that is there but cannot be read, or is a
    // FIFO or a directory, would give them too and count nothing: refused instead.
    std::string text;
    struct stat st;
    const int error = readRegularFile(path, text, st);
    if (error == 0) {
        std::istringstream in(text);
        applySlots(readSlots(in));
    } else if (error != ENOENT) {
        throw StartupError(message("read settings", path, errorText(error, st.st_mode)));
    }
    const std::string metersPath = metersConfBeside(path);
    const MeterTable meters = loadMetersConf(metersPath, dataDirectory);
    // Copied only once the whole file has been accepted, so a refused meters.conf leaves
    // meterOptions as it was.
    std::copy(meters.begin(), meters.end(), meterOptions);
    // Both configuration files have passed by this point, so a refusal in either one comes before
    // any total is loaded or any echo printed.
    loadStoredTotals();
    printSettings(std::cout);
    printMeterOptions(std::cout);
    warnInactiveMeters(metersPath, std::cerr);
}
