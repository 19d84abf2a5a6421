#include "flowmeters/loop.h"

#include "config/numbers.h"
#include "config/settings.h"
#include "files/readings.h"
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
}

void meterUpdate(std::int16_t i, std::ostream& trace)
{
    const std::int32_t pulses = computeRateAndVolume(i);
    convertUnits(i);
    applyRateView(i);
    writeReadingFiles(i);
    if (debug == 1)
        trace << pulses << std::endl
              << numberText(flowRate[i]) << std::endl
              << numberText(totalFlow[i]) << std::endl
              << "----------------------------------" << std::endl;
    // The counter was already taken by exchange; pulses since then belong to the next
    // interval.
    oldTime[i] = millis();
}

void pollPass(std::ostream& trace)
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i)
        if (static_cast<std::uint32_t>(millis() - oldTime[i]) > 1000)
            meterUpdate(i, trace);
}
