#include "flow/rate.h"

#include "state/state.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int windowSlots = static_cast<int>(sizeof RateWindow::passes / sizeof(RatePass));

void dropOldest(RateWindow& window)
{
    const RatePass& oldest = window.passes[window.first];
    window.pulses -= oldest.pulses;
    window.ms -= oldest.ms;
    window.first = (window.first + 1) % windowSlots;
    --window.count;
}

// Adds the update to the window and keeps the fewest of the newest updates that still
// span the period; pulses per millisecond over them, or over the whole period while they
// span less (since start-up), so that a first sparse pulse does not read as a burst.
double windowPulsesPerMs(RateWindow& window, std::int32_t pulses, std::uint32_t ms, int seconds)
{
    if (window.count == windowSlots)
        dropOldest(window);
    window.passes[(window.first + window.count) % windowSlots] = {pulses, ms};
    ++window.count;
    window.pulses += pulses;
    window.ms += ms;
    const std::uint64_t period = static_cast<std::uint64_t>(seconds) * 1000;
    while (window.count > 1 && window.ms - window.passes[window.first].ms >= period)
        dropOldest(window);
    return static_cast<double>(window.pulses) / static_cast<double>(std::max(window.ms, period));
}

} // namespace

double meterFactor(std::int16_t i)
{
    return meterOptions[i].calibration > 0 ? meterOptions[i].calibration : static_cast<double>(calibrationFactor);
}

std::int32_t computeRateAndVolume(std::int16_t i, std::uint32_t now)
{
    // ms, modulo 2^32. Only a stop updates a meter within the millisecond of its last
    // update; a millisecond then keeps the rate finite and the volume exact.
    const std::uint32_t elapsed = std::max<std::uint32_t>(now - oldTime[i], 1);
    const std::int32_t pulses = pulseCount[i].exchange(0);
    const double factor = meterFactor(i);
    // Pulses per second over the factor: litres per minute.
    flowRate[i] = static_cast<float>((1000.0 / elapsed) * pulses / factor);

    const double litres = (static_cast<double>(flowRate[i]) / 60.0) * (elapsed / 1000.0);
    if (std::isnan(totalFlowS[i]))
        totalFlowS[i] = 0.0;
    totalFlowS[i] += litres;
    if (const int seconds = meterOptions[i].rateSeconds; seconds > 0)
        flowRate[i] = static_cast<float>(1000.0 * windowPulsesPerMs(rateWindows[i], pulses, elapsed, seconds) / factor);
    return pulses;
}
