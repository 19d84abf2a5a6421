#include "flow/rate.h"

#include "state/state.h"

#include <algorithm>
#include <cmath>

std::int32_t computeRateAndVolume(std::int16_t i, std::uint32_t now)
{
    // ms, modulo 2^32. Only a stop updates a meter within the millisecond of its last
    // update; a millisecond then keeps the rate finite and the volume exact.
    const std::uint32_t elapsed = std::max<std::uint32_t>(now - oldTime[i], 1);
    const std::int32_t pulses = pulseCount[i].exchange(0);
    // Pulses per second over the factor: litres per minute.
    flowRate[i] = static_cast<float>((1000.0 / elapsed) * pulses / static_cast<double>(calibrationFactor));

    const double litres = (static_cast<double>(flowRate[i]) / 60.0) * (elapsed / 1000.0);
    if (std::isnan(totalFlowS[i]))
        totalFlowS[i] = 0.0;
    totalFlowS[i] += litres;
    return pulses;
}
