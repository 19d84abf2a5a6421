// The saved totals: the file's two slots, the rule that picks a meter's total at start,
// and saving off the loop on its schedule, with real files and the real thread.
#include "files/readings.h"
#include "files/saver.h"
#include "files/totalsfile.h"

#include "config/numbers.h"
#include "config/startuperror.h"
#include "fixture.h"
#include "flowmeters/loop.h"
#include "gpio/pins.h"
#include "state/state.h"
#include "wiring/simulated.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

SavedTotals record(std::uint64_t sequence, double total0, time_t saved = 1'000'000'000)
{
    SavedTotals r;
    r.sequence = sequence;
    r.saved = {saved, 500'000'000};
    r.totals[0] = total0;
    r.totals[9] = 99.5;
    return r;
}

std::string slotBytes(const SavedTotals& r)
{
    char slot[totalsSlotSize];
    encodeSlot(r, slot);
    return std::string(slot, sizeof slot);
}

// The sequence of the record in slot k of the totals file, 0 when it holds none.
std::uint64_t sequenceIn(int k)
{
    const std::string bytes = readFile(totalsPath());
    if (bytes.size() < (k + 1) * totalsSlotSize)
        return 0;
    const auto r = decodeSlot(std::string_view(bytes).substr(k * totalsSlotSize, totalsSlotSize));
    return r ? r->sequence : 0;
}

void setModified(const std::string& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

class Totals : public Fresh {
protected:
    std::string storedTotalPath(int meter) { return data.path + "totalFlowS_" + std::to_string(meter) + ".txt"; }
    void writeTotalsFileBytes(const std::string& bytes)
    {
        ::mkdir(stateDirectory.c_str(), 0755);
        writeFile(totalsPath(), bytes);
    }
    void meters(int n)
    {
        totalFlowMeters = static_cast<float>(n);
        for (int i = 0; i < n; ++i)
            flow_GPIO[i] = 5 + i;
        setupFlowPins();
    }
};

TEST_F(Totals, SlotIsTextThatComesBackExactly)
{
    SavedTotals r = record(17, 16777216.0 + 1.0 / 3);
    r.totals[3] = std::nan("");
    r.totals[4] = -0.0;
    r.totals[5] = 1e300;
    const std::string bytes = slotBytes(r);
    EXPECT_EQ(bytes.substr(0, bytes.find('\0')), "flowmeters totals\n"
                                                 "sequence 17\n"
                                                 "saved 1000000000.500000000\n"
                                                 "total 0 16777216.333333332\n"
                                                 "total 1 0\n"
                                                 "total 2 0\n"
                                                 "total 3 nan\n"
                                                 "total 4 -0\n"
                                                 "total 5 1.0000000000000001e+300\n"
                                                 "total 6 0\n"
                                                 "total 7 0\n"
                                                 "total 8 0\n"
                                                 "total 9 99.5\n"
                                                 "check " + bytes.substr(bytes.find("check ") + 6, 8) + "\n");
    const auto back = decodeSlot(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequence, 17u);
    EXPECT_EQ(back->saved.tv_sec, 1'000'000'000);
    EXPECT_EQ(back->saved.tv_nsec, 500'000'000);
    EXPECT_EQ(std::memcmp(back->totals, r.totals, sizeof r.totals), 0);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u); // the standard check value
}

// Whatever a torn write or a stray edit leaves, the slot is refused, never misread.
TEST_F(Totals, TornOrChangedSlotIsRefused)
{
    const std::string good = slotBytes(record(5, 12.5));
    const std::size_t textEnd = good.find('\0');
    for (std::size_t cut = 0; cut < textEnd; ++cut) {
        std::string torn = good.substr(0, cut) + std::string(totalsSlotSize - cut, '\0');
        EXPECT_FALSE(decodeSlot(torn)) << "cut at " << cut;
    }
    for (std::size_t at = 0; at < textEnd; ++at) {
        std::string changed = good;
        changed[at] = static_cast<char>(changed[at] ^ 0x04);
        EXPECT_FALSE(decodeSlot(changed)) << "byte " << at;
    }
    EXPECT_FALSE(decodeSlot(std::string(totalsSlotSize, '\0')));
}

TEST_F(Totals, NewerValidSlotWins)
{
    const std::string one = slotBytes(record(1, 10)), two = slotBytes(record(2, 20));
    std::string tornTwo = two;
    tornTwo.replace(40, 20, 20, '\0');
    const struct {
        std::string bytes;
        double total; // NaN: no record
    } cases[] = {
        {one + two, 20},
        {two + one, 20},        // order in the file does not matter
        {one + tornTwo, 10},    // a cut during the save of 2
        {tornTwo + one, 10},
        {one, 10},              // a file cut short
        {std::string(totalsFileSize, '\0'), std::nan("")},
    };
    for (const auto& c : cases) {
        writeTotalsFileBytes(c.bytes);
        const LoadedTotals loaded = readTotalsFile();
        EXPECT_EQ(loaded.error, 0);
        if (std::isnan(c.total)) {
            EXPECT_FALSE(loaded.record);
        } else {
            ASSERT_TRUE(loaded.record) << c.total;
            EXPECT_EQ(loaded.record->totals[0], c.total);
        }
    }
    ::unlink(totalsPath().c_str());
    EXPECT_EQ(readTotalsFile().error, ENOENT);
}

// Which total meter 0 continues from, for each state of its stored-total file beside a
// saved record of 20 litres (saved at 1000000000.5 s, or in 2040), as restarts, reboots,
// power cuts, hand edits and odd files leave them.
TEST_F(Totals, StartTakesTheNewestTotalThatReachedTheDisk)
{
    enum Kind { regular, fifo, directory, link };
    constexpr long long second = 1'000'000'000;
    const time_t saved = 1'000'000'000;
    const long long before = -30 * second, after = 30 * second;
    const std::string file = "flowmeters: read stored total: '" + storedTotalPath(0) + "': ";
    const std::string fromSaved = "; continuing from the saved total 20 in " + stateDirectory + "totals\n";
    const std::string slot = "flowmeters: read saved totals: '" + stateDirectory + "totals': meter 0's total ";
    const double nan = std::nan("");
    const struct {
        const char* what;
        bool haveRecord;
        std::optional<std::string> file;
        long long modified; // ns from the record's time
        double total;
        std::string err;
        Kind kind = regular;
        double savedTotal = 20;
        long long savedAt = saved; // s; past 2038 needs a 64-bit time_t on 32-bit boards too
    } cases[] = {
        {"first start", false, std::nullopt, 0, 0, ""},
        {"no saved totals yet: the file as before", false, "12.5", after, 12.5, ""},
        {"no saved totals, empty file", false, "", after, 0, ""},
        {"reboot: RAM data directory gone", true, std::nullopt, 0, 20, ""},
        {"restart after a clean stop", true, "20", before, 20, ""},
        {"kill: a newer reading", true, "20.75", after, 20.75, ""},
        {"power cut: a stale reading came back", true, "15", before, 20, ""},
        {"set by hand while stopped", true, "1000", after, 1000, ""},
        {"reset by hand while stopped", true, "0", after, 0, ""},
        {"reset by hand within the clock tick of the save", true, "0", 0, 0, ""},
        {"a stale reading a nanosecond older than the save", true, "15", -1, 20, ""},
        {"power cut: empty file", true, "", after, 20, file + "not a number" + fromSaved},
        {"power cut: zeros of the right length", true, std::string(4, '\0'), after, 20, file + "not a number" + fromSaved},
        {"garbage", true, "2x\n\n", after, 20, file + "not a number" + fromSaved},
        {"a FIFO", true, "", after, 20, file + "a FIFO, not a regular file" + fromSaved, fifo},
        {"a directory", true, "", after, 20, file + "a directory, not a regular file" + fromSaved, directory},
        {"a link to a file of 1000", true, "1000", after, 20, file + "a symbolic link, not a regular file" + fromSaved, link},
        {"a FIFO, nothing saved", false, "", after, 0, file + "a FIFO, not a regular file; starting from 0\n", fifo},
        {"nan by hand", true, "nan", after, 20, file + "holds nan, not a finite number" + fromSaved},
        {"-nan by hand", true, "-nan", after, 20, file + "holds -nan, not a finite number" + fromSaved},
        {"inf by hand", true, "inf", after, 20, file + "holds inf, not a finite number" + fromSaved},
        {"-inf, nothing saved", false, "-inf", after, 0, file + "holds -inf, not a finite number; starting from 0\n"},
        {"nan saved, no file", true, std::nullopt, 0, 0, slot + "nan is not a finite number; taking it as missing\n",
         regular, nan},
        {"inf saved, an older file", true, "12.5", before, 12.5, slot + "inf is not a finite number; taking it as missing\n",
         regular, INFINITY},
        {"set by hand while stopped, in 2040", true, "1000", after, 1000, "", regular, 20, 2'208'988'800},
        {"power cut: a stale reading came back, in 2040", true, "15", before, 20, "", regular, 20, 2'208'988'800},
    };
    for (const auto& c : cases) {
        resetState();
        resetSaving();
        totalFlowMeters = 2;
        const std::string path = storedTotalPath(0);
        ::unlink(totalsPath().c_str());
        std::filesystem::remove_all(path);
        std::filesystem::remove(data.path + "elsewhere");
        if (c.haveRecord)
            writeTotalsFileBytes(slotBytes(record(3, c.savedTotal, static_cast<time_t>(c.savedAt)))
                                 + slotBytes(record(2, 17, static_cast<time_t>(c.savedAt - 60))));
        if (c.file) {
            if (c.kind == fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            else if (c.kind == directory)
                std::filesystem::create_directory(path);
            else if (c.kind == link) {
                writeFile(data.path + "elsewhere", *c.file);
                std::filesystem::create_symlink(data.path + "elsewhere", path);
            } else
                writeFile(path, *c.file);
            const long long ns = second * c.savedAt + 500'000'000 + c.modified;
            const timespec at = {static_cast<time_t>(ns / second), static_cast<long>(ns % second)};
            const timespec times[2] = {at, at};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        testing::internal::CaptureStderr();
        loadStoredTotals();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(totalFlowS[0], c.total) << c.what;
        // Meters without a file of their own, active or not, keep the saved total.
        EXPECT_EQ(totalFlowS[9], c.haveRecord ? 99.5 : 0) << c.what;
    }
}

// A first start without saved totals, as after an upgrade, takes the files of inactive
// meters too; the first save carries them, so a meter switched on later, after a reboot
// took the files away, continues from its own total.
TEST_F(Totals, InactiveMetersKeepTheirTotalsThroughTheFirstSave)
{
    const double files[] = {100, 200, 500};
    for (int i = 0; i < 3; ++i)
        writeFile(storedTotalPath(i), numberText(files[i]));
    meters(2);
    loadStoredTotals();
    startSaving();
    waitForSaves();
    resetSaving();
    const LoadedTotals loaded = readTotalsFile();
    ASSERT_TRUE(loaded.record);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loaded.record->totals[i], files[i]) << "meter " << i;

    for (int i = 0; i < 3; ++i)
        ::unlink(storedTotalPath(i).c_str());
    resetState();
    totalFlowMeters = 3;
    loadStoredTotals();
    EXPECT_EQ(totalFlowS[2], 500);
}

// The last update before a stop writes the saved total again, to fifteen digits: the
// saved total keeps its last two, so restarts neither drift nor save anew.
TEST_F(Totals, FileThatHoldsTheSavedTotalKeepsItsDigits)
{
    totalFlowMeters = 1;
    SavedTotals r = record(4, 1.0 / 3);
    writeTotalsFileBytes(slotBytes(r));
    writeFile(storedTotalPath(0), numberText(1.0 / 3, storedTotalDigits));
    setModified(storedTotalPath(0), r.saved.tv_sec + 1);
    loadStoredTotals();
    EXPECT_EQ(totalFlowS[0], 1.0 / 3);
}

TEST_F(Totals, NumberlessFileWithoutSavedTotalsStillStopsStartUp)
{
    totalFlowMeters = 1;
    writeFile(storedTotalPath(0), "twelve");
    EXPECT_THROW(loadStoredTotals(), StartupError);
    // A totals file with no valid record gives none: said once, and the rule of old.
    writeTotalsFileBytes(slotBytes(record(3, 20)).substr(0, 60) + std::string(totalsFileSize - 60, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_THROW(loadStoredTotals(), StartupError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "flowmeters: read saved totals: '" + totalsPath() + "': no valid record\n");
    // A blank one was made by a daemon that stopped before its first save: nothing to say.
    writeTotalsFileBytes(std::string(totalsFileSize, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_THROW(loadStoredTotals(), StartupError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Saves come at most once a saveIntervalMs while the totals change, never while they do
// not, alternate between the slots and continue the loaded sequence.
TEST_F(Totals, SavesOnlyWhenDueAndChanged)
{
    meters(1);
    writeTotalsFileBytes(slotBytes(record(6, 20)) + slotBytes(record(5, 19)));
    loadStoredTotals();
    startSaving(); // unchanged since the record: nothing written
    waitForSaves();
    EXPECT_EQ(sequenceIn(0), 6u);
    std::ostringstream trace;
    std::uint32_t clock = 0;
    const auto passUntil = [&](std::uint32_t end, int pulsesEachPass) {
        while (clock < end) {
            clock += 1001;
            simSetClock(clock);
            simEdges(flowWiringPiPin[0], pulsesEachPass);
            pollPass(trace);
            saveTotalsIfDue();
        }
        waitForSaves();
    };
    passUntil(saveIntervalMs - 1002, 27);
    EXPECT_EQ(sequenceIn(1), 5u) << "saved before the interval";
    passUntil(saveIntervalMs + 1, 27);
    EXPECT_EQ(sequenceIn(1), 7u);
    EXPECT_EQ(sequenceIn(0), 6u) << "the other slot was touched";
    const LoadedTotals seven = readTotalsFile();
    ASSERT_TRUE(seven.record);
    EXPECT_EQ(seven.record->totals[0], totalFlowS[0]);
    EXPECT_EQ(seven.record->totals[9], 99.5);
    passUntil(4 * saveIntervalMs, 0); // no flow
    EXPECT_EQ(sequenceIn(0), 6u);
    EXPECT_EQ(sequenceIn(1), 7u);
    passUntil(5 * saveIntervalMs, 27);
    EXPECT_EQ(sequenceIn(0), 8u);
}

// The loop hands a save over and goes on: while the disk takes its time, the passes run
// and the reading files are renewed.
std::mutex slowMutex;
std::condition_variable slowWake;
bool slowRelease = false;
std::atomic<int> slowSyncs{0};
int slowSync(int fd)
{
    ++slowSyncs;
    std::unique_lock<std::mutex> lock(slowMutex);
    slowWake.wait_for(lock, 20s, [] { return slowRelease; });
    return ::fdatasync(fd);
}

TEST_F(Totals, SlowDiskDelaysNoUpdate)
{
    meters(1);
    syncFile = slowSync;
    slowRelease = false;
    slowSyncs = 0;
    loadStoredTotals();
    startSaving(); // a first save, held in the sync
    std::ostringstream trace;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 1; pass <= 5 * 60; ++pass) {
        simSetClock(static_cast<std::uint32_t>(pass) * 1001);
        simEdges(flowWiringPiPin[0], 270);
        pollPass(trace);
        saveTotalsIfDue();
        EXPECT_EQ(readFile(data.path + "totalFlowS_0.txt"), numberText(totalFlowS[0], 15));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the passes waited for the disk";
    EXPECT_EQ(slowSyncs, 1);
    EXPECT_NEAR(totalFlowS[0], 300, 1e-3);
    {
        std::lock_guard<std::mutex> lock(slowMutex);
        slowRelease = true;
    }
    slowWake.notify_all();
    // Then the newest snapshot, not each one handed over meanwhile.
    waitForSaves();
    EXPECT_EQ(slowSyncs, 2);
    const LoadedTotals loaded = readTotalsFile();
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->totals[0], totalFlowS[0]);
    finishSaving(); // unchanged since: nothing more to write
    EXPECT_EQ(slowSyncs, 2);
}

// A state directory that cannot be had is said once; saving resumes by itself when it
// can, creating the directory, and a later failure is said again.
TEST_F(Totals, UnwritableStateDirectoryIsReportedOnceAndSavingResumes)
{
    meters(1);
    const std::string blocker = stateDirectory.substr(0, stateDirectory.size() - 1);
    writeFile(blocker, "not a directory");
    const std::string report = "flowmeters: save totals: '" + totalsPath()
        + "': Not a directory; the totals are kept in the data directory alone\n";
    testing::internal::CaptureStderr();
    loadStoredTotals(); // no file to read: nothing said yet
    startSaving();
    std::ostringstream trace;
    std::uint32_t clock = 0;
    const auto passes = [&](int n) {
        for (int k = 0; k < n; ++k) {
            clock += 1001;
            simSetClock(clock);
            simEdges(flowWiringPiPin[0], 27);
            pollPass(trace);
            saveTotalsIfDue();
            waitForSaves();
        }
    };
    passes(130);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
    EXPECT_EQ(readFile(data.path + "totalFlowS_0.txt"), numberText(totalFlowS[0], 15));

    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    const double whileBlocked = totalFlowS[0];
    testing::internal::CaptureStderr();
    passes(61);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    LoadedTotals loaded = readTotalsFile();
    ASSERT_TRUE(loaded.record);
    EXPECT_GT(loaded.record->totals[0], whileBlocked);

    ASSERT_EQ(::rename(stateDirectory.c_str(), (state.path + "moved").c_str()), 0);
    writeFile(blocker, "again");
    testing::internal::CaptureStderr();
    passes(61);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
}

// A stop may come within the millisecond of an update: the meter is updated again, with
// nothing lost and nothing made up.
TEST_F(Totals, StopRightAfterAnUpdateCountsEveryPulse)
{
    meters(2);
    loadStoredTotals();
    startSaving();
    std::ostringstream trace;
    simSetClock(1001);
    simEdges(flowWiringPiPin[0], 270);
    pollPass(trace);
    simEdges(flowWiringPiPin[0], 135);
    simEdges(flowWiringPiPin[1], 27);
    stopCleanly(trace); // the clock has not moved
    EXPECT_NEAR(totalFlowS[0], 1.5, 1e-6);
    EXPECT_NEAR(totalFlowS[1], 0.1, 1e-6);
    EXPECT_EQ(readFile(data.path + "totalFlowS_1.txt"), numberText(totalFlowS[1], 15));
    const LoadedTotals loaded = readTotalsFile();
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->totals[0], totalFlowS[0]);
    EXPECT_EQ(loaded.record->totals[1], totalFlowS[1]);
}

// A saved total that is not finite is replaced on the disk at start, not a minute later:
// a kill and a reboot within that minute would bring it back.
TEST_F(Totals, NonFiniteSavedTotalIsSavedOverAtStart)
{
    writeTotalsFileBytes(slotBytes(record(3, std::nan(""))));
    meters(1);
    testing::internal::CaptureStderr();
    loadStoredTotals();
    testing::internal::GetCapturedStderr();
    startSaving();
    waitForSaves();
    const LoadedTotals loaded = readTotalsFile();
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->sequence, 4u);
    EXPECT_EQ(loaded.record->totals[0], 0);
    EXPECT_EQ(loaded.record->totals[9], 99.5);
}
