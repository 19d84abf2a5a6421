#include "flow/rate.h"
#include "flow/units.h"

#include "fixture.h"
#include "state/state.h"
#include "wiring/simulated.h"

#include <algorithm>
#include <cmath>

class Flow : public Fresh {};

// Meter 0 with the given pulses after ms milliseconds since its last update.
static std::int32_t interval(std::int32_t pulses, std::uint32_t ms)
{
    pulseCount[0] = pulses;
    return computeRateAndVolume(0, oldTime[0] + ms);
}

TEST_F(Flow, RateIsPulsesPerSecondOverTheFactor)
{
    EXPECT_EQ(interval(45, 1500), 45);
    EXPECT_NEAR(flowRate[0], 6.6667f, 1e-4f);
    EXPECT_NEAR(totalFlowS[0], 0.16667, 1e-5);
    EXPECT_EQ(pulseCount[0], 0);
}

TEST_F(Flow, TwoHundredSeventyPulsesMakeALitreWhateverTheInterval)
{
    for (std::uint32_t ms : {1001u, 1500u, 4000u, 60000u}) {
        totalFlowS[0] = 0;
        oldTime[0] = 5000;
        interval(270, ms);
        EXPECT_NEAR(totalFlowS[0], 1.0, 1e-6) << ms;
    }
}

TEST_F(Flow, NoPulsesKeepTheTotal)
{
    totalFlowS[0] = 42.25;
    interval(0, 1001);
    EXPECT_EQ(flowRate[0], 0.0f);
    EXPECT_EQ(totalFlowS[0], 42.25);
}

TEST_F(Flow, NanTotalRestartsFromZero)
{
    totalFlowS[0] = std::nan("");
    interval(270, 2000);
    EXPECT_NEAR(totalFlowS[0], 1.0, 1e-6);
}

TEST_F(Flow, ElapsedTimeWrapsWithTheClock)
{
    oldTime[0] = 0xFFFFFF00u; // 256 ms before the wrap
    pulseCount[0] = 45;
    computeRateAndVolume(0, 1244); // 1500 ms later
    EXPECT_NEAR(flowRate[0], 6.6667f, 1e-4f);
}

// A float total rounds a 0.4 L/min drip away from 131072 litres on and counts a
// 0.5 L/min one almost double; the double total must count both for years.
TEST_F(Flow, LargeTotalsStillCountSmallFlows)
{
    const struct {
        double start;
        std::int32_t pulsesPerSecond; // at the default 4.5 per second per L/min
    } cases[] = {{131072, 2}, {131072, 9}, {16777216, 9}, {1e9, 45}};
    for (const auto& c : cases) {
        totalFlowS[0] = c.start;
        oldTime[0] = 0;
        const int seconds = 3600;
        for (int s = 0; s < seconds; ++s) {
            pulseCount[0] = c.pulsesPerSecond * 2; // two seconds an interval
            computeRateAndVolume(0, oldTime[0] + 2000);
            oldTime[0] += 2000;
        }
        const double expected = c.pulsesPerSecond * 2.0 * seconds / 270.0;
        EXPECT_NEAR(totalFlowS[0] - c.start, expected, expected * 1e-6) << c.start;
    }
}

TEST_F(Flow, UnitsAndViewsPublishTheChosenUnit)
{
    const struct {
        std::int16_t system, type, view;
        float rate;    // litres per minute in
        double total;  // litres in
        float publishedRate, publishedTotal;
    } cases[] = {
        {1, 4, 3, 10, 0, 158.52f, 0},           // US gallons per hour
        {2, 2, 2, 0, 100, 0, 87.9507f},         // imperial quarts
        {1, 3, 1, 6, 12.5, 0.1f, 12.5f},        // litres per second
        {2, 3, 4, 1, 7, 1440, 7},               // litres per day
        {1, 1, 2, 1, 1, 2.113f, 2.113f},        // US pints
        {1, 2, 2, 1, 1, 1.05669f, 1.05669f},    // US quarts
        {2, 1, 2, 1, 1, 1.76f, 1.76f},          // imperial pints
        {2, 4, 2, 4.546f, 4.546, 1, 1},         // imperial gallons
        {1, 3, 9, 5, 0, 5, 0},                  // unknown view keeps per minute
    };
    for (const auto& c : cases) {
        measSystem = c.system;
        measType = c.type;
        viewFormat = c.view;
        flowRate[0] = c.rate;
        totalFlowS[0] = c.total;
        convertUnits(0);
        applyRateView(0);
        EXPECT_NEAR(flowRate[0], c.publishedRate, 1e-4f * std::max(1.0f, c.publishedRate))
            << c.system << "/" << c.type << "/" << c.view;
        EXPECT_NEAR(totalFlow[0], c.publishedTotal, 1e-4f) << c.system << "/" << c.type;
        EXPECT_EQ(totalFlowS[0], c.total);
    }
}

