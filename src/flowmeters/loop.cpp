#include "flowmeters/loop.h"

#include "config/numbers.h"
#include "config/settings.h"
#include "files/readings.h"
#include "files/saver.h"
#include "flow/rate.h"
#include "flow/units.h"
#include "gpio/pins.h"
#include "state/state.h"
#include "wiring/wiring.h"

#include <ostream>

void startUp()
{
    readSettingsFromFile();
    setupFlowPins();
    publishRestoredTotals();
    startSaving();
}

void publishRestoredTotals()
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        flowRate[i] = 0;
        convertUnits(i);
        applyRateView(i);
        writeReadingFiles(i);
    }
}

void meterUpdate(std::int16_t i, std::ostream& trace)
{
    const std::uint32_t now = millis();
    const std::int32_t pulses = computeRateAndVolume(i, now);
    convertUnits(i);
    applyRateView(i);
    writeReadingFiles(i);
    if (debug == 1)
        trace << pulses << std::endl
              << numberText(flowRate[i]) << std::endl
              << numberText(totalFlow[i]) << std::endl
              << "----------------------------------" << std::endl;
    // The counter was already taken by exchange; pulses since then belong to the next
    // interval, which starts at the reading this one ended on.
    oldTime[i] = now;
}

void pollPass(std::ostream& trace)
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i)
        if (static_cast<std::uint32_t>(millis() - oldTime[i]) > 1000)
            meterUpdate(i, trace);
}

void stopCleanly(std::ostream& trace)
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i)
        meterUpdate(i, trace);
    finishSaving();
}
