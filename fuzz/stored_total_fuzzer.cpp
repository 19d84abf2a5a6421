// Any stored-total file: the loader reads a number or refuses the file, and a number it
// reads survives being written and read again.
#include "config/numbers.h"
#include "config/startuperror.h"
#include "files/readings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    double total;
    try {
        total = readStoredTotal(in, "totalFlowS_0.txt");
    } catch (const StartupError&) {
        return 0;
    }
    std::istringstream again(numberText(total, storedTotalDigits));
    const double back = readStoredTotal(again, "totalFlowS_0.txt");
    if (std::isnan(total) ? !std::isnan(back) : std::abs(back - total) > std::abs(total) * 1e-14)
        std::abort();
    return 0;
}
