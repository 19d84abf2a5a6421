#include "export/meters.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/settings.h"
#include "config/startuperror.h"
#include "files/fileio.h"
#include "flow/units.h"
#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::set<std::string> failing; // files reported and not read since

void reportOnce(const std::string& path, const std::string& why)
{
    if (failing.insert(path).second)
        std::cerr << message("read reading file", path, why) << std::endl;
}

// The data directory as a descriptor, so that each reading file opens by its name alone
// rather than by a path walked again for each of them: opened again when the directory
// named changes (forgetReadingDirectory: another directory under the same path).
struct Directory {
    std::string path;
    int fd = -1;
};
Directory readingDirectory;

int directoryFd(const std::string& path)
{
    if (readingDirectory.fd >= 0 && readingDirectory.path == path)
        return readingDirectory.fd;
    forgetReadingDirectory();
    readingDirectory.fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    readingDirectory.path = path;
    return readingDirectory.fd;
}

// The number in the file name of directory and its modification time; false when it is
// missing (silently) or unusable (reported, naming directory/name).
bool readNumber(const std::string& directory, const char* name, double& value, double& modified)
{
    const auto path = [&] { return directory + "/" + name; };
    // Never blocking: a FIFO put in the data directory must not stall the companion.
    struct stat st{};
    const int dir = directoryFd(directory);
    int fd = dir >= 0 ? ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)
                      : openRegularFile(path().c_str(), st, false);
    if (fd < 0) {
        if (errno == ELOOP && dir >= 0) {
            st.st_mode = S_IFLNK;
            errno = notRegularFile;
        }
        if (errno != ENOENT)
            reportOnce(path(), errorText(errno, st.st_mode));
        return false;
    }
    if (dir >= 0) {
        const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegularFile;
        if (error != 0) {
            ::close(fd);
            reportOnce(path(), errorText(error, st.st_mode));
            return false;
        }
    }
    // One byte more than the longest text taken, to tell a longer one.
    char text[maxReadingLength + 1];
    ssize_t length;
    do
        length = ::read(fd, text, sizeof text);
    while (length < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    if (length < 0) {
        reportOnce(path(), std::strerror(readError));
        return false;
    }
    const std::string_view content(text, static_cast<std::size_t>(length));
    const char* const why = readingFault(content);
    if (why != nullptr) {
        reportOnce(path(), why);
        return false;
    }
    const auto number = parseDouble(std::string(content));
    if (!number) {
        reportOnce(path(), "out of range");
        return false;
    }
    if (!failing.empty())
        failing.erase(path());
    value = *number;
    modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return true;
}

// A reading file's name: stem, the meter's digit, ".txt".
struct FileName {
    char text[24];
    FileName(const char* stem, int i) { std::snprintf(text, sizeof text, "%s%d.txt", stem, i); }
};

} // namespace

void forgetReadingDirectory()
{
    if (readingDirectory.fd >= 0)
        ::close(readingDirectory.fd);
    readingDirectory.fd = -1;
    readingDirectory.path.clear();
}

