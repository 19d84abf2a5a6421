// A total set while the daemon runs, by writing its stored-total file: by hand with or
// without a newline, by a script's rename, an empty file, a bad value; the mark before
// the readings, the set saved without a stop; and a thousand sets racing the daemon's own
// rewrite, every one taken.
#include "binary.h"

#include "config/numbers.h"
#include "files/readings.h"
#include "files/totalsfile.h"
#include "flowmeters/loop.h"
#include "gpio/pins.h"
#include "state/state.h"
#include "wiring/simulated.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// As the shell's `printf TEXT > path` does: the file opened, truncated, written.
void writeInPlace(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    if (!text.empty()) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
}

// As a careful script does: a file of its own, renamed over the path.
void writeByRename(const std::string& path, const std::string& text)
{
    writeInPlace(path + ".tmp", text);
    ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

int count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}


} // namespace

class SetTotal : public Binary {
protected:
    void SetUp() override
    {
        Binary::SetUp();
        state = root.path + "state/";
        std::filesystem::create_directory(state);
        writeSettings(settings(5, "17,27,22,5,6", "4.5,1,3,3,0"));
    }
    std::string file(int meter) { return data + "totalFlowS_" + std::to_string(meter) + ".txt"; }
    std::string mark(int meter) { return data + "totalSet_" + std::to_string(meter) + ".txt"; }
    std::string said(int meter) { return "flowmeters: set meter " + std::to_string(meter) + "'s total: "; }
    std::string state;
};

// Each way of writing a total while the daemon runs, on a meter each: taken at the next
// update or the one after, said once, marked before any reading shows it, saved without
// a stop; an empty file waits for its number and is never 0; a bad value is refused once
// and the total stays.
TEST_F(SetTotal, NumberWrittenWhileRunningBecomesTheTotal)
{
    Daemon daemon(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s)) << daemon.err();
    daemon.send("22 270"); // meter 2 counts 1 L before its set, which replaces it
    ASSERT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 2), 1); }, 10s));

    struct Case {
        const char* how;
        int meter;
        std::string text;
        bool byRename;
        double expected; // NaN: refused
    };
    const Case cases[] = {
        {"printf without a newline", 0, "12345.6", false, 12345.6},
        {"with a newline", 1, "250.5\n", false, 250.5},
        {"a script's rename", 2, "77.25\n", true, 77.25},
        {"a script's rename, no newline", 3, " 0.125", true, 0.125},
        {"not a number", 4, "12abc\n", false, std::nan("")},
    };
    for (const Case& c : cases)
        c.byRename ? writeByRename(file(c.meter), c.text) : writeInPlace(file(c.meter), c.text);
    bool markFirst = true;
    const bool done = daemon.waitUntil(
        [&] {
            bool all = true;
            for (const Case& c : cases) {
                if (std::isnan(c.expected))
                    continue;
                // totalFlow_N.txt, in litres here: only the daemon writes it.
                const bool shown = reading("totalFlow", c.meter) == c.expected;
                // A reading that shows the set never comes before its mark.
                if (shown && readFile(mark(c.meter)) != numberText(c.expected, 15) + "\n")
                    markFirst = false;
                all = all && shown;
            }
            return all && daemon.err().find(said(4)) != std::string::npos;
        },
        10s);
    ASSERT_TRUE(done) << daemon.err();
    EXPECT_TRUE(markFirst);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (std::isnan(c.expected)) {
            EXPECT_EQ(count(daemon.err(), said(c.meter)), 1) << daemon.err();
            EXPECT_FALSE(exists(mark(c.meter)));
        } else {
            EXPECT_EQ(count(daemon.err(), said(c.meter)), 1) << daemon.err();
            EXPECT_EQ(readFile(mark(c.meter)), numberText(c.expected, 15) + "\n");
        }
    }
    EXPECT_NE(daemon.err().find(said(0) + "'12345.6': taken from /var/lib/morvane/flowmeters/totalFlowS_0.txt; it was 0\n"),
              std::string::npos)
        << daemon.err();
    EXPECT_NE(daemon.err().find(said(4) + "'12abc': not a number, in /var/lib/morvane/flowmeters/totalFlowS_4.txt; "
                                          "the total stays 0\n"),
              std::string::npos)
        << daemon.err();

    // Saved at once, while the daemon runs.
    ASSERT_TRUE(daemon.waitUntil(
        [&] {
            const auto record = savedRecord(state);
            return record && record->totals[0] == 12345.6 && record->totals[2] == 77.25;
        },
        10s));

    // An empty file, and one not finite: the total stays, the empty one is not said and
    // its number is taken once it comes; the daemon's pulses go on top of a set.
    writeInPlace(file(1), "");
    writeInPlace(file(4), "inf\n");
    daemon.run(2500ms);
    EXPECT_EQ(reading("totalFlowS", 1), 250.5);
    EXPECT_EQ(count(daemon.err(), said(1)), 1) << daemon.err();
    EXPECT_EQ(reading("totalFlowS", 4), 0);
    EXPECT_EQ(count(daemon.err(), said(4) + "'inf': not a finite number"), 1) << daemon.err();
    writeInPlace(file(1), "3");
    ASSERT_TRUE(daemon.waitUntil([&] { return readFile(mark(1)) == "3\n"; }, 10s)) << daemon.err();
    daemon.send("27 270");
    ASSERT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 1), 4); }, 10s)) << daemon.err();
    EXPECT_EQ(count(daemon.err(), said(1)), 2) << daemon.err();

    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
    const auto record = savedRecord(state);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->totals[0], 12345.6);
    EXPECT_NEAR(record->totals[1], 4, 1e-6);
    EXPECT_EQ(record->totals[4], 0);
    // Nothing but the sets and the refusals was said.
    EXPECT_EQ(lines(daemon.err()), 7) << daemon.err();
}

