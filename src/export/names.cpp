/*
 * Copies the loaded meter table into the shared meterOptions, which the name lookup then reads; an
 * index outside the table or an empty name gives the numbered fallback.
 */
#include "export/names.h"

#include "config/metersconf.h"
#include "state/state.h"

void loadMeterNames(const std::string& settingsFile, const std::string& dataDirectory)
{
    const MeterTable table = loadMetersConf(metersConfBeside(settingsFile), dataDirectory);
    for (int i = 0; i < meterCapacity; ++i)
        meterOptions[i] = table[static_cast<std::size_t>(i)];
}

std::string meterName(int i)
{
    if (i >= 0 && i < meterCapacity && !meterOptions[i].name.empty())
        return meterOptions[i].name;
    return "Meter " + std::to_string(i);
}
