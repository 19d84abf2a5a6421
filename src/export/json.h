// The companion's JSON texts, all written with nlohmann-json: the page's API, its
// events and (through jsonText) Home Assistant's discovery configs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "export/history.h"
#include "export/meters.h"

// What the page's texts say besides the readings; fixed from the start.
struct PageFacts {
    std::string deviceName;
    std::string rateUnit, volumeUnit;
    double litresPerVolume = 1; // litres in one published volume unit
    std::vector<int> gpio;      // per meter, Broadcom numbering
    int continuousFlowSeconds = 0;
    bool operator==(const PageFacts&) const = default;
};

// The text of value; bytes that are not UTF-8 become U+FFFD, so that it never throws
// and the text is always valid JSON.
std::string jsonText(const nlohmann::json& value);

// /api/meters and each event's data: the units, the day's start, and per meter its
// number, name ("Meter N" when meters.conf gives none), GPIO, whether it has readings,
// rate, total in the published unit and in litres, the time of its last update, today's
// and this minute's volume, the continuous-flow flag with the start of the flow under
// way, and the flags of the leak rules that are on (rule, on, since, from, litres and
// volume), with the rules' settings, and stale_after (staleAfterSeconds): the page
// counts the readings' age from their own time and the companion's now.
std::string metersJson(const PageFacts& facts, const std::vector<MeterReading>& readings,
                       const HistorySnapshot& history, double now);

// /api/history: the last 1440 minutes' volumes per meter, in the published unit, oldest
// first (null for a minute without readings), and the current minute's start.
std::string historyJson(const PageFacts& facts, const HistorySnapshot& history);
