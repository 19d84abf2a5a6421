#include "files/settotal.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/text.h"
#include "files/readings.h"
#include "state/state.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Per meter: the file the daemon published last, the one before it (a writer that opened
// the path just before the swap writes into it), and files found at the path or swapped
// out of it that hold a write not yet complete.
constexpr int watchedPerMeter = 4;

struct Text {
    char bytes[setTextRoom];
    std::size_t length = 0;
    bool equals(const char* other, std::size_t otherLength) const
    {
        return length == otherLength && std::memcmp(bytes, other, length) == 0;
    }
    void assign(const char* other, std::size_t otherLength)
    {
        std::memcpy(bytes, other, otherLength);
        length = otherLength;
    }
};

struct Watched {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t added = 0; // order of watching, for eviction
    bool hasKnown = false;   // known: what the daemon wrote there or last took from it
    Text known;
    bool hasLast = false;    // last: what a changed file held at the previous look, unfinished
    Text last;
    timespec lastTime{};
    bool pending = false;    // changed since known, not yet taken or refused
};

Watched watched[meterCapacity][watchedPerMeter];
std::uint64_t additions = 0;
int mine[meterCapacity] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // slot published last
int prior[meterCapacity] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}; // the one before

// Per meter: updates in a row that published nothing over a set being written.
int holds[meterCapacity] = {};
bool holding[meterCapacity] = {};
constexpr int maxHolds = 2;

struct StartupRead {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    Text text;
};
StartupRead startup[meterCapacity];

void forget(Watched& w)
{
    if (w.fd >= 0)
        ::close(w.fd);
    w = Watched{};
}

int find(std::int16_t i, dev_t dev, ino_t ino)
{
    for (int s = 0; s < watchedPerMeter; ++s)
        if (watched[i][s].fd >= 0 && watched[i][s].dev == dev && watched[i][s].ino == ino)
            return s;
    return -1;
}

// A free slot, else the oldest one that is neither the last published nor the one before.
int freeSlot(std::int16_t i)
{
    int oldest = -1;
    for (int s = 0; s < watchedPerMeter; ++s) {
        if (watched[i][s].fd < 0)
            return s;
        if (s != mine[i] && s != prior[i] && (oldest < 0 || watched[i][s].added < watched[i][oldest].added))
            oldest = s;
    }
    forget(watched[i][oldest]);
    return oldest;
}

// Takes fd into a slot of meter i; known is what it is known to hold, if anything.
int watch(std::int16_t i, int fd, const struct stat& st, const Text* known)
{
    const int s = freeSlot(i);
    Watched& w = watched[i][s];
    w.fd = fd;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.added = ++additions;
    w.hasKnown = known != nullptr;
    if (known)
        w.known = *known;
    w.pending = known == nullptr;
    return s;
}

