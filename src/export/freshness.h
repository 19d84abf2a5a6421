// Whether the daemon's readings are fresh: it renews them every second, so readings
// older than staleAfterSeconds mean it has stopped or stalled, or the data directory
// has gone. Home Assistant then shows the meters unavailable, and the page says how old
// they are; /metrics keeps serving them with their time.
#pragma once

#include <algorithm>
#include <vector>

#include "export/meters.h"

inline constexpr double staleAfterSeconds = 10;

// The newest update of the present meters, s since the epoch; 0 when none is present.
inline double newestUpdate(const std::vector<MeterReading>& readings)
{
    double newest = 0;
    for (const MeterReading& r : readings)
        if (r.present)
            newest = std::max(newest, r.updated);
    return newest;
}

// Fresh at now (s since the epoch): some meter present, updated within staleAfterSeconds.
inline bool readingsFresh(const std::vector<MeterReading>& readings, double now)
{
    const double newest = newestUpdate(readings);
    return newest > 0 && now - newest <= staleAfterSeconds;
}
