#include "export/json.h"

#include "export/names.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

// A number, or null for NaN and infinities, which JSON cannot carry.
nlohmann::json number(double value)
{
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

} // namespace

std::string jsonText(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string metersJson(const PageFacts& facts, const std::vector<MeterReading>& readings,
                       const HistorySnapshot& history, double now)
{
    nlohmann::json meters = nlohmann::json::array();
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const MeterReading& r = readings[i];
        nlohmann::json m = {{"meter", i},
                            {"name", meterName(static_cast<int>(i))},
                            {"gpio", i < facts.gpio.size() ? facts.gpio[i] : 0},
                            {"present", r.present}};
        if (r.present) {
            const double today = i < history.todayLitres.size() ? history.todayLitres[i] : 0;
            const double minute = i < history.thisMinute.size() ? history.thisMinute[i] : NAN;
            const double since = i < history.flowingSince.size() ? history.flowingSince[i] : 0;
            m["rate"] = number(r.rate);
            m["total"] = number(r.litres / facts.litresPerVolume);
            m["litres"] = number(r.litres);
            m["updated"] = number(r.updated);
            m["today"] = number(today / facts.litresPerVolume);
            m["today_litres"] = number(today);
            m["this_minute"] = number(minute / facts.litresPerVolume);
            m["continuous_flow"] = r.continuousFlow;
            m["flowing_since"] = since > 0 ? nlohmann::json(since) : nlohmann::json(nullptr);
        }
        meters.push_back(std::move(m));
    }
    const nlohmann::json all = {
        {"device", facts.deviceName},
        {"rate_unit", facts.rateUnit},
        {"volume_unit", facts.volumeUnit},
        {"now", now},
        {"today_since", history.todaySince},
        {"today_from", history.sinceMidnight ? "midnight" : "start"},
        {"minute", history.minute * 60},
        {"continuous_flow_seconds", facts.continuousFlowSeconds},
        {"meters", std::move(meters)},
    };
    return jsonText(all);
}

std::string historyJson(const PageFacts& facts, const HistorySnapshot& history)
{
    nlohmann::json meters = nlohmann::json::array();
    for (const std::vector<float>& row : history.minutes) {
        nlohmann::json volumes = nlohmann::json::array();
        for (const float litres : row)
            volumes.push_back(number(litres / facts.litresPerVolume));
        meters.push_back(std::move(volumes));
    }
    return jsonText({{"volume_unit", facts.volumeUnit}, {"minute", history.minute * 60}, {"meters", std::move(meters)}});
}
