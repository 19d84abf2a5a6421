// meters.conf in the built flowmeters-sim, end to end: a per-meter calibration, a rate
// period and a debounce, and a file that stops start-up.
#include "binary.h"

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

// Meter 1's own factor of 9 against the settings' 4.5: the same litres from twice the
// pulses, in the rate and in every total. Meter 3 is off: one line on standard error.
TEST_F(Binary, CalibrationOfAMeterOverridesTheSettingsFactor)
{
    writeSettings(settings(2, "17,27", "4.5,1,3,2,0"));
    writeFile(work + "meters.conf", "meter_1_calibration = 9\nmeter_3_calibration = 2\n");
    Daemon daemon(work, data);
    daemon.send("17 900 3000"); // 300 pulses a second: 66.7 L/min at 4.5
    daemon.send("27 1800 3000"); // 600 pulses a second: 66.7 L/min at 9
    EXPECT_TRUE(daemon.waitUntil(
        [&] { return std::abs(reading("flowRate", 0) - 66.7) < 10 && std::abs(reading("flowRate", 1) - 66.7) < 10; },
        5s));
    EXPECT_TRUE(daemon.waitUntil(
        [&] { return near(reading("totalFlowS", 0), 900 / 270.0) && near(reading("totalFlowS", 1), 1800 / 540.0); },
        6s));
    EXPECT_TRUE(near(reading("totalFlow", 1), 1800 / 540.0));
    EXPECT_EQ(daemon.out(), "totalFlowMeters   = 2\n"
                            "flow_GPIO         = 17\n"
                            "flow_GPIO         = 27\n"
                            "calibrationFactor = 4.5\n"
                            "measSystem        = 1\n"
                            "measType          = 3\n"
                            "viewFormat        = 2\n"
                            "debug             = 0\n"
                            "meter 1 calibration = 9\n");
    EXPECT_EQ(daemon.err(), "flowmeters: meters.conf: 'meter 3': not in use (totalFlowMeters = 2); its calibration, "
                            "debounce and rate period wait until it is\n");
}

// One pulse a litre every 2 s (30 L/min): over a 4 s period the rate reads about 30;
// the meter without a period reads 0 or 60 by turns. Both totals are every pulse.
TEST_F(Binary, RatePeriodSmoothsSparsePulses)
{
    writeSettings(settings(2, "17,27", "4.5,1,3,2,0"));
    writeFile(work + "meters.conf", "meter_0_calibration = 0.0166666666666667\nmeter_1_calibration = 0.0166666666666667\n"
                                    "meter_0_rate_seconds = 4\n");
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return reading("flowRate", 0) == 0; }, 5s));
    double least = 1e9, greatest = -1;
    bool zero = false, sixty = false;
    const auto began = std::chrono::steady_clock::now();
    for (int pulse = 0; pulse < 5; ++pulse) {
        daemon.send("17 1");
        daemon.send("27 1");
        const auto next = began + (pulse + 1) * 2s;
        while (std::chrono::steady_clock::now() < next) {
            daemon.run(100ms);
            const double smooth = reading("flowRate", 0), plain = reading("flowRate", 1);
            zero = zero || plain == 0;
            sixty = sixty || plain > 50;
            if (std::chrono::steady_clock::now() - began > 4500ms && !std::isnan(smooth)) {
                least = std::min(least, smooth);
                greatest = std::max(greatest, smooth);
            }
        }
    }
    // Two pulses in each 4 s, one or three as a pulse comes in or goes out.
    EXPECT_GE(least, 14);
    EXPECT_LE(greatest, 46);
    EXPECT_TRUE(zero && sixty);
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 5) && near(reading("totalFlowS", 1), 5); }, 3s));
    EXPECT_NE(daemon.out().find("meter 0 rate_seconds = 4\n"), std::string::npos);
    EXPECT_EQ(daemon.err(), "");
}

// Bursts of five edges at once: with a 2 ms debounce each burst counts once, without
// five times; edges 10 ms apart count each.
TEST_F(Binary, DebounceCountsABounceOnce)
{
    writeSettings(settings(2, "17,27", "4.5,1,3,2,0"));
    writeFile(work + "meters.conf", "meter_0_debounce_ms = 2\n");
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return reading("flowRate", 0) == 0; }, 5s));
    for (int pulse = 0; pulse < 20; ++pulse) {
        daemon.send("17 5"); // at once, closer than any debounce
        daemon.send("27 5");
        std::this_thread::sleep_for(20ms); // stable between pulses, longer on a busy machine
    }
    daemon.send("17 3 30"); // 10 ms apart: three edges
    EXPECT_TRUE(daemon.waitUntil(
        [&] { return near(reading("totalFlowS", 0) * 270, 23) && near(reading("totalFlowS", 1) * 270, 100); }, 5s))
        << reading("totalFlowS", 0) * 270 << " " << reading("totalFlowS", 1) * 270;
    daemon.run(1500ms);
    EXPECT_TRUE(near(reading("totalFlowS", 0) * 270, 23));
    EXPECT_NE(daemon.out().find("meter 0 debounce_ms = 2\n"), std::string::npos);
    // The thread that waits for stable lines does not hold up the stop.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(5s), 0);
    EXPECT_EQ(daemon.err(), "");
}

// A meters.conf that cannot be read or holds a bad value stops start-up with status 1
// and the reader's one line, before the settings echo.
TEST_F(Binary, BadMetersConfStopsStartUp)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    const struct {
        std::string text; // "fifo": a FIFO
        std::string error;
    } cases[] = {
        {"meter_0_calibration = abc\n",
         "flowmeters: meters.conf line 1: meter_0_calibration: 'abc': allowed a decimal number above 0 (pulses per "
         "second at 1 L/min)\n"},
        {"# pulses\nmeter_0_debounce_ms = 2.5\n",
         "flowmeters: meters.conf line 2: meter_0_debounce_ms: '2.5': allowed a whole number of ms from 0 to 1000\n"},
        {"fifo", "flowmeters: read per-meter settings: 'meters.conf': a FIFO, not a regular file\n"},
    };
    for (const auto& c : cases) {
        const std::string path = work + "meters.conf";
        std::filesystem::remove(path);
        if (c.text == "fifo")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            writeFile(path, c.text);
        Daemon daemon(work, data);
        EXPECT_EQ(daemon.exitStatus(5s), 1) << c.error;
        EXPECT_EQ(daemon.err(), c.error);
        EXPECT_EQ(daemon.out(), "");
    }
}
