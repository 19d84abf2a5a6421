// The built flowmeters-sim, end to end: settings file in, standard output, standard
// error and reading files out.
#include "binary.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

TEST_F(Binary, WithoutSettingsFileEchoesTheDefaultsAndOnlySleeps)
{
    Daemon daemon(work, data);
    daemon.run(2500ms);
    EXPECT_TRUE(daemon.running());
    // The text is compared whole, so one trace line within the 2.5 s would fail the test.
    EXPECT_EQ(daemon.out(), "totalFlowMeters   = 0\n"
                            "calibrationFactor = 4.5\n"
                            "measSystem        = 1\n"
                            "measType          = 3\n"
                            "viewFormat        = 3\n"
                            "debug             = 0\n");
    EXPECT_EQ(daemon.err(), "");
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

TEST_F(Binary, SettingsThatCannotWorkStopStartUp)
{
    // Slots count from 0: the number of meters, ten GPIO slots, then from slot 11 the five values
    // of the last string. A file without its last line has slots 0 to 14, so debug, slot 15, is
    // the one missed.
    const struct {
        std::string settings, storedTotal, error;
    } cases[] = {
        {"", "", "flowmeters: stoi of totalFlowMeters (slot 0): '': settings file has only 0 entry lines\n"},
        {settings(11, "17", "4.5,1,3,3,0"), "", "flowmeters: totalFlowMeters: '11': allowed 0 to 10\n"},
        {settings(2, "17,4", "4.5,1,3,3,0"), "", "flowmeters: flow_GPIO[1] (slot 2): '4': allowed 5 to 27\n"},
        {settings(2, "17,17", "4.5,1,3,3,0"), "", "flowmeters: flow_GPIO[1] (slot 2): '17': already used by meter 0\n"},
        {settings(1, "17", "0,1,3,3,0"), "", "flowmeters: calibrationFactor: '0': must be a finite number above 0\n"},
        {withoutLastLine(settings(1, "17", "4.5,1,3,3,0")), "", "flowmeters: stoi of debug (slot 15): '': settings file has only 15 entry lines\n"},
        {settings(1, "17", "abc,1,3,3,0"), "", "flowmeters: stof of calibrationFactor (slot 11): 'abc': not a number\n"},
        {settings(1, "17", "4.5,1,3,3,0"), "twelve",
         "flowmeters: stof of /var/lib/morvane/flowmeters/totalFlowS_0.txt line 1: 'twelve': not a number\n"},
    };
    for (const auto& c : cases) {
        writeSettings(c.settings);
        std::filesystem::remove(data + "totalFlowS_0.txt");
        if (!c.storedTotal.empty())
            writeFile(data + "totalFlowS_0.txt", c.storedTotal);
        Daemon daemon(work, data);
        // exitStatus() also collects the output, so it comes before err() and out(). The empty
        // out() shows that start-up stops before the settings are echoed, for a bad stored total
        // too.
        EXPECT_EQ(daemon.exitStatus(5s), 1) << c.error;
        EXPECT_EQ(daemon.err(), c.error);
        EXPECT_EQ(daemon.out(), "");
    }
}

TEST_F(Binary, PulsesBecomeReadingsAndTotalsSurviveARestart)
{
    // Two meters, US gallons per minute.
    writeSettings(settings(2, "17,27", "4.5,1,4,2,0"));
    {
        // The factor 4.5 is pulses a second for each litre per minute, so a litre is 4.5 * 60 =
        // 270 pulses.
        Daemon daemon(work, data);
        daemon.send("17 540");     // 2 litres at once
        daemon.send("27 270 300"); // 1 litre over 0.3 s
        EXPECT_TRUE(daemon.waitUntil(
            [&] { return near(reading("totalFlowS", 0), 2) && near(reading("totalFlowS", 1), 1); }, 5s));
        // totalFlowS counts litres, totalFlow the chosen unit: 2 / 3.785 = 0.528 gallons.
        EXPECT_NEAR(reading("totalFlow", 0), 2 / 3.785, 1e-3);
        EXPECT_NEAR(reading("totalFlow", 1), 1 / 3.785, 1e-3);
        // With no more pulses the rate falls to 0 at the next update.
        EXPECT_TRUE(daemon.waitUntil([&] { return reading("flowRate", 0) == 0; }, 3s));
        EXPECT_EQ(daemon.err(), "");
    }
    {
        // The first daemon was killed by its destructor and its state directory went with its
        // namespace, so the totals can only come from the files in the data directory.
        Daemon daemon(work, data);
        EXPECT_TRUE(daemon.waitUntil([&] { return lines(daemon.out()) == 8; }, 3s));
        daemon.send("17 270");
        // One litre on top of the stored 2 makes 3; a daemon that had started from 0 would stay at
        // 1.
        EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 3); }, 5s));
        EXPECT_NEAR(reading("totalFlowS", 1), 1, 0.01);
    }
}

