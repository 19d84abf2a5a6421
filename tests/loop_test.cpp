#include "flowmeters/loop.h"

#include "fixture.h"
#include "gpio/pins.h"
#include "state/state.h"
#include "wiring/simulated.h"
#include "wiring/wiring.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

class Loop : public Fresh {
protected:
    void meters(int n)
    {
        totalFlowMeters = static_cast<float>(n);
        for (int i = 0; i < n; ++i)
            flow_GPIO[i] = 5 + i;
        setupFlowPins();
    }
    // Passes with the clock at each of the given readings; the trace they printed.
    std::string passesAt(std::initializer_list<std::uint32_t> readings)
    {
        std::ostringstream trace;
        for (std::uint32_t ms : readings) {
            simSetClock(ms);
            pollPass(trace);
        }
        return trace.str();
    }
};

TEST_F(Loop, MeterIsDueOnlyAfterMoreThan1000Ms)
{
    meters(1);
    debug = 1;
    const struct {
        std::uint32_t clock;
        bool updated;
    } steps[] = {{0, false}, {1000, false}, {1001, true}, {2001, false}, {2002, true}, {3003, true}};
    for (const auto& step : steps) {
        const std::string trace = passesAt({step.clock});
        EXPECT_EQ(!trace.empty(), step.updated) << step.clock;
        if (step.updated) {
            EXPECT_EQ(oldTime[0], step.clock);
        }
    }
}

TEST_F(Loop, UpdatesAcrossTheClockWrap)
{
    meters(1);
    debug = 1;
    passesAt({0xFFFFFD00u}); // first update, 768 ms before the wrap
    pulseCount[0] = 45;
    const std::string trace = passesAt({0xFFFFFFFFu, 600}); // 767 ms: not due; then 1368 ms
    EXPECT_EQ(trace, "45\n438.596\n0.166667\n----------------------------------\n");
}

// Passes a second apart for half a minute across the wrap of the 32-bit clock: every
// pass updates, and every pulse lands in the total.
TEST_F(Loop, LongRunAcrossTheClockWrap)
{
    meters(1);
    debug = 1;
    std::ostringstream trace;
    std::uint32_t clock = 0xFFFFFFFFu - 15000;
    simSetClock(clock);
    pollPass(trace); // first update
    trace.str("");
    for (int pass = 0; pass < 30; ++pass) {
        pulseCount[0] += 45;
        clock += 1001;
        simSetClock(clock);
        pollPass(trace);
    }
    EXPECT_LT(clock, 20000u); // wrapped
    const std::string text = trace.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30 * 4);
    EXPECT_NEAR(totalFlowS[0], 30 * 45 / 270.0, 1e-5);
}

// A board that is slow or preempted between clock readings: every reading finds the
// clock further on. Each update's rate, volume and timestamp share one reading, so the
// litres stay exact and no time falls between two intervals.
TEST_F(Loop, SlowUpdatesCountExactLitres)
{
    meters(2);
    simClockStepPerReading(7);
    std::ostringstream trace;
    std::uint32_t clock = 0;
    for (int pass = 0; pass < 100; ++pass) {
        simEdges(flowWiringPiPin[0], 270);
        simEdges(flowWiringPiPin[1], 27);
        clock += 1001;
        simSetClock(clock);
        pollPass(trace);
        clock = millis();
    }
    EXPECT_NEAR(totalFlowS[0], 100, 1e-4);
    EXPECT_NEAR(totalFlowS[1], 10, 1e-5);
}

TEST_F(Loop, TraceIsFourLinesPerUpdateOnlyWithDebugOne)
{
    meters(2);
    pulseCount[0] = 45;
    pulseCount[1] = 90;
    debug = 2;
    EXPECT_EQ(passesAt({1500}), "");
    debug = 1;
    pulseCount[0] = 45;
    pulseCount[1] = 90;
    EXPECT_EQ(passesAt({3000}), "45\n400\n0.333333\n----------------------------------\n"
                                "90\n800\n0.666667\n----------------------------------\n");
}

TEST_F(Loop, UpdateWithoutPulsesRewritesTheFiles)
{
    meters(1);
    totalFlowS[0] = 3.5;
    passesAt({1001});
    EXPECT_EQ(readFile(data.path + "flowRate_0.txt"), "0");
    EXPECT_EQ(readFile(data.path + "totalFlowS_0.txt"), "3.5");
    EXPECT_EQ(readFile(data.path + "totalFlow_0.txt"), "3.5");
}

TEST_F(Loop, NoMetersDoNothing)
{
    totalFlowMeters = -2;
    debug = 1;
    EXPECT_EQ(passesAt({5000, 10000}), "");
    EXPECT_FALSE(exists(data.path + "flowRate_0.txt"));
}

// Ten meters, each fed from a thread of its own as fast as it can go, while the loop
// runs passes on a fast clock: the counts that the updates used add up to the edges sent.
TEST_F(Loop, NoEdgeIsLostWhileUpdatesRun)
{
    meters(10);
    debug = 1;
    std::atomic<int> running{10};
    std::vector<std::thread> senders;
    const int perMeter = 300000;
    for (int i = 0; i < 10; ++i)
        senders.emplace_back([i, &running] {
            for (int k = 0; k < perMeter; k += 100)
                simEdges(flowWiringPiPin[i], 100);
            --running;
        });
    std::ostringstream trace;
    std::uint32_t clock = 0;
    do {
        clock += 1001;
        simSetClock(clock);
        pollPass(trace);
    } while (running > 0);
    for (auto& s : senders)
        s.join();
    simSetClock(clock + 1001);
    pollPass(trace);

    std::istringstream lines(trace.str());
    std::string count, rate, total, dashes;
    long long counted = 0;
    int updates = 0;
    while (std::getline(lines, count) && std::getline(lines, rate) && std::getline(lines, total)
           && std::getline(lines, dashes)) {
        counted += std::stoll(count);
        ++updates;
    }
    EXPECT_EQ(counted, 10LL * perMeter);
    EXPECT_GE(updates, 20);
}
