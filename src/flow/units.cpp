#include "flow/units.h"

#include "state/state.h"

namespace {

// Rows measSystem 1 (US) and 2 (imperial), columns measType 1 to 4 (pints, quarts,
// litres, gallons); some factors are published as divisors and are applied as such.
struct Conversion {
    double factor;
    bool divide;
};
constexpr Conversion conversions[2][4] = {
    {{2.113, false}, {1.05669, false}, {1.0, false}, {3.785, true}},
    {{1.76, false}, {1.137, true}, {1.0, false}, {4.546, true}},
};

double convert(double value, const Conversion& c)
{
    return c.divide ? value / c.factor : value * c.factor;
}

} // namespace

void convertUnits(std::int16_t i)
{
    if (measSystem < 1 || measSystem > 2 || measType < 1 || measType > 4)
        return;
    const Conversion& c = conversions[measSystem - 1][measType - 1];
    flowRate[i] = static_cast<float>(convert(flowRate[i], c));
    totalFlow[i] = static_cast<float>(convert(totalFlowS[i], c));
}

void applyRateView(std::int16_t i)
{
    switch (viewFormat) {
    case 1: flowRate[i] = flowRate[i] / 60.0f; break;
    case 3: flowRate[i] = flowRate[i] * 60.0f; break;
    case 4: flowRate[i] = flowRate[i] * 1440.0f; break;
    default: break;
    }
}