TEST_F(Binary, BadPulseInputIsReportedAndEndOfInputChangesNothing)
{
    // Only GPIO 22 has a meter here: 17 is an allowed but unused pin, 4 lies below the allowed 5
    // to 27, and both get the same answer. The empty line is passed over, so five lines give four
    // reports.
    writeSettings(settings(1, "22", "4.5,1,3,3,0"));
    Daemon daemon(work, data);
    daemon.send("hello");
    daemon.send("");
    daemon.send("4 10");
    daemon.send("17 10");
    daemon.send("22 -5");
    daemon.closeInput();
    EXPECT_TRUE(daemon.waitUntil([&] { return lines(daemon.err()) == 4; }, 3s));
    EXPECT_EQ(daemon.err(), "flowmeters: pulse input: 'hello': expected GPIO COUNT or GPIO COUNT MS, whole numbers\n"
                            "flowmeters: pulse input: '4 10': no active meter on GPIO 4\n"
                            "flowmeters: pulse input: '17 10': no active meter on GPIO 17\n"
                            "flowmeters: pulse input: '22 -5': expected GPIO COUNT or GPIO COUNT MS, whole numbers\n");
    // Still updating after its input has ended.
    std::filesystem::remove(data + "flowRate_0.txt");
    EXPECT_TRUE(daemon.waitUntil([&] { return reading("flowRate", 0) == 0; }, 3s));
    EXPECT_TRUE(daemon.running());
}

// With a sleep of exactly a second a meter usually waits a whole extra pass: over 8 s it
// would be updated about 4 times instead of 7.
TEST_F(Binary, EveryPassUpdatesEveryMeterAndTracesIt)
{
    writeSettings(settings(2, "5,6", "4.5,1,3,3,1"));
    Daemon daemon(work, data);
    const std::string tracedEchoEnd = "debug             = 1\n";
    // The echo's last line marks where the trace begins, so the pulses wait for it.
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(tracedEchoEnd) != std::string::npos; }, 5s));
    // 900 pulses in 20 s are 45 a second, and 45 / 4.5 = 10. The flow outlasts the 8 s watched, so
    // no pass sees it stop.
    daemon.send("5 900 20000"); // 10 litres per minute
    daemon.run(8000ms);
    const std::string out = daemon.out();
    const std::string trace = out.substr(out.find(tracedEchoEnd) + tracedEchoEnd.size());
    const int blocks = lines(trace) / 4;
    // A block is four lines, for one meter in one pass. Seven passes of two meters give 14 blocks;
    // 12 allows for one pass fewer, while four passes, 8 blocks, would fail.
    EXPECT_GE(blocks, 2 * 6) << trace;
    EXPECT_EQ(lines(trace) % 4, 0);
    std::istringstream in(trace);
    std::string count, rate, total, dashes;
    double rates = 0;
    int rated = 0;
    for (int b = 0; b < blocks; ++b) {
        std::getline(in, count);
        std::getline(in, rate);
        std::getline(in, total);
        std::getline(in, dashes);
        EXPECT_EQ(dashes, std::string(34, '-'));
        // The meters take turns, so odd blocks are meter 1, which gets no pulses: count, rate and
        // total each read 0.
        if (b % 2 == 1) {
            EXPECT_EQ(count + rate + total, "000") << trace;
        } else if (b > 0) { // meter 0 past its first interval
            rates += std::stod(rate);
            ++rated;
        }
    }
    ASSERT_GT(rated, 0);
    // Each pass counts whole pulses, so single rates jump around 10 * 60 = 600; the average evens
    // that out.
    EXPECT_NEAR(rates / rated, 600, 20) << trace; // litres per hour
}

TEST_F(Binary, MissingDataDirectoryIsReportedOncePerFile)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    Daemon daemon(work, data, DataDir::missing);
    // Several passes fit into 3.5 s and each fails to write, so exactly three lines mean that
    // repeats stay silent.
    daemon.run(3500ms);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.err(),
              "flowmeters: write reading file: '/var/lib/morvane/flowmeters/totalFlow_0.txt': No such file or directory\n"
              "flowmeters: write reading file: '/var/lib/morvane/flowmeters/totalFlowS_0.txt': No such file or directory\n"
              "flowmeters: write reading file: '/var/lib/morvane/flowmeters/flowRate_0.txt': No such file or directory\n");
}

TEST_F(Binary, ReadOnlyDataDirectoryKeepsTheOldReadings)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    // The old value has to be a number, because a stored total that is not one stops start-up. If
    // the litre sent below were written, totalFlowS_0.txt would no longer read 7.
    for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"})
        writeFile(data + stem + "_0.txt", "7");
    Daemon daemon(work, data, DataDir::readOnly);
    daemon.send("17 270");
    daemon.run(2500ms);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(lines(daemon.err()), 3) << daemon.err();
    EXPECT_NE(daemon.err().find("'/var/lib/morvane/flowmeters/totalFlowS_0.txt': Read-only file system\n"),
              std::string::npos)
        << daemon.err();
    for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"})
        EXPECT_EQ(readFile(data + stem + "_0.txt"), "7");
}

