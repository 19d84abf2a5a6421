#include "export/meters.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/settings.h"
#include "flow/units.h"
#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::set<std::string> failing; // files reported and not read since

void reportOnce(const std::string& path, const std::string& why)
{
    if (failing.insert(path).second)
        std::cerr << message("read reading file", path, why) << std::endl;
}

// The number in path and its modification time; false when it is missing (silently)
// or unusable (reported).
bool readNumber(const std::string& path, double& value, double& modified)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            reportOnce(path, std::strerror(errno));
        return false;
    }
    char text[64];
    ssize_t length;
    do
        length = ::read(fd, text, sizeof text - 1);
    while (length < 0 && errno == EINTR);
    const int readError = errno;
    struct stat st;
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (length < 0) {
        reportOnce(path, std::strerror(readError));
        return false;
    }
    text[length] = '\0';
    const auto number = parseDouble(text);
    if (!number) {
        reportOnce(path, "not a number");
        return false;
    }
    failing.erase(path);
    value = *number;
    modified = stated ? static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 : 0;
    return true;
}

} // namespace

void readDaemonSettings(const std::string& path)
{
    std::ifstream in(path);
    if (in.is_open())
        applySlots(readSlots(in));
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

int readingFileMeter(std::string_view name)
{
    for (std::string_view stem : {"totalFlowS_", "totalFlow_", "flowRate_"}) {
        if (name.substr(0, stem.size()) != stem)
            continue;
        const std::string_view rest = name.substr(stem.size());
        if (rest.size() == 5 && rest[0] >= '0' && rest[0] <= '9' && rest.substr(1) == ".txt")
            return rest[0] - '0';
    }
    return -1;
}

MeterReading readMeter(const std::string& directory, int i)
{
    MeterReading reading;
    const std::string stem = directory + "/";
    const std::string number = std::to_string(i);
    double totalTime = 0, rateTime = 0;
    const bool total = readNumber(stem + "totalFlowS_" + number + ".txt", reading.litres, totalTime);
    const bool rate = readNumber(stem + "flowRate_" + number + ".txt", reading.rate, rateTime);
    reading.present = total && rate;
    reading.updated = std::max(totalTime, rateTime);
    return reading;
}
