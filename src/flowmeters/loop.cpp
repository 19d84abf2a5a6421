#include "flowmeters/loop.h"

#include "config/message.h"
#include "config/metersconf.h"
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

namespace {

// In the working directory, as the original program reads it; meters.conf beside it.
constexpr const char* settingsFile = "settings.txt";

} // namespace

void startUp()
{
    // Before anything is read: a second daemon on the same state directory would
    // publish and save over the first one's totals.
    if (lockTotalsFile() == EWOULDBLOCK)
        throw StartupError(message("lock saved totals", totalsPath(),
                                   "held by another flowmeters; one daemon per state directory"));
    readSettingsFromFile(settingsFile);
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

void reloadMeterOptions(std::ostream& out, std::ostream& err)
{
    const std::string path = metersConfBeside(settingsFile);
    MeterTable table;
    try {
        table = loadMetersConf(path, dataDirectory);
    } catch (const StartupError& e) {
        err << e.what() << "; the running settings stay" << std::endl;
        return;
    }
    for (std::int16_t i = 0; i < meterCapacity; ++i) {
        const MeterOptions& now = meterOptions[i];
        const MeterOptions& next = table[static_cast<std::size_t>(i)];
        const bool active = i < totalFlowMeters;
        if (active && (next.calibration != now.calibration || next.rateSeconds != now.rateSeconds))
            meterUpdate(i, out);
        if (next.rateSeconds != now.rateSeconds)
            rateWindows[i] = RateWindow{};
        const int debounce = now.debounceMs;
        meterOptions[i] = next;
        if (active && next.debounceMs != debounce)
            pinDebounce(flowWiringPiPin[i], next.debounceMs);
    }
    out << "per-meter settings read again from " << path << '\n';
    printMeterOptions(out);
    warnInactiveMeters(path, err);
}

void stopCleanly(std::ostream& trace)
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i)
        meterUpdate(i, trace);
    finishSaving();
}