// Only a number in the form the daemon publishes, from 0 to 1e12 litres (more than any
// meter counts), is taken: a negative one, hex, a sign, one beyond a double, or beyond a
// float (whose published total would read inf) is refused once, and the total stays.
TEST_F(SetTotal, OnlyAPublishedNumberFromZeroToTheBoundIsTaken)
{
    Daemon daemon(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s)) << daemon.err();
    ASSERT_TRUE(daemon.waitUntil([&] { return reading("totalFlowS", 4) == 0; }, 10s)) << daemon.err();
    struct Case {
        std::string text;
        double taken; // NaN: refused
        const char* why = "out of range (0 to 1e+12 litres)";
    };
    const double refused = std::nan("");
    // A round per table, a meter per case.
    const std::vector<std::vector<Case>> rounds = {
        {{"-5", refused}, {"-1e308", refused}, {"1e308", refused}, {"4e38\n", refused}, {"0x10", refused, "not a number"}},
        {{"3.4e38", refused}, {"1e12", 1e12}, {"1000000000000.5\n", refused}, {"1.5e3", 1500}, {"+7", refused, "not a number"}},
    };
    std::string expected;
    for (const auto& round : rounds) {
        std::vector<double> before;
        for (std::size_t m = 0; m < round.size(); ++m)
            before.push_back(reading("totalFlowS", static_cast<int>(m)));
        for (std::size_t m = 0; m < round.size(); ++m)
            writeInPlace(file(static_cast<int>(m)), round[m].text);
        for (std::size_t m = 0; m < round.size(); ++m) {
            const Case& c = round[m];
            const int meter = static_cast<int>(m);
            std::string text = c.text;
            if (text.back() == '\n')
                text.pop_back();
            const std::string path = "/var/lib/morvane/flowmeters/totalFlowS_" + std::to_string(meter) + ".txt";
            const std::string line = std::isnan(c.taken)
                ? said(meter) + "'" + text + "': " + c.why + ", in " + path + "; the total stays " + numberText(before[m], 15) + "\n"
                : said(meter) + "'" + text + "': taken from " + path + "; it was " + numberText(before[m], 15) + "\n";
            EXPECT_TRUE(daemon.waitUntil([&] { return daemon.err().find(line) != std::string::npos; }, 10s))
                << line << daemon.err();
            expected += line;
        }
        daemon.run(1200ms);
        for (std::size_t m = 0; m < round.size(); ++m) {
            const Case& c = round[m];
            const int meter = static_cast<int>(m);
            if (!std::isnan(c.taken)) {
                EXPECT_EQ(reading("totalFlowS", meter), c.taken) << c.text;
                EXPECT_EQ(reading("totalFlow", meter), c.taken) << c.text;
            }
            EXPECT_TRUE(std::isfinite(reading("totalFlow", meter))) << c.text << ": " << readFile(data + "totalFlow_" + std::to_string(meter) + ".txt");
        }
    }
    EXPECT_EQ(reading("totalFlowS", 0), 0);
    EXPECT_EQ(reading("totalFlowS", 2), 0);
    // Each said once, and nothing else.
    EXPECT_EQ(lines(daemon.err()), 10) << daemon.err();
    for (std::size_t at = 0, next; (next = expected.find('\n', at)) != std::string::npos; at = next + 1)
        EXPECT_EQ(count(daemon.err(), expected.substr(at, next + 1 - at)), 1) << expected.substr(at, next + 1 - at);
}

// A total written while the daemon was stopped, newer than the save: marked at start-up,
// before the first readings; a file that holds the saved total is no set.
TEST_F(SetTotal, StartUpMarksATotalSetWhileStopped)
{
    {
        Daemon daemon(work, data, DataDir::present, state, StateDir::present);
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
        daemon.send("17 270");
        ASSERT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1); }, 10s));
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
    }
    writeInPlace(file(1), "42");
    Daemon daemon(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    ASSERT_TRUE(daemon.waitUntil([&] { return reading("totalFlowS", 1) == 42; }, 10s));
    EXPECT_EQ(readFile(mark(1)), "42\n");
    EXPECT_FALSE(exists(mark(0)));
    daemon.run(1500ms);
    EXPECT_EQ(reading("totalFlowS", 1), 42);
    EXPECT_NEAR(reading("totalFlowS", 0), 1, 1e-6);
    EXPECT_EQ(daemon.err(), "");
}

