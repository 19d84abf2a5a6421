/*
 * Turns a totals record into checksummed text and back, and moves it to and from a two-slot file
 * that is overwritten in place. A save encodes the record in memory, opens the file (making it
 * full size if needed), overwrites one slot and waits for the sync. A load reads both slots,
 * decodes each on its own and keeps the valid one with the higher sequence. encodeSlot and
 * decodeSlot must agree on every byte of the layout, since a slot that differs is dropped whole.
 * The lock lives on a separate descriptor of the same file.
 */
#include "files/totalsfile.h"

#include "config/numbers.h"
#include "files/fileio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Saved times and file times decide which total a start takes; a 32-bit time_t would
// make every file time past January 2038 unreadable (EOVERFLOW) on 32-bit boards.
static_assert(sizeof(time_t) >= 8, "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

std::string stateDirectory = "/var/lib/flowmeters/";

// Syncing data without all metadata is enough for a save, because openForSaving has already
// brought the file to full size and synced it.
int (*syncFile)(int fd) = ::fdatasync;

namespace {

constexpr std::string_view header = "flowmeters totals\n";

// Entry n is byte n after eight shift steps, worked out at compile time, so crc32 handles a byte
// per lookup. For n = 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// Appends to a slot under construction; the record is far smaller than a slot.
struct SlotWriter {
    char* out;
    std::size_t length = 0;
    void text(std::string_view s)
    {
        std::memcpy(out + length, s.data(), s.size());
        length += s.size();
    }
    template <typename T>
    void integer(T value, int width = 0)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        // Pads with zeros on the left: 5000000 nanoseconds at width 9 becomes 005000000, since
        // decodeSlot accepts a fraction of exactly nine digits.
        for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad)
            text("0");
        text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
};

// The next line of rest without its newline; false when no newline is left.
bool nextLine(std::string_view& rest, std::string_view& line)
{
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos)
        return false;
    // Both views keep pointing into the caller's slot; decodeSlot relies on that to measure how
    // much text it has consumed.
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
}

bool take(std::string_view& line, std::string_view prefix)
{
    if (line.substr(0, prefix.size()) != prefix)
        return false;
    line.remove_prefix(prefix.size());
    return true;
}

