/*
 * Fills a fixed table of per-meter options from meters.conf, starting from defaults so that a
 * missing file or option changes nothing. Loading reads the file, checks where it really lies and
 * then parses the text; parsing takes the entries from readKeyValues, splits each key into meter
 * digit and option, and converts the value by option. Any fault throws StartupError, so no
 * half-filled table reaches the caller.
 */
#include "config/metersconf.h"

#include "config/keyvalue.h"
#include "config/message.h"
#include "config/startuperror.h"
#include "config/text.h"
#include "files/fileio.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// Both limits are allowed values, and unit is used only in the message. from_chars skips no white
// space and takes no plus sign.
int wholeNumber(const KeyValue& line, int low, int high, const char* unit)
{
    int number = 0;
    const char* end = line.value.data() + line.value.size();
    const auto [stop, error] = std::from_chars(line.value.data(), end, number);
    // The stop test makes the whole value count: "12ms" converts to 12 but stops at the "m", so it
    // is refused.
    if (line.value.empty() || error != std::errc() || stop != end || number < low || number > high)
        throw StartupError(message(line.where + ": " + line.key, shown(line.value),
                                   "allowed a whole number of " + std::string(unit) + " from " + std::to_string(low)
                                       + " to " + std::to_string(high)));
    return number;
}

// Plain decimal text as the settings' factor is written: no hex, inf or nan, nothing after it.
double factor(const KeyValue& line)
{
    double number = 0;
    const char* end = line.value.data() + line.value.size();
    const auto [stop, error] = std::from_chars(line.value.data(), end, number, std::chars_format::fixed);
    // The fixed format takes no exponent, so "1e3" stops at the "e" and is refused. It still
    // accepts "inf" and "nan", which the finiteness test turns away.
    if (line.value.empty() || error != std::errc() || stop != end || !std::isfinite(number) || !(number > 0))
        throw StartupError(message(line.where + ": " + line.key, shown(line.value),
                                   "allowed a decimal number above 0 (pulses per second at 1 L/min)"));
    return number;
}

} // namespace

MeterTable parseMetersConf(std::istream& in, const std::string& name)
{
    MeterTable table{};
    for (const KeyValue& line : readKeyValues(in, name)) {
        // meter_<N>_<option>, N one digit or more.
        const std::string& key = line.key;
        std::size_t digits = 0;
        // 6 is the length of "meter_". The size is tested before each index, so a short key ends
        // the count. In "meter_3_name" one digit is found, the number is "3" and the option starts
        // at index 8.
        while (key.size() > 6 + digits && key[6 + digits] >= '0' && key[6 + digits] <= '9')
            ++digits;
        // The size test refuses a key with nothing after the second underscore, such as "meter_3_"
        // (8 characters, 7 + 1), and comes before the index that relies on it.
        if (!key.starts_with("meter_") || digits == 0 || key.size() <= 7 + digits || key[6 + digits] != '_')
            throw StartupError(message(line.where, shown(key), "unknown key"));
        const std::string number = key.substr(6, digits);
        const std::string option = key.substr(7 + digits);
        // Checked ahead of the meter number, so "meter_12_colour" is an unknown key while
        // "meter_12_name" is told that there is no meter 12.
        if (option != "name" && option != "calibration" && option != "debounce_ms" && option != "rate_seconds")
            throw StartupError(message(line.where, shown(key), "unknown key"));
        // More than one digit is refused even for "03". Otherwise meter_3_name and meter_03_name
        // would be different keys for one meter and slip past the duplicate check in
        // readKeyValues.
        if (digits > 1 || number[0] - '0' >= meterCapacity)
            throw StartupError(message(line.where, shown(key), "no meter " + number + ": meters are 0 to 9"));
        MeterOptions& meter = table[static_cast<std::size_t>(number[0] - '0')];
        if (option == "name") {
            if (const std::string fault = textFault(line.value); !fault.empty())
                throw StartupError(message(line.where + ": " + key, shown(line.value), fault));
            // The limit counts bytes, so accented letters use up more than one. The value has
            // passed textFault by now and can be quoted as it is.
            if (line.value.size() > meterNameBytes)
                throw StartupError(message(line.where + ": " + key, line.value,
                                           "longer than " + std::to_string(meterNameBytes) + " bytes"));
            meter.name = line.value;
        } else if (option == "calibration")
            meter.calibration = factor(line);
        else if (option == "debounce_ms")
            meter.debounceMs = wholeNumber(line, 0, 1000, "ms");
        else
            meter.rateSeconds = wholeNumber(line, 0, rateSecondsMax, "seconds");
    }
    return table;
}

std::string metersConfBeside(const std::string& settingsPath)
{
    const std::size_t slash = settingsPath.rfind('/');
    // The slash is kept with the directory: "/a/settings.txt" gives "/a/meters.conf".
    return slash == std::string::npos ? metersConfName : settingsPath.substr(0, slash + 1) + metersConfName;
}

MeterTable loadMetersConf(const std::string& path, const std::string& dataDirectory)
{
    std::string text;
    struct stat st;
    const int error = readRegularFile(path, text, st);
    if (error == ENOENT)
        return MeterTable{};
    if (error != 0)
        throw StartupError(message("read per-meter settings", path, errorText(error, st.st_mode)));
    // Resolving both paths follows symbolic links, so the comparison below sees where the file
    // really is. realpath allocates each result, which has to be copied before it is freed.
    char* real = ::realpath(path.c_str(), nullptr);
    char* data = ::realpath(dataDirectory.c_str(), nullptr);
    // The added slash makes the prefix end at a whole directory name; without it
    // "/data2/meters.conf" would count as inside "/data".
    const std::string file = real ? real : "", directory = data ? std::string(data) + "/" : "";
    std::free(real);
    std::free(data);
    if (!directory.empty() && file.starts_with(directory))
        throw StartupError(message("read per-meter settings", path,
                                   "a link into the data directory " + dataDirectory + ", whose files others write"));
    std::istringstream in(text);
    return parseMetersConf(in, path);
}