// The loop's own functions on real files, passes back to back on the simulated clock,
// while another thread sets the total a thousand times, by hand and by rename, with and
// without a newline: every write races a rewrite of the daemon's, and every set is taken,
// once, in order; the daemon's own output is never taken for one.
class SetRace : public Fresh {};

TEST_F(SetRace, ThousandSetsRacingTheDaemonsRewriteAreAllTaken)
{
    totalFlowMeters = 1;
    flow_GPIO[0] = 17;
    setupFlowPins();
    publishRestoredTotals();
    const std::string path = data.path + "totalFlowS_0.txt";
    constexpr int sets = 1000;

    testing::internal::CaptureStderr();
    std::atomic<bool> stop{false}, writing{false};
    // At most one pass overlaps a write: the daemon's are a second apart, so a write
    // meets one rewrite, while a writer stalled by a loaded machine would otherwise meet
    // hundreds of back-to-back passes.
    std::thread loop([&] {
        std::ostringstream trace;
        while (!stop) {
            const bool during = writing;
            simAdvanceClock(1001);
            pollPass(trace);
            while (during && writing && !stop)
                std::this_thread::yield();
        }
    });
    int taken = 0;
    for (int k = 1; k <= sets; ++k) {
        const std::string value = numberText(k + 0.5, 15);
        writing = true;
        switch (k % 4) {
        case 0: writeInPlace(path, value); break;
        case 1: writeInPlace(path, value + "\n"); break;
        case 2: writeByRename(path, value + "\n"); break;
        case 3: writeByRename(path, value); break;
        }
        writing = false;
        // The mark, which only the daemon writes, when it takes the set.
        const std::string marked = value + "\n";
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (readFile(data.path + "totalSet_0.txt") != marked && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (readFile(data.path + "totalSet_0.txt") != marked)
            break;
        taken = k;
    }
    stop = true;
    loop.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, sets) << readFile(path);
    EXPECT_EQ(count(err, "flowmeters: set meter 0's total: '"), taken);
    EXPECT_EQ(count(err, "taken from"), taken);
    // In order, each said once.
    std::size_t at = 0;
    for (int k = 1; k <= taken; ++k) {
        at = err.find("'" + numberText(k + 0.5, 15) + "': taken", at);
        ASSERT_NE(at, std::string::npos) << k;
    }
    EXPECT_EQ(readFile(path), numberText(taken + 0.5, 15));
    std::cout << "figure: " << taken << " sets racing back-to-back passes, all taken\n";
}

// A number without its newline, still growing between two updates, is taken only once
// it has stayed the same over one; an empty file never.
TEST_F(SetRace, PartlyWrittenNumberWaitsUntilItStaysTheSame)
{
    totalFlowMeters = 1;
    flow_GPIO[0] = 17;
    setupFlowPins();
    totalFlowS[0] = 7;
    publishRestoredTotals();
    const std::string path = data.path + "totalFlowS_0.txt";
    std::ostringstream trace;
    auto pass = [&] {
        simAdvanceClock(1001);
        pollPass(trace);
        return totalFlowS[0];
    };
    testing::internal::CaptureStderr();
    writeInPlace(path, "");
    EXPECT_EQ(pass(), 7);
    EXPECT_EQ(pass(), 7); // still empty: no 0
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC); // the writer's file, not the daemon's
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "12", 2), 2);
    EXPECT_EQ(pass(), 7);
    // Not published over while it waits: a reader never sees 12, then 7 again.
    EXPECT_EQ(readFile(path), "12");
    ASSERT_EQ(::write(fd, "34", 2), 2);
    // Changed since the last update: not yet.
    EXPECT_EQ(pass(), 7);
    EXPECT_EQ(readFile(path), "1234");
    EXPECT_EQ(pass(), 1234);
    EXPECT_EQ(pass(), 1234);
    ::close(fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "flowmeters: set meter 0's total: '1234': taken from " + path + "; it was 7\n");
    EXPECT_EQ(readFile(data.path + "totalSet_0.txt"), "1234\n");
    // A writer that changes the text at every update holds the readings two updates at
    // most, then they go on.
    const int slow = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(slow, 0);
    std::string written;
    for (int k = 0; k < 3; ++k) {
        written += "5";
        ASSERT_EQ(::write(slow, "5", 1), 1);
        pass();
        EXPECT_EQ(readFile(path), k < 2 ? written : "1234") << k;
    }
    ::close(slow);
}
