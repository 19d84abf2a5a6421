#include "flowmeters/loop.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/startuperror.h"
#include "config/settings.h"
#include "files/readings.h"
#include "files/saver.h"
#include "files/settotal.h"
#include "files/totalsfile.h"
#include "flow/rate.h"
#include "flow/units.h"
#include "gpio/pins.h"
#include "state/state.h"
#include "wiring/wiring.h"

#include <cerrno>
#include <optional>
#include <ostream>

void startUp()
{
    // Before anything is read: a second daemon on the same state directory would
    // publish and save over the first one's totals.
    if (lockTotalsFile() == EWOULDBLOCK)
        throw StartupError(message("lock saved totals", totalsPath(),
                                   "held by another flowmeters; one daemon per state directory"));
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
    // A set total replaces the total; the pulses of this interval come on top of it, and
    // the mark is on disk before any reading shows it.
    if (const std::optional<double> set = takeSetTotal(i)) {
        writeSetMark(i, *set);
        totalFlowS[i] = *set;
        saveTotalsSoon();
    }
    // A set still being written stays where readers see it until it is taken: the old
    // total over it would read as a jump back and forth.
    const bool hold = setBeingWritten(i);
    const std::uint32_t now = millis();
    const std::int32_t pulses = computeRateAndVolume(i, now);
    convertUnits(i);
    applyRateView(i);
    if (!hold)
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
