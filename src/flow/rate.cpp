#include "flow/rate.h"

#include "state/state.h"
#include "wiring/wiring.h"

#include <cmath>

std::int32_t computeRateAndVolume(std::int16_t i)
{
    const std::uint32_t elapsed = millis() - oldTime[i]; // ms, modulo 2^32
    const std::int32_t pulses = pulseCount[i].exchange(0);
    // Pulses per second over the factor: litres per minute.
    flowRate[i] = static_cast<float>((1000.0 / elapsed) * pulses / static_cast<double>(calibrationFactor));

    const std::uint32_t elapsedNow = millis() - oldTime[i];
    const double litres = (static_cast<double>(flowRate[i]) / 60.0) * (elapsedNow / 1000.0);
    if (std::isnan(totalFlowS[i]))
        totalFlowS[i] = 0.0;
    totalFlowS[i] += litres;
    return pulses;
}
