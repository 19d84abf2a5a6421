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
#include <sys/sysmacros.h>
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

// A reading file as read: its text (one byte more than the longest taken, to tell a
// longer one) and its status.
struct ReadingText {
    char bytes[maxReadingLength + 1];
    std::size_t length = 0;
    struct stat st{};
    timespec born{}; // birth time, where the file system keeps one; else 0
    std::string_view content() const { return {bytes, length}; }
};

// fd's status into read: statx in the place of fstat, for the birth time as well where
// the file system keeps one, in one call. 0 or -1 with errno.
int status(int fd, ReadingText& read)
{
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return -1;
    read.st = {};
    read.st.st_mode = sx.stx_mode;
    read.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    read.st.st_ino = sx.stx_ino;
    read.st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    if (sx.stx_mask & STATX_BTIME)
        read.born = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    return 0;
}

// Reads the file name of directory into read; false when it is missing (silently) or
// unusable (reported, naming directory/name).
bool readText(const std::string& directory, const char* name, ReadingText& read)
{
    const auto path = [&] { return directory + "/" + name; };
    // Never blocking: a FIFO put in the data directory must not stall the companion.
    struct stat& st = read.st;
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
        const int error = status(fd, read) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegularFile;
        if (error != 0) {
            ::close(fd);
            reportOnce(path(), errorText(error, st.st_mode));
            return false;
        }
    }
    ssize_t length;
    do
        length = ::read(fd, read.bytes, sizeof read.bytes);
    while (length < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    if (length < 0) {
        reportOnce(path(), std::strerror(readError));
        return false;
    }
    read.length = static_cast<std::size_t>(length);
    return true;
}

// The number in read, the file name of directory; false when it is none (reported).
bool takeNumber(const std::string& directory, const char* name, const ReadingText& read, double& value)
{
    const auto path = [&] { return directory + "/" + name; };
    const std::string_view content = read.content();
    const char* const why = readingFault(content);
    if (why != nullptr) {
        reportOnce(path(), why);
        return false;
    }
    const auto number = parsePublishedNumber(content.ends_with('\n') ? content.substr(0, content.size() - 1) : content);
    if (!number) {
        reportOnce(path(), "out of range");
        return false;
    }
    if (!failing.empty())
        failing.erase(path());
    value = *number;
    return true;
}

double seconds(const timespec& t)
{
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The number in the file name of directory and its modification time; false when it is
// missing (silently) or unusable (reported, naming directory/name).
bool readNumber(const std::string& directory, const char* name, double& value, double& modified)
{
    ReadingText read;
    if (!readText(directory, name, read) || !takeNumber(directory, name, read, value))
        return false;
    modified = seconds(read.st.st_mtim);
    return true;
}

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool same(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Per meter, the stored-total file last taken as a reading: in which directory, which
// file (its inode and birth time, as an inode number is used again for a new file), when
// written, and what it said.
struct Taken {
    bool known = false;
    std::string directory;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec born{};
    timespec modified{};
    double litres = 0;
};
Taken taken[meterCapacity];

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
    return publishedNumberFault(content);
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
    // A total being set is no reading of the daemon's (readMeter).
    if (!taken[i].known || modified != seconds(taken[i].modified))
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
    const FileName stored("totalFlowS_", i), rated("flowRate_", i);
    ReadingText read, rateRead;
    const bool there = readText(directory, stored.text, read);
    const bool rateThere = readText(directory, rated.text, rateRead);
    // The daemon replaces its files, and writes totalFlowS_N before flowRate_N in each
    // update: a stored-total file written in place, or newer than the rate (read after
    // it), is a total being set, by hand or by a script, that the daemon has not taken
    // yet. Its number is no reading: the last one stands until the daemon publishes,
    // with the set-total mark first when it takes it.
    Taken& t = taken[i];
    const struct stat& st = read.st;
    const bool known = there && t.known && t.directory == directory;
    const bool inPlace = known && st.st_dev == t.dev && st.st_ino == t.ino && same(read.born, t.born)
        && !same(st.st_mtim, t.modified);
    const bool beingSet = inPlace || (known && rateThere && later(st.st_mtim, rateRead.st.st_mtim));
    bool total = false;
    double totalTime = 0;
    if (beingSet) {
        reading.litres = t.litres;
        totalTime = seconds(t.modified);
        total = true;
    } else if (there && takeNumber(directory, stored.text, read, reading.litres)) {
        t = Taken{true, directory, st.st_dev, st.st_ino, read.born, st.st_mtim, reading.litres};
        totalTime = seconds(st.st_mtim);
        total = true;
    }
    const bool rate = rateThere && takeNumber(directory, rated.text, rateRead, reading.rate);
    reading.present = total && rate;
    reading.updated = std::max(totalTime, rate ? seconds(rateRead.st.st_mtim) : 0.0);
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
    const double time = seconds(st.st_mtim);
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
    std::string_view content(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (content.ends_with('\n'))
        content.remove_suffix(1);
    const std::optional<double> litres = parsePublishedNumber(content);
    if (!litres)
        return false;
    reading.markTime = time;
    reading.markLitres = *litres;
    return true;
}