TEST_F(Flow, NoUnitKeepsTheTotalAndLitresPerMinute)
{
    for (auto [system, type] : {std::pair{3, 3}, {1, 5}, {2, 0}, {0, 3}}) {
        measSystem = static_cast<std::int16_t>(system);
        measType = static_cast<std::int16_t>(type);
        viewFormat = 3;
        totalFlow[0] = 2.5f;
        flowRate[0] = 2;
        totalFlowS[0] = 100;
        convertUnits(0);
        applyRateView(0);
        EXPECT_EQ(totalFlow[0], 2.5f) << system << "/" << type;
        EXPECT_EQ(flowRate[0], 120.0f) << system << "/" << type;
    }
}

// A meter with a rate period gets the pulses of the last rateSeconds over that period;
// the volume stays each update's own. Updates 1001 ms apart, as the loop makes them, pulses before pass p
// when p % every == 0 and p < pulsed; the rate seen from pass `from` on, its least and
// greatest, in litres per minute.
TEST_F(Flow, RatePeriodAveragesSparsePulses)
{
    const double litrePulse = 1.0 / 60; // one pulse a litre
    const struct {
        const char* what;
        int rateSeconds;
        double factor;
        int pulses, every, pulsed, passes, from;
        double least, greatest;
    } cases[] = {
        // 6 L/min: a pulse every 10 s; 6 pulses in each 60.06 s window.
        {"sparse, 60 s", 60, litrePulse, 1, 10, 1000, 180, 60, 5.994, 5.994},
        {"sparse, per pass", 0, litrePulse, 1, 10, 1000, 180, 60, 0, 59.94},
        {"sparse, 10 s", 10, litrePulse, 1, 10, 1000, 60, 10, 5.994, 5.994},
        // A steady flow reads the same either way.
        {"steady, 60 s", 60, 4.5, 45, 1, 1000, 120, 60, 9.99, 9.99},
        {"steady, per pass", 0, 4.5, 45, 1, 1000, 120, 0, 9.99, 9.99},
        // Before a period has passed: the pulses so far over the whole period, so a
        // first pulse reads 1 L/min, not 60.
        {"first pass, 60 s", 60, litrePulse, 1, 10, 1000, 1, 0, 1, 1},
        // The flow stops: 0 once the period holds no pulse.
        {"stopped, 60 s", 60, 4.5, 45, 1, 100, 200, 161, 0, 0},
        {"stopped, 3600 s", 3600, 4.5, 45, 1, 100, 3720, 3700, 0, 0},
    };
    for (const auto& c : cases) {
        resetState();
        meterOptions[0].calibration = c.factor;
        meterOptions[0].rateSeconds = c.rateSeconds;
        double least = 1e9, greatest = -1;
        long long sent = 0;
        for (int pass = 0; pass < c.passes; ++pass) {
            if (pass % c.every == 0 && pass < c.pulsed) {
                pulseCount[0] += c.pulses;
                sent += c.pulses;
            }
            const std::uint32_t now = 1001u * static_cast<std::uint32_t>(pass + 1);
            computeRateAndVolume(0, now);
            oldTime[0] = now;
            if (pass >= c.from) {
                least = std::min(least, static_cast<double>(flowRate[0]));
                greatest = std::max(greatest, static_cast<double>(flowRate[0]));
            }
        }
        EXPECT_NEAR(least, c.least, 0.005) << c.what;
        EXPECT_NEAR(greatest, c.greatest, 0.005) << c.what;
        EXPECT_NEAR(totalFlowS[0], static_cast<double>(sent) / (60 * c.factor), 1e-6 * static_cast<double>(sent))
            << c.what;
    }
}
