// Any settings file: the reader converts it or refuses it with a StartupError, and what
// it accepts is a configuration the daemon can run with.
#include "config/settings.h"
#include "state/state.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    resetState();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        applySlots(readSlots(in));
    } catch (const StartupError&) {
        return 0;
    }
    if (totalFlowMeters > meterCapacity || !std::isfinite(calibrationFactor) || !(calibrationFactor > 0))
        std::abort();
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        if (flow_GPIO[i] < 5 || flow_GPIO[i] > 27)
            std::abort();
        for (std::int16_t j = 0; j < i; ++j)
            if (flow_GPIO[j] == flow_GPIO[i])
                std::abort();
    }
    std::ostringstream echo;
    printSettings(echo);
    return 0;
}