int openQuietly(const char* path)
{
    return ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// fd when it is a regular file (st its status), else closes it and gives -1.
int keepRegular(int fd, struct stat& st)
{
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What start-up read from the file st describes, if it read that one.
const Text* readAtStart(std::int16_t i, const struct stat& st)
{
    const StartupRead& s = startup[i];
    return s.known && s.dev == st.st_dev && s.ino == st.st_ino ? &s.text : nullptr;
}

// A file that was at the path before the daemon's new one: the one it published before
// (already watched), the one start-up read, or another, whose content is a write.
// Returns its slot, or -1 for no regular file.
int watchReplaced(std::int16_t i, int fd)
{
    struct stat st;
    fd = keepRegular(fd, st);
    if (fd < 0)
        return -1;
    if (const int s = find(i, st.st_dev, st.st_ino); s >= 0) {
        ::close(fd);
        return s;
    }
    return watch(i, fd, st, readAtStart(i, st));
}

// Drops what no longer needs watching: a file neither published last nor before that,
// with nothing pending.
void prune(std::int16_t i)
{
    for (int s = 0; s < watchedPerMeter; ++s)
        if (watched[i][s].fd >= 0 && s != mine[i] && s != prior[i] && !watched[i][s].pending)
            forget(watched[i][s]);
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

enum class Look { unchanged, unfinished, complete };

// One look at a watched file; on complete, text holds what it says and time its
// modification time.
Look look(Watched& w, Text& text, timespec& time)
{
    struct stat st;
    if (::fstat(w.fd, &st) != 0)
        return Look::unchanged;
    // One byte beyond the room, so that a longer file is seen as such.
    char bytes[setTextRoom + 1];
    ssize_t n;
    do
        n = ::pread(w.fd, bytes, sizeof bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Look::unchanged;
    const std::size_t length = std::min(static_cast<std::size_t>(n), setTextRoom);
    if (w.hasKnown && static_cast<std::size_t>(n) <= setTextRoom && w.known.equals(bytes, length)) {
        w.hasLast = w.pending = false;
        return Look::unchanged;
    }
    w.pending = true;
    const bool stable = w.hasLast && w.last.equals(bytes, length) && sameTime(w.lastTime, st.st_mtim);
    if (length == 0 || (bytes[length - 1] != '\n' && !stable)) {
        w.hasLast = true;
        w.last.assign(bytes, length);
        w.lastTime = st.st_mtim;
        return Look::unfinished;
    }
    w.hasKnown = true;
    w.known.assign(bytes, length);
    w.hasLast = w.pending = false;
    text.assign(bytes, length);
    time = st.st_mtim;
    return Look::complete;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The number in text, blanks around it allowed; "" or why it is refused.
std::string parseSet(const Text& text, double& value)
{
    std::size_t begin = 0, end = text.length;
    while (begin < end && blank(text.bytes[begin]))
        ++begin;
    while (end > begin && blank(text.bytes[end - 1]))
        --end;
    if (text.length >= setTextRoom || begin == end)
        return "not a number";
    const std::string_view number(text.bytes + begin, end - begin);
    if (const char* const fault = publishedNumberFault(number))
        return fault;
    const std::optional<double> parsed = parsePublishedNumber(number);
    // Beyond a double, or a total no meter reaches, or below 0: no total.
    if (!parsed || totalOutOfRange(*parsed))
        return totalRangeText();
    value = *parsed;
    return "";
}

std::string shownText(const Text& text)
{
    std::string_view view(text.bytes, text.length);
    while (!view.empty() && view.back() == '\n')
        view.remove_suffix(1);
    return shown(view);
}

} // namespace

int publishStoredTotal(std::int16_t i, const char* path, std::string_view text)
{
    char fresh[PATH_MAX];
    const std::size_t pathLength = std::strlen(path);
    if (pathLength + sizeof ".new" > sizeof fresh || text.size() > setTextRoom)
        return ENAMETOOLONG;
    std::memcpy(fresh, path, pathLength);
    std::memcpy(fresh + pathLength, ".new", sizeof ".new");
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(fresh, flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(fresh) == 0)
            fd = ::open(fresh, flags, 0666);
        else
            errno = EEXIST;
    }
    if (fd < 0)
        return errno;
    int error = 0;
    struct stat st;
    std::size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fstat(fd, &st) != 0)
        error = errno;
    // Whatever stood at the path is swapped out to the new file's name, where no writer
    // looks, and kept: a write that reached it is seen at the next update.
    bool swapped = false;
    int replaced = -1; // the slot of the file that stood at the path
    if (error == 0) {
        struct stat old;
        const bool regularThere = ::lstat(path, &old) == 0 && S_ISREG(old.st_mode);
        if (regularThere && ::renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            swapped = true;
        } else {
            // No file there, or a file system that cannot swap: what is there now is
            // opened first, then replaced.
            const int before = regularThere ? openQuietly(path) : -1;
            if (::rename(fresh, path) != 0)
                error = errno;
            if (before >= 0 && error == 0)
                replaced = watchReplaced(i, before);
            else if (before >= 0)
                ::close(before);
        }
    }
    if (error != 0) {
        ::close(fd);
        ::unlink(fresh);
        return error;
    }
    if (swapped) {
        // Mostly the file published before, watched already: one lstat tells.
        struct stat out;
        replaced = ::lstat(fresh, &out) == 0 ? find(i, out.st_dev, out.st_ino) : -1;
        if (replaced < 0)
            replaced = watchReplaced(i, openQuietly(fresh));
        ::unlink(fresh);
    }
    // The file that stood at the path (mostly the one published before, or a script's
    // renamed over it) becomes the one before: a writer that opened it just before the
    // swap writes into it. The new one takes a free slot, or the oldest of the others.
    prior[i] = replaced >= 0 ? replaced : mine[i];
    mine[i] = -1;
    Text written;
    written.assign(text.data(), text.size());
    mine[i] = watch(i, fd, st, &written);
    prune(i);
    return 0;
}

void storedTotalRead(std::int16_t i, const struct stat& st, std::string_view text)
{
    StartupRead& s = startup[i];
    s.known = text.size() <= setTextRoom;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    if (s.known)
        s.text.assign(text.data(), text.size());
}

std::optional<double> takeSetTotal(std::int16_t i)
{
    char path[PATH_MAX];
    if (!readingFilePath(path, "totalFlowS", i))
        return std::nullopt;
    // A file renamed over the path since the last update: watched from now on. (The one
    // start-up read stays there while the data directory cannot be written.)
    struct stat st;
    int atPath = -1; // the slot of the file readers see
    if (::lstat(path, &st) == 0) {
        atPath = find(i, st.st_dev, st.st_ino);
        if (atPath < 0) {
            const int fd = keepRegular(openQuietly(path), st);
            if (fd >= 0 && (atPath = find(i, st.st_dev, st.st_ino)) < 0)
                atPath = watch(i, fd, st, readAtStart(i, st));
            else if (fd >= 0)
                ::close(fd);
        }
    }
    bool unfinishedAtPath = false;

    std::optional<double> taken;
    timespec takenTime{};
    std::string takenText;
    for (int s = 0; s < watchedPerMeter; ++s) {
        Watched& w = watched[i][s];
        if (w.fd < 0)
            continue;
        Text text;
        timespec time;
        const Look seen = look(w, text, time);
        if (seen == Look::unfinished && s == atPath && w.last.length > 0)
            unfinishedAtPath = true;
        if (seen != Look::complete)
            continue;
        double value = 0;
        const std::string why = parseSet(text, value);
        if (!why.empty()) {
            std::cerr << message("set meter " + std::to_string(i) + "'s total", shownText(text),
                                 why + ", in " + path + "; the total stays " + numberText(totalFlowS[i], storedTotalDigits))
                      << std::endl;
            continue;
        }
        if (!taken || !(time.tv_sec < takenTime.tv_sec || (time.tv_sec == takenTime.tv_sec && time.tv_nsec < takenTime.tv_nsec))) {
            taken = value;
            takenTime = time;
            takenText = shownText(text);
        }
    }
    // A set being written where readers look: the old total is not published over it,
    // for a few updates at most (a writer that never finishes).
    holding[i] = !taken && unfinishedAtPath && holds[i] < maxHolds;
    holds[i] = holding[i] ? holds[i] + 1 : 0;
    if (taken)
        std::cerr << message("set meter " + std::to_string(i) + "'s total", takenText,
                             std::string("taken from ") + path + "; it was " + numberText(totalFlowS[i], storedTotalDigits))
                  << std::endl;
    return taken;
}

bool setBeingWritten(std::int16_t i)
{
    return holding[i];
}

int writeSetMark(std::int16_t i, double total)
{
    char path[PATH_MAX];
    if (!readingFilePath(path, setMarkStem, i))
        return ENAMETOOLONG;
    NumberBuffer text;
    std::size_t length = formatNumber(text, total, storedTotalDigits);
    text[length++] = '\n';
    const int error = replaceFile(path, std::string_view(text, length));
    if (error != 0)
        std::cerr << message("write set-total mark", path, std::strerror(error)) << std::endl;
    return error;
}

void resetSetTotals()
{
    for (int i = 0; i < meterCapacity; ++i) {
        for (Watched& w : watched[i])
            forget(w);
        mine[i] = prior[i] = -1;
        startup[i] = StartupRead{};
        holds[i] = 0;
        holding[i] = false;
    }
    additions = 0;
}