template <typename T>
bool wholeInteger(std::string_view text, T& value, int base = 10)
{
    if (text.empty())
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops without an error at the first character it cannot use, so "12x" would pass
    // as 12 without the check on the end pointer.
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool wholeDouble(std::string_view text, double& value)
{
    // strtod, for nan and inf as the writer prints them; the text is short.
    char buffer[64];
    // Text of 64 bytes or more is refused, which leaves room for the terminator strtod needs.
    if (text.empty() || text.size() >= sizeof buffer)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    value = std::strtod(buffer, &end);
    return end == buffer + text.size();
}

// Syncs a directory, since syncing a new file does not by itself make its directory entry durable.
int fsyncPath(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The totals file opened with flags, a regular file or nothing, created with its
// directory when missing; st receives its status. -1 with errno set.
int openOrCreate(const std::string& path, int flags, struct stat& st)
{
    int fd = openRegularFile(path.c_str(), st, false, flags);
    if (fd < 0 && errno == ENOENT) {
        bool madeDirectory = false;
        if (::mkdir(stateDirectory.c_str(), 0755) == 0)
            madeDirectory = true;
        else if (errno != EEXIST)
            return -1;
        fd = openRegularFile(path.c_str(), st, false, flags | O_CREAT, 0644);
        if (fd < 0)
            return -1;
        if (madeDirectory) {
            // The search starts before the trailing slash: "/var/lib/flowmeters/" gives
            // "/var/lib/". A relative "state/" has no earlier slash, so npos + 1 wraps to 0 and
            // the empty result stands for the current directory.
            const std::string parent = stateDirectory.substr(0, stateDirectory.find_last_of('/', stateDirectory.size() - 2) + 1);
            fsyncPath(parent.empty() ? "." : parent.c_str());
        }
    }
    return fd;
}

// The totals file open for writing, created and preallocated (with its directory) when
// missing, so that every save after the first overwrites blocks already on the disk and
// costs no allocation. -1 with errno set.
int openForSaving(const std::string& path)
{
    struct stat st;
    const int fd = openOrCreate(path, O_RDWR, st);
    if (fd < 0)
        return -1;
    // Also met when lockTotalsFile has just created the file empty. Only the missing tail is
    // filled, so bytes already there survive: a size of 4096 gets 4096 zeros from offset 4096.
    if (st.st_size < static_cast<off_t>(totalsFileSize)) {
        static const char zeros[totalsFileSize] = {};
        const off_t from = st.st_size;
        if (!writeAllAt(fd, std::string_view(zeros + from, totalsFileSize - static_cast<std::size_t>(from)), from) || ::fsync(fd) != 0) {
            // Kept aside because close may change errno, which the callers return as the reason.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        const int error = fsyncPath(stateDirectory.c_str());
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

} // namespace

std::string totalsPath()
{
    return stateDirectory + totalsFileName;
}

std::uint32_t crc32(std::string_view bytes)
{
    std::uint32_t c = 0xFFFFFFFFu;
    // The bytes are taken as unsigned char, so that those above 127 are not sign-extended on
    // platforms where char is signed.
    for (unsigned char b : bytes)
        c = crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void encodeSlot(const SavedTotals& record, char (&slot)[totalsSlotSize])
{
    // Clears the whole slot first, so that the write also wipes whatever a longer earlier record
    // left behind the new text.
    std::memset(slot, 0, sizeof slot);
    SlotWriter w{slot};
    w.text(header);
    w.text("sequence ");
    w.integer(record.sequence);
    w.text("\nsaved ");
    w.integer(static_cast<long long>(record.saved.tv_sec));
    w.text(".");
    w.integer(static_cast<long>(record.saved.tv_nsec), 9);
    w.text("\n");
    for (int i = 0; i < meterCapacity; ++i) {
        w.text("total ");
        w.integer(i);
        w.text(" ");
        NumberBuffer number;
        // 17 digits: the double comes back exactly.
        w.text(std::string_view(number, formatNumber(number, record.totals[i], 17)));
        w.text("\n");
    }
    // Covers the text before the check line only; decodeSlot must stop at the same byte to get the
    // same value.
    const std::uint32_t check = crc32(std::string_view(slot, w.length));
    char hex[8];
    // Highest four bits first, and leading zeros are kept, so the value always takes the eight
    // digits decodeSlot asks for.
    for (int k = 0; k < 8; ++k)
        hex[k] = "0123456789abcdef"[(check >> (28 - 4 * k)) & 0xF];
    w.text("check ");
    w.text(std::string_view(hex, sizeof hex));
    w.text("\n");
}

std::optional<SavedTotals> decodeSlot(std::string_view slot)
{
    SavedTotals record;
    std::string_view rest = slot, line;
    if (rest.substr(0, header.size()) != header)
        return std::nullopt;
    rest.remove_prefix(header.size());
    if (!nextLine(rest, line) || !take(line, "sequence ") || !wholeInteger(line, record.sequence))
        return std::nullopt;
    if (!nextLine(rest, line) || !take(line, "saved "))
        return std::nullopt;
    const std::size_t dot = line.find('.');
    long long seconds = 0;
    long nanoseconds = 0;
    // A shorter fraction is refused because it is read as a plain count: ".5" would become 5
    // nanoseconds, not half a second.
    if (dot == std::string_view::npos || line.size() - dot - 1 != 9 || !wholeInteger(line.substr(0, dot), seconds)
        || !wholeInteger(line.substr(dot + 1), nanoseconds))
        return std::nullopt;
    record.saved.tv_sec = static_cast<time_t>(seconds);
    record.saved.tv_nsec = nanoseconds;
    // The meters must come in order and number exactly meterCapacity, so changing that constant
    // makes slots saved before the change unreadable.
    for (int i = 0; i < meterCapacity; ++i) {
        int meter = -1;
        if (!nextLine(rest, line) || !take(line, "total "))
            return std::nullopt;
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || !wholeInteger(line.substr(0, blank), meter) || meter != i
            || !wholeDouble(line.substr(blank + 1), record.totals[i]))
            return std::nullopt;
    }
    // rest now starts at the check line, so its distance from the start of the slot is the length
    // the checksum was taken over.
    const std::size_t checked = static_cast<std::size_t>(rest.data() - slot.data());
    std::uint32_t check = 0;
    if (!nextLine(rest, line) || !take(line, "check ") || line.size() != 8 || !wholeInteger(line, check, 16)
        || check != crc32(slot.substr(0, checked)))
        return std::nullopt;
    return record;
}

LoadedTotals readTotalsFile()
{
    LoadedTotals loaded;
    struct stat st;
    const int fd = openRegularFile(totalsPath().c_str(), st, false);
    if (fd < 0) {
        loaded.error = errno;
        loaded.mode = st.st_mode;
        return loaded;
    }
    char bytes[totalsFileSize];
    std::size_t size = 0;
    // A read may return fewer bytes than asked for or be interrupted, so it repeats until the
    // buffer is full or the file ends.
    while (size < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + size, sizeof bytes - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            loaded.error = errno;
            break;
        }
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // After a read error nothing is decoded, even if one slot arrived whole, because the slot not
    // read might be the newer one.
    if (loaded.error != 0)
        return loaded;
    // True for an empty file too, as all_of holds on an empty range.
    loaded.blank = std::all_of(bytes, bytes + size, [](char b) { return b == '\0'; });
    for (std::size_t offset = 0; offset < size; offset += totalsSlotSize) {
        // A short file gives a cut last slot, which is decoded at its real length instead of
        // running into unread bytes.
        const auto record = decodeSlot(std::string_view(bytes + offset, std::min(totalsSlotSize, size - offset)));
        // With sequences 16 and 17 both valid, 17 wins; if 17 is torn, 16 is used. On a tie the
        // first slot stays.
        if (record && (!loaded.record || record->sequence > loaded.record->sequence))
            loaded.record = record;
    }
    return loaded;
}

int prepareTotalsFile()
{
    const int fd = openForSaving(totalsPath());
    if (fd < 0)
        return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

int writeTotalsFile(const SavedTotals& record)
{
    char slot[totalsSlotSize];
    encodeSlot(record, slot);
    const int fd = openForSaving(totalsPath());
    if (fd < 0)
        return errno;
    int error = 0;
    // Sequence 16 goes to offset 0 and 17 to 4096. Callers must raise the sequence by one per
    // save: a step of two would overwrite the slot holding the latest record.
    const off_t offset = static_cast<off_t>((record.sequence % 2) * totalsSlotSize);
    if (!writeAllAt(fd, std::string_view(slot, sizeof slot), offset) || syncFile(fd) != 0)
        error = errno;
    // An earlier write or sync error is kept, being the first cause.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

namespace {
int held = -1; // the locked descriptor, for the life of the process
}

int lockTotalsFile()
{
    if (held >= 0)
        return 0;
    // Read-only, so that a state directory mounted read-only still takes the lock.
    struct stat st;
    const int fd = openOrCreate(totalsPath(), O_RDONLY, st);
    if (fd < 0)
        return errno;
    // LOCK_NB makes a held lock fail at once instead of waiting. An flock belongs to this one
    // opening of the file, so the opens and closes done by each save do not release it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    held = fd; // the kernel lets go at exit, however the process ends
    return 0;
}

void unlockTotalsFile()
{
    if (held >= 0)
        ::close(held);
    held = -1;
}