// The quick start's readings: the shipped settings with one meter (GPIO 17, litres, the
// rate per hour, calibration 4.5) and 9 pulses a second, 2 litres a minute, for 0.4 L.
TEST_F(Binary, QuickStartReadingsOnTheShippedSettings)
{
    std::string shipped = readFile(std::string(FLOWMETERS_SOURCE_DIR) + "/packaging/settings.txt");
    const std::string none = "totalFlowMeters   = '0'";
    // Without this line in the shipped file there would be nothing to replace, and replace() would
    // throw on npos.
    ASSERT_NE(shipped.find(none), std::string::npos);
    writeSettings(shipped.replace(shipped.find(none), none.size(), "totalFlowMeters   = '1'"));
    Daemon daemon(work, data);
    daemon.send("17 108 12000");
    // The rate while it flows: 8 to 10 pulses fall into each pass.
    std::this_thread::sleep_for(6s);
    const double rate = reading("flowRate", 0);
    // In a pass of about a second, 8 pulses give 8 / 4.5 * 60 = 106.7 and 10 give 133.3, both
    // within 15 of 120.
    EXPECT_NEAR(rate, 120, 15);
    // totalFlow_0.txt shows 0.4 from 0.35 L on: the litres tell when all 108 pulses are in.
    EXPECT_TRUE(daemon.waitUntil([&] { return std::abs(reading("totalFlowS", 0) - 0.4) < 1e-6; }, 15s))
        << reading("totalFlowS", 0);
    // One pulse is 1 / 270 = 0.0037 L, so the 1e-6 above is met only with none missing.
    EXPECT_EQ(readFile(data + "totalFlow_0.txt"), "0.4");
    std::cout << "figure: flowRate_0.txt " << rate << " while flowing; totalFlow_0.txt "
              << readFile(data + "totalFlow_0.txt") << "; totalFlowS_0.txt " << readFile(data + "totalFlowS_0.txt") << '\n';
    EXPECT_EQ(daemon.err(), "");
}

// SIGHUP reads meters.conf again while the daemon counts: a new factor counts the pulses
// from then on, a new debounce takes the next edges, and the echo says what runs; a file
// that cannot be used is said in one line and the running settings stay. Nothing is
// lost or saved twice, and a stop still saves.
TEST_F(Binary, HangupReadsMetersConfAgain)
{
    writeSettings(settings(2, "17,27", "4.5,1,3,2,0")); // 270 pulses a litre
    TempDir state;
    Daemon daemon(work, data, DataDir::present, state.path, StateDir::present);
    ASSERT_TRUE(daemon.waitUntil([&] { return reading("flowRate", 0) == 0; }, 5s)) << daemon.err();
    daemon.send("17 270");
    daemon.send("27 5"); // at once: five edges without a debounce
    ASSERT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1) && near(reading("totalFlowS", 1) * 270, 5); }, 5s));

    const std::string echo = "per-meter settings read again from meters.conf\n";
    // Until the daemon has said the reload.
    const auto reload = [&](int reloads) {
        daemon.signal(SIGHUP);
        return daemon.waitUntil(
            [&] {
                int n = 0;
                for (std::size_t at = daemon.out().find(echo); at != std::string::npos; at = daemon.out().find(echo, at + 1))
                    ++n;
                return n == reloads;
            },
            5s);
    };
    writeFile(work + "meters.conf", "meter_0_calibration = 9\nmeter_1_debounce_ms = 2\nmeter_1_rate_seconds = 4\n");
    ASSERT_TRUE(reload(1)) << daemon.err();
    EXPECT_NE(daemon.out().find(echo + "meter 0 calibration = 9\nmeter 1 debounce_ms = 2\nmeter 1 rate_seconds = 4\n"),
              std::string::npos)
        << daemon.out();
    daemon.send("17 270"); // half a litre at 9
    for (int burst = 0; burst < 4; ++burst) {
        daemon.send("27 5"); // once each
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1.5) && near(reading("totalFlowS", 1) * 270, 9); }, 5s))
        << reading("totalFlowS", 0) << " " << reading("totalFlowS", 1) * 270;

    // A bad value: one line, and the factor 9 and the debounce stay.
    writeFile(work + "meters.conf", "meter_0_calibration = abc\n");
    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.waitUntil([&] { return daemon.err().ends_with("stay\n"); }, 5s)) << daemon.err();
    EXPECT_EQ(daemon.err(), "flowmeters: meters.conf line 1: meter_0_calibration: 'abc': allowed a decimal number above 0 "
                            "(pulses per second at 1 L/min); the running settings stay\n");
    daemon.send("17 270");
    daemon.send("27 5");
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 2) && near(reading("totalFlowS", 1) * 270, 10); }, 5s))
        << reading("totalFlowS", 0) << " " << reading("totalFlowS", 1) * 270;

    // The file gone: the settings' own factor again, as at a start without one.
    std::filesystem::remove(work + "meters.conf");
    ASSERT_TRUE(reload(2));
    daemon.send("17 270");
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 3); }, 5s)) << reading("totalFlowS", 0);

    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.exitStatus(10s), 0) << daemon.err();
    const auto record = savedRecord(state.path);
    ASSERT_TRUE(record);
    EXPECT_NEAR(record->totals[0], 3, 0.01);
    EXPECT_EQ(lines(daemon.err()), 1) << daemon.err();
}
