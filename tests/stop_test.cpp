// The built flowmeters-sim, stopped and restarted as a service is: a stop signal loses
// nothing, the totals are saved apart from the data directory and come back from there
// when it was RAM, and a state directory that cannot be written costs no counting.
#include "binary.h"

#include "files/totalsfile.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

class Stop : public Binary {
protected:
    void SetUp() override
    {
        Binary::SetUp();
        state = root.path + "state/";
        std::filesystem::create_directory(state);
        writeSettings(settings(2, "17,27", "4.5,1,3,3,0"));
    }
    bool echoed(const Daemon& daemon) { return daemon.out().find(echoEnd) != std::string::npos; }
    // A run that counts 10 L on meter 0 and stops cleanly, saving them.
    void saveTenLitres()
    {
        Daemon daemon(work, data, DataDir::present, state, StateDir::present);
        ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
        daemon.send("17 2700");
        daemon.run(300ms);
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
    }
    void emptyDataDirectory()
    {
        std::filesystem::remove_all(data);
        std::filesystem::create_directory(data);
    }
    std::string state;
};

// Pulses counted since the last update, less than a second before the stop, are in the
// totals on disk when the process has ended, with status 0; after a reboot that took a
// RAM data directory away the daemon continues from them, published at once.
TEST_F(Stop, StopSignalLosesNoPulseAndTotalsComeBackAfterAReboot)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        emptyDataDirectory();
        std::filesystem::remove(state + "totals");
        {
            Daemon daemon(work, data, DataDir::present, state, StateDir::present);
            ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
            daemon.send("17 540");
            daemon.send("27 135");
            daemon.run(300ms); // before the first update
            daemon.signal(number);
            EXPECT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
            EXPECT_EQ(daemon.err(), "");
        }
        EXPECT_NEAR(reading("totalFlowS", 0), 2, 1e-6);
        EXPECT_NEAR(reading("totalFlowS", 1), 0.5, 1e-6);
        const auto saved = savedRecord(state);
        ASSERT_TRUE(saved);
        EXPECT_NEAR(saved->totals[0], reading("totalFlowS", 0), 1e-9);
        EXPECT_NEAR(saved->totals[1], reading("totalFlowS", 1), 1e-9);

        emptyDataDirectory();
        Daemon daemon(work, data, DataDir::present, state, StateDir::present);
        ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
        const auto echoAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(daemon.waitUntil([&] { return exists(data + "flowRate_1.txt"); }, 900ms))
            << "not published before the first update";
        // Published, not yet updated: the first update is a pass interval after the echo.
        if (std::chrono::steady_clock::now() - echoAt < 900ms) {
            EXPECT_NEAR(reading("totalFlowS", 0), 2, 1e-6);
            EXPECT_NEAR(reading("totalFlowS", 1), 0.5, 1e-6);
            EXPECT_EQ(readFile(data + "flowRate_0.txt"), "0");
            EXPECT_EQ(readFile(data + "totalFlow_1.txt"), "0.5");
        }
        daemon.send("17 270");
        EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 3); }, 5s));
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.exitStatus(10s), 0);
        EXPECT_EQ(daemon.err(), "");
    }
}

// A stored-total file that a power cut left empty stops no start-up while a saved total
// exists: one line, and the saved total.
TEST_F(Stop, EmptyStoredTotalAfterAPowerCutFallsBackToTheSavedTotal)
{
    ASSERT_NO_FATAL_FAILURE(saveTenLitres());
    writeFile(data + "totalFlowS_0.txt", std::string(16, '\0'));
    Daemon daemon(work, data, DataDir::present, state, StateDir::present);
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 10); }, 5s)) << daemon.err();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.err(), "flowmeters: read stored total: '/var/lib/morvane/flowmeters/totalFlowS_0.txt': not a "
                            "number; continuing from the saved total 10 in /var/lib/flowmeters/totals\n");
}

// The state directory read-only (a file system remounted so after errors) or too small
// for the totals file: said once, counting and publishing go on, and the totals are
// saved once it can take them.
TEST_F(Stop, StateDirectoryThatCannotBeWrittenIsSaidOnceAndCountingGoesOn)
{
    const struct {
        StateDir mode;
        const char* why;
        const char* mend; // in the daemon's namespace
    } cases[] = {
        {StateDir::readOnly, "Read-only file system", "mount -o remount,bind,rw /var/lib/flowmeters"},
        {StateDir::tiny, "No space left on device", "mount -t tmpfs -o remount,size=64k tmpfs /var/lib/flowmeters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        emptyDataDirectory();
        std::filesystem::remove(state + "totals");
        Daemon daemon(work, data, DataDir::present, state, c.mode);
        ASSERT_TRUE(daemon.waitUntil([&] { return lines(daemon.err()) == 1; }, 10s)) << daemon.err();
        EXPECT_EQ(daemon.err(), std::string("flowmeters: save totals: '/var/lib/flowmeters/totals': ") + c.why
                                    + "; the totals are kept in the data directory alone\n");
        daemon.send("17 270");
        EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1); }, 5s));
        ASSERT_EQ(daemon.inNamespace(c.mend), 0);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.exitStatus(10s), 0);
        EXPECT_EQ(lines(daemon.err()), 1) << daemon.err();
        if (c.mode == StateDir::readOnly) {
            const auto saved = savedRecord(state);
            ASSERT_TRUE(saved);
            EXPECT_NEAR(saved->totals[0], 1, 1e-6);
        }
    }
}

