#include "files/readings.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/settings.h"
#include "state/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <unistd.h>

std::string dataDirectory = "/var/lib/morvane/flowmeters/";

namespace {

constexpr int filesPerMeter = 3;
bool failing[meterCapacity][filesPerMeter];

std::string filePath(const char* stem, std::int16_t i)
{
    return dataDirectory + stem + "_" + std::to_string(i) + ".txt";
}

// Writes the whole of text to fd; false with errno set when a write fails.
bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int replaceFile(const std::string& path, const std::string& text)
{
    const std::string fresh = path + ".new";
    // A new file left by a kill, or anything placed there, goes; unlink removes a link
    // itself and never what it points to.
    ::unlink(fresh.c_str());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int error = 0;
    if (!writeAll(fd, text))
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(fresh.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(fresh.c_str());
    return error;
}

void writeReadingFiles(std::int16_t i)
{
    const struct {
        const char* stem;
        std::string text;
    } files[filesPerMeter] = {
        {"totalFlow", numberText(totalFlow[i])},
        {"totalFlowS", numberText(totalFlowS[i], storedTotalDigits)},
        {"flowRate", numberText(flowRate[i])},
    };
    for (int f = 0; f < filesPerMeter; ++f) {
        const std::string path = filePath(files[f].stem, i);
        const int error = replaceFile(path, files[f].text);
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

void loadStoredTotals()
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        const std::string path = filePath("totalFlowS", i);
        std::ifstream in(path);
        if (in.is_open())
            totalFlowS[i] = readStoredTotal(in, path);
    }
}

void resetReadingFileWarnings()
{
    for (auto& meter : failing)
        for (bool& f : meter)
            f = false;
}
