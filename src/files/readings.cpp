#include "files/readings.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/startuperror.h"
#include "files/fileio.h"
#include "files/saver.h"
#include "files/settotal.h"
#include "files/totalsfile.h"
#include "state/state.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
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

} // namespace

bool readingFilePath(char (&path)[PATH_MAX], const char* stem, int i)
{
    char number[12];
    const auto end = std::to_chars(number, number + sizeof number, i).ptr;
    const std::string_view digits(number, static_cast<std::size_t>(end - number));
    return buildPath(path, {dataDirectory, stem, "_", digits, ".txt"});
}

namespace {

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
        int error = ENAMETOOLONG;
        if (readingFilePath(path, stems[f], i))
            error = f == 1 ? publishStoredTotal(i, path, std::string_view(text, length))
                           : replaceFile(path, std::string_view(text, length));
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

bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A total as its stored-total file holds it. A file that holds the saved total (written
// after it by the last update before a stop) leaves the saved total's last digits.
double publishedTotal(double total)
{
    NumberBuffer text;
    formatNumber(text, total, storedTotalDigits);
    return std::strtod(text, nullptr);
}

void report(const std::string& what, const std::string& path, const std::string& why)
{
    std::cerr << message(what, path, why) << std::endl;
}

// The newest saved record, reporting a totals file that is there but gives none.
std::optional<SavedTotals> loadSavedRecord()
{
    const LoadedTotals loaded = readTotalsFile();
    // No file, or no directory for it: nothing saved yet, and saving will say what
    // stands in its way. A blank file was made, and the daemon stopped before its first
    // save.
    if (loaded.error != 0 && loaded.error != ENOENT && loaded.error != ENOTDIR)
        report("read saved totals", totalsPath(), errorText(loaded.error, loaded.mode));
    else if (loaded.error == 0 && !loaded.record && !loaded.blank)
        report("read saved totals", totalsPath(), "no valid record");
    return loaded.record;
}

} // namespace

void loadStoredTotals()
{
    const std::optional<SavedTotals> saved = loadSavedRecord();
    if (saved)
        savedTotalsLoaded(*saved);
    // An active meter's total the daemon did not count: marked before anything publishes it.
    bool set[meterCapacity] = {};
    // All ten, active or not, so that every total the daemon knows goes into the saves.
    for (std::int16_t i = 0; i < meterCapacity; ++i) {
        std::optional<double> savedTotal;
        if (saved && std::isfinite(saved->totals[i]))
            savedTotal = saved->totals[i];
        else if (saved)
            report("read saved totals", totalsPath(),
                   "meter " + std::to_string(i) + "'s total " + numberText(saved->totals[i])
                       + " is not a finite number; taking it as missing");
        totalFlowS[i] = savedTotal.value_or(0);

        PathBuffer path;
        std::string text;
        struct stat st;
        const int error = readingFilePath(path, "totalFlowS", i) ? readRegularFile(path, text, st, false) : ENAMETOOLONG;
        if (error == ENOENT)
            continue;
        if (error == 0)
            storedTotalRead(i, st, text);
        // One that is empty or no number is what a power cut leaves: the saved total stands.
        std::optional<double> value;
        std::string why = error != 0 ? errorText(error, st.st_mode) : "not a number";
        if (error == 0 && (!text.empty() || !savedTotal)) {
            std::istringstream in(text);
            try {
                value = readStoredTotal(in, path);
            } catch (const StartupError&) {
                if (!savedTotal)
                    throw;
            }
            if (value && !std::isfinite(*value)) {
                why = "holds " + numberText(*value) + ", not a finite number";
                value.reset();
            } else if (value && totalOutOfRange(*value)) {
                why = "holds " + numberText(*value) + ", " + totalRangeText();
                value.reset();
            }
        }
        if (!value) {
            report("read stored total", path,
                   why + (savedTotal ? "; continuing from the saved total " + numberText(*savedTotal) + " in " + totalsPath()
                                     : "; starting from 0"));
            continue;
        }
        if (!savedTotal) {
            totalFlowS[i] = *value;
            continue;
        }
        // A file written after the save is a total set by hand while the daemon was
        // stopped, or a newer reading that reached the disk; an older one is stale. The
        // record's time is on the clock that stamps files, so a file written after it
        // is never older; one of the same instant counts as newer.
        if (!earlier(st.st_mtim, saved->saved) && *value != publishedTotal(*savedTotal)) {
            totalFlowS[i] = *value;
            set[i] = i < totalFlowMeters;
        }
    }
    for (std::int16_t i = 0; i < meterCapacity; ++i)
        if (set[i])
            writeSetMark(i, totalFlowS[i]);
}

void resetReadingFileWarnings()
{
    resetSetTotals();
    for (auto& meter : failing)
        for (bool& f : meter)
            f = false;
}