const char* readingFault(std::string_view content)
{
    if (content.size() > maxReadingLength)
        return "longer than 63 characters";
    if (content.ends_with('\n'))
        content.remove_suffix(1);
    // Prometheus and JSON have no room for nan or inf in a reading.
    for (std::string_view odd : {"nan", "-nan", "inf", "-inf"})
        if (content == odd)
            return "not a finite number";
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < content.size() && content[at] >= '0' && content[at] <= '9')
            ++at;
        return at > from;
    };
    const auto next = [&](char c) {
        if (at < content.size() && content[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    next('-');
    if (!digits())
        return "not a number";
    if (next('.') && !digits())
        return "not a number";
    if (next('e')) {
        if (!next('-'))
            next('+');
        if (!digits())
            return "not a number";
    }
    return at == content.size() ? nullptr : "not a number";
}

void readDaemonSettings(const std::string& path)
{
    // The daemon takes defaults without a file; the companion cannot know what the
    // daemon took, so it does not guess.
    std::string text;
    struct stat st;
    if (const int error = readRegularFile(path, text, st)) {
        std::string why = errorText(error, st.st_mode);
        if (!path.starts_with('/')) {
            char here[4096];
            if (::getcwd(here, sizeof here))
                why += std::string(" (a relative path, taken from the working directory ") + here + ")";
        }
        throw StartupError(message("settings file", path, why));
    }
    std::istringstream in(text);
    // applySlots converts before it refuses: a refused file leaves the record as it was,
    // for a reload that keeps the running settings.
    const float meters = totalFlowMeters, calibration = calibrationFactor;
    const std::int16_t system = measSystem, type = measType, view = viewFormat, trace = debug;
    std::int32_t gpio[meterCapacity];
    std::copy(flow_GPIO, flow_GPIO + meterCapacity, gpio);
    try {
        applySlots(readSlots(in));
    } catch (const StartupError&) {
        totalFlowMeters = meters;
        calibrationFactor = calibration;
        measSystem = system;
        measType = type;
        viewFormat = view;
        debug = trace;
        std::copy(gpio, gpio + meterCapacity, flow_GPIO);
        throw;
    }
}

int meterCount()
{
    return static_cast<int>(totalFlowMeters);
}

std::string volumeUnit()
{
    static const char* const volumes[2][4] = {{"pt", "qt", "L", "gal"}, {"imp pt", "imp qt", "L", "imp gal"}};
    const bool named = measSystem >= 1 && measSystem <= 2 && measType >= 1 && measType <= 4;
    return named ? volumes[measSystem - 1][measType - 1] : "L";
}

double litresPerVolumeUnit()
{
    const double seconds = viewFormat == 1 ? 1 : viewFormat == 3 ? 3600 : viewFormat == 4 ? 86400 : 60;
    return litresPerSecondPerRateUnit() * seconds;
}

std::string rateUnit()
{
    const std::string volume = volumeUnit();
    switch (viewFormat) {
    case 1: return volume + "/s";
    case 3: return volume + "/h";
    case 4: return volume + "/d";
    default: return volume + "/min";
    }
}

double litresPerSecondPerRateUnit()
{
    // One litre per minute through the daemon's second update stage, on a spare slot
    // of the meter table, which the companion does not otherwise use.
    constexpr std::int16_t probe = meterCapacity - 1;
    flowRate[probe] = 1.0f;
    totalFlowS[probe] = 0;
    convertUnits(probe);
    applyRateView(probe);
    const double perLitrePerMinute = flowRate[probe];
    flowRate[probe] = 0;
    totalFlow[probe] = 0;
    return 1.0 / 60.0 / perLitrePerMinute;
}

double totalUnitsPerLitre()
{
    // As litresPerSecondPerRateUnit: the daemon's conversion on the spare slot.
    constexpr std::int16_t probe = meterCapacity - 1;
    totalFlowS[probe] = 1;
    totalFlow[probe] = 0;
    convertUnits(probe);
    const double units = totalFlow[probe];
    totalFlowS[probe] = 0;
    totalFlow[probe] = 0;
    flowRate[probe] = 0;
    return units;
}

namespace {

bool unitCheckDue = true;
std::string unitSaid; // the disagreement said last, until a check agrees

// The published total's unit that gives unitsPerLitre, by the daemon's table.
std::string unitOf(double unitsPerLitre)
{
    if (unitsPerLitre == 0)
        return "no unit"; // the daemon leaves totalFlow_N at 0
    const std::int16_t system = measSystem, type = measType;
    std::string found = "an unknown unit";
    for (std::int16_t s = 1; s <= 2; ++s)
        for (std::int16_t t = 1; t <= 4; ++t) {
            measSystem = s;
            measType = t;
            if (std::fabs(totalUnitsPerLitre() / unitsPerLitre - 1) < 1e-4)
                found = volumeUnit();
        }
    measSystem = system;
    measType = type;
    return found;
}

} // namespace

void expectUnitCheck()
{
    unitCheckDue = true;
}

void checkReadingUnits(const std::string& directory, const std::string& settingsFile, int i)
{
    if (!unitCheckDue)
        return;
    const FileName stored("totalFlowS_", i), published("totalFlow_", i);
    // The daemon replaces totalFlow_N before totalFlowS_N: with the same stored total
    // before and after, the published one read between belongs to it unless it is newer,
    // already the next update's (read between the daemon's two replaces).
    double litres = 0, again = 0, total = 0, modified = 0, modifiedAgain = 0, publishedModified = 0;
    if (!readNumber(directory, stored.text, litres, modified)
        || !readNumber(directory, published.text, total, publishedModified)
        || !readNumber(directory, stored.text, again, modifiedAgain) || again != litres || modifiedAgain != modified
        || publishedModified > modified)
        return;
    // Nothing counted yet tells no unit.
    if (litres == 0 || !std::isfinite(litres) || !std::isfinite(total))
        return;
    unitCheckDue = false;
    const double expected = totalUnitsPerLitre(), found = total / litres;
    // totalFlow_N holds a float in six digits: far closer than any two units are.
    if (std::fabs(found - expected) <= 1e-4 * std::fabs(expected)) {
        unitSaid.clear();
        return;
    }
    const std::string line = message("unit of the readings", directory + "/" + published.text,
                                     unitOf(found) + " (" + numberText(found) + " per litre), where " + settingsFile
                                         + " says " + unitOf(expected)
                                         + ": the daemon runs with other settings, and values go out in the wrong unit;"
                                           " set settings_file to the daemon's settings");
    if (line != unitSaid)
        std::cerr << line << std::endl;
    unitSaid = line;
}

int readingFileMeter(std::string_view name)
{
    for (std::string_view stem : {"totalFlowS_", "totalFlow_", "flowRate_", "totalSet_"}) {
        if (name.substr(0, stem.size()) != stem)
            continue;
        const std::string_view rest = name.substr(stem.size());
        if (rest.size() == 5 && rest[0] >= '0' && rest[0] <= '9' && rest.substr(1) == ".txt")
            return rest[0] - '0';
    }
    return -1;
}

bool setMarkFile(std::string_view name)
{
    return name.starts_with("totalSet_") && readingFileMeter(name) >= 0;
}

MeterReading readMeter(const std::string& directory, int i)
{
    MeterReading reading;
    double totalTime = 0, rateTime = 0;
    const bool total = readNumber(directory, FileName("totalFlowS_", i).text, reading.litres, totalTime);
    const bool rate = readNumber(directory, FileName("flowRate_", i).text, reading.rate, rateTime);
    reading.present = total && rate;
    reading.updated = std::max(totalTime, rateTime);
    return reading;
}

bool readSetMark(const std::string& directory, int i, MeterReading& reading)
{
    const std::string path = directory + "/totalSet_" + std::to_string(i) + ".txt";
    struct stat st;
    const int fd = openRegularFile(path.c_str(), st, true);
    if (fd < 0) {
        reading.markTime = -1;
        return true;
    }
    const double time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (time == reading.markTime) {
        ::close(fd);
        return true;
    }
    char text[maxReadingLength + 1];
    ssize_t length;
    do
        length = ::read(fd, text, sizeof text - 1);
    while (length < 0 && errno == EINTR);
    ::close(fd);
    text[length > 0 ? length : 0] = '\0';
    char* end = nullptr;
    const double litres = std::strtod(text, &end);
    if (length <= 0 || end == text || !std::isfinite(litres))
        return false;
    reading.markTime = time;
    reading.markLitres = litres;
    return true;
}
