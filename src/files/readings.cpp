#include "files/readings.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/startuperror.h"
#include "files/fileio.h"
#include "files/saver.h"
#include "files/totalsfile.h"
#include "state/state.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

std::string dataDirectory = "/var/lib/morvane/flowmeters/";

namespace {

constexpr int filesPerMeter = 3;
bool failing[meterCapacity][filesPerMeter];

using PathBuffer = char[PATH_MAX];

// Appends the pieces to path, keeping room for ".new"; false when they do not fit.
bool buildPath(PathBuffer& path, std::initializer_list<std::string_view> pieces)
{
    std::size_t length = 0;
    for (std::string_view piece : pieces) {
        if (length + piece.size() + sizeof ".new" > sizeof path)
            return false;
        std::memcpy(path + length, piece.data(), piece.size());
        length += piece.size();
    }
    path[length] = '\0';
    return true;
}

// The path of one of meter i's files, built in place.
bool filePath(PathBuffer& path, const char* stem, int i)
{
    char number[12];
    const auto end = std::to_chars(number, number + sizeof number, i).ptr;
    const std::string_view digits(number, static_cast<std::size_t>(end - number));
    return buildPath(path, {dataDirectory, stem, "_", digits, ".txt"});
}

int createExclusive(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

} // namespace

int replaceFile(const char* path, std::string_view text)
{
    PathBuffer fresh;
    if (!buildPath(fresh, {path, ".new"}))
        return ENAMETOOLONG;
    int fd = createExclusive(fresh);
    // A new file left by a kill, or anything placed there: unlink removes a link itself,
    // never what it points to.
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(fresh) == 0)
            fd = createExclusive(fresh);
        else
            errno = EEXIST; // what stands in the way, not why it stays
    }
    if (fd < 0)
        return errno;
    int error = 0;
    if (!writeAllAt(fd, text, 0))
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(fresh, path) != 0)
        error = errno;
    if (error != 0)
        ::unlink(fresh);
    return error;
}

void writeReadingFiles(std::int16_t i)
{
    static const char* const stems[filesPerMeter] = {"totalFlow", "totalFlowS", "flowRate"};
    const double values[filesPerMeter] = {totalFlow[i], totalFlowS[i], flowRate[i]};
    const int digits[filesPerMeter] = {6, storedTotalDigits, 6};
    for (int f = 0; f < filesPerMeter; ++f) {
        PathBuffer path;
        NumberBuffer text;
        const std::size_t length = formatNumber(text, values[f], digits[f]);
        const int error = filePath(path, stems[f], i) ? replaceFile(path, std::string_view(text, length)) : ENAMETOOLONG;
        if (error != 0 && !failing[i][f])
            std::cerr << message("write reading file", path, std::strerror(error)) << std::endl;
        failing[i][f] = error != 0;
    }
}

double readStoredTotal(std::istream& in, const std::string& path)
{
    double total = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto value = parseDouble(line);
        if (!value)
            throw StartupError(message("stof of " + path + " line " + std::to_string(number), line,
                                       "not a number"));
        total = *value;
    }
    return total;
}

namespace {

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A total as its stored-total file holds it. A file that holds the saved total (written
// after it by the last update before a stop) leaves the saved total's last digits.
double publishedTotal(double total)
{
    NumberBuffer text;
    formatNumber(text, total, storedTotalDigits);
    return std::strtod(text, nullptr);
}

// The newest saved record, reporting a totals file that is there but gives none.
std::optional<SavedTotals> loadSavedRecord()
{
    const LoadedTotals loaded = readTotalsFile();
    // No file, or no directory for it: nothing saved yet, and saving will say what
    // stands in its way.
    if (loaded.error != 0 && loaded.error != ENOENT && loaded.error != ENOTDIR)
        std::cerr << message("read saved totals", totalsPath(), std::strerror(loaded.error)) << std::endl;
    else if (loaded.error == 0 && !loaded.record)
        std::cerr << message("read saved totals", totalsPath(), "no valid record") << std::endl;
    return loaded.record;
}

} // namespace

void loadStoredTotals()
{
    const std::optional<SavedTotals> saved = loadSavedRecord();
    if (saved) {
        // Inactive meters too, so that the next save carries their totals on.
        for (int i = 0; i < meterCapacity; ++i)
            totalFlowS[i] = saved->totals[i];
        savedTotalsLoaded(*saved);
    }
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        PathBuffer path;
        struct stat st;
        if (!filePath(path, "totalFlowS", i) || ::stat(path, &st) != 0)
            continue;
        std::ifstream in(path);
        if (!in.is_open())
            continue;
        if (!saved) {
            totalFlowS[i] = readStoredTotal(in, path);
            continue;
        }
        // A file written after the save is a total set by hand while the daemon was
        // stopped, or a newer reading that reached the disk; an older one is stale. One
        // that is empty or no number is what a power cut leaves: the saved total stands.
        std::optional<double> value;
        try {
            if (st.st_size > 0)
                value = readStoredTotal(in, path);
        } catch (const StartupError&) {
        }
        if (!value)
            std::cerr << message("read stored total", path, "not a number; continuing from the saved total "
                                     + numberText(saved->totals[i]) + " in " + totalsPath())
                      << std::endl;
        else if (later(st.st_mtim, saved->saved) && *value != publishedTotal(saved->totals[i]))
            totalFlowS[i] = *value;
    }
}

void resetReadingFileWarnings()
{
    for (auto& meter : failing)
        for (bool& f : meter)
            f = false;
}