// Once the totals file is there, a full disk cannot stop a save: it overwrites blocks
// it already has. (A failed save would say so on standard error.)
TEST_F(Stop, FullStateDiskStillTakesTheSaves)
{
    Daemon daemon(work, data, DataDir::present, state, StateDir::small);
    ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
    const std::string totals = "/proc/" + std::to_string(daemon.pid()) + "/root/var/lib/flowmeters/totals";
    ASSERT_TRUE(daemon.waitUntil([&] { return readFile(totals).size() == totalsFileSize; }, 5s));
    EXPECT_NE(daemon.inNamespace("cat /dev/zero > /var/lib/flowmeters/filler 2>/dev/null"), 0);
    daemon.send("17 270");
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1); }, 5s));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(10s), 0);
    EXPECT_EQ(daemon.err(), "");
}

// A total written by hand just after a stop is taken at the next start, and saved. (A
// write within the clock tick of the last save: Totals.StartTakesTheNewestTotal...)
TEST_F(Stop, TotalSetByHandRightAfterAStopIsTaken)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            Daemon daemon(work, data, DataDir::present, state, StateDir::present);
            ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
            daemon.send("17 2700");
            ASSERT_TRUE(daemon.waitUntil([&] { return reading("totalFlowS", 0) >= 10 - 1e-6; }, 5s));
            daemon.signal(SIGTERM);
            ASSERT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
            writeFile(data + "totalFlowS_0.txt", "0");
        }
        Daemon daemon(work, data, DataDir::present, state, StateDir::present);
        ASSERT_TRUE(daemon.waitUntil([&] { return echoed(daemon); }, 10s)) << daemon.err();
        daemon.send("17 270");
        EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1); }, 5s))
            << reading("totalFlowS", 0);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.exitStatus(10s), 0);
        EXPECT_EQ(daemon.err(), "");
        EXPECT_NEAR(savedRecord(state)->totals[0], 1, 1e-6);
        writeFile(data + "totalFlowS_0.txt", "0");
    }
}

// One daemon per state directory: a second one would save over the first one's totals.
TEST_F(Stop, SecondDaemonOnTheSameStateDirectoryIsRefused)
{
    Daemon first(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(first.waitUntil([&] { return echoed(first); }, 10s)) << first.err();
    first.send("17 2700");
    ASSERT_TRUE(first.waitUntil([&] { return near(reading("totalFlowS", 0), 10); }, 5s));
    const std::string otherData = root.path + "other/";
    std::filesystem::create_directory(otherData);
    Daemon second(work, otherData, DataDir::present, state, StateDir::present);
    EXPECT_EQ(second.exitStatus(10s), 1);
    EXPECT_EQ(second.err(), "flowmeters: lock saved totals: '/var/lib/flowmeters/totals': held by another "
                            "flowmeters; one daemon per state directory\n");
    EXPECT_FALSE(exists(otherData + "totalFlowS_0.txt"));
    first.signal(SIGTERM);
    EXPECT_EQ(first.exitStatus(10s), 0);
    EXPECT_NEAR(savedRecord(state)->totals[0], 10, 1e-6);
}

// A FIFO or a directory where a file is read makes no start-up hang: the settings are
// refused, a saved total stands, and a stop signal ends the daemon at once.
TEST_F(Stop, OddFilesNeitherHangStartUpNorLoseATotal)
{
    ASSERT_NO_FATAL_FAILURE(saveTenLitres());
    const std::string totals = "'/var/lib/flowmeters/totals'", stored = "'/var/lib/morvane/flowmeters/totalFlowS_0.txt'";
    const struct {
        const char* what;
        std::string path;
        bool fifo;
        std::optional<int> status; // at once; none: runs
        std::string err;
        double total;
    } cases[] = {
        {"settings a FIFO", work + "settings.txt", true, 1,
         "flowmeters: read settings: 'settings.txt': a FIFO, not a regular file\n", 0},
        {"settings a directory", work + "settings.txt", false, 1,
         "flowmeters: read settings: 'settings.txt': a directory, not a regular file\n", 0},
        {"stored total a FIFO", data + "totalFlowS_0.txt", true, std::nullopt,
         "flowmeters: read stored total: " + stored
             + ": a FIFO, not a regular file; continuing from the saved total 10 in /var/lib/flowmeters/totals\n",
         10},
        {"stored total a directory", data + "totalFlowS_0.txt", false, std::nullopt,
         "flowmeters: read stored total: " + stored
             + ": a directory, not a regular file; continuing from the saved total 10 in /var/lib/flowmeters/totals\n"
               "flowmeters: write reading file: " + stored + ": Is a directory\n",
         10},
        {"saved totals a FIFO", state + "totals", true, std::nullopt,
         "flowmeters: read saved totals: " + totals + ": a FIFO, not a regular file\nflowmeters: save totals: " + totals
             + ": not a regular file; the totals are kept in the data directory alone\n",
         10},
    };
    const std::string settingsText = readFile(work + "settings.txt");
    const std::string savedBytes = readFile(state + "totals");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(settingsText);
        writeFile(data + "totalFlowS_0.txt", "10");
        writeFile(state + "totals", savedBytes);
        std::filesystem::remove(c.path);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(c.path.c_str(), 0644), 0);
        else
            std::filesystem::create_directory(c.path);
        Daemon daemon(work, data, DataDir::present, state, StateDir::present);
        if (c.status) {
            EXPECT_EQ(daemon.exitStatus(10s), *c.status);
        } else {
            ASSERT_TRUE(daemon.waitUntil([&] { return lines(daemon.err()) == lines(c.err); }, 10s)) << daemon.err();
            EXPECT_TRUE(daemon.waitUntil([&] { return reading("totalFlow", 0) == c.total; }, 5s)) << reading("totalFlow", 0);
            daemon.signal(SIGTERM);
            EXPECT_EQ(daemon.exitStatus(5s), 0);
        }
        EXPECT_EQ(daemon.err(), c.err);
        std::filesystem::remove_all(c.path);
    }
}
