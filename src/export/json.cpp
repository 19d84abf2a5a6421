#include "export/json.h"

#include "export/exportconfig.h"
#include "export/freshness.h"
#include "export/leaks.h"
#include "export/names.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

// A number, or null for NaN and infinities, which JSON cannot carry.
nlohmann::json number(double value)
{
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// The leak rules' settings, for the page's words; the volumes in the published unit.
nlohmann::json rulesJson(const PageFacts& facts)
{
    const ExportConfig& c = leakSettings();
    nlohmann::json rules = nlohmann::json::object();
    if (leakRuleOn(continuousFlowRule))
        rules["continuous_flow"] = {{"seconds", c.continuousFlowSeconds}, {"pause_seconds", c.continuousFlowPauseSeconds}};
    if (leakRuleOn(largeDrawRule))
        rules["large_draw"] = {{"volume", number(c.largeDrawLitres / facts.litresPerVolume)},
                               {"litres", c.largeDrawLitres},
                               {"pause_seconds", c.largeDrawPauseSeconds}};
    if (leakRuleOn(nightUseRule))
        rules["night_use"] = {{"volume", number(c.nightLitres / facts.litresPerVolume)},
                              {"litres", c.nightLitres},
                              {"from_hour", c.nightStartHour},
                              {"to_hour", c.nightEndHour}};
    return rules;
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
            m["rate"] = number(r.rate);
            m["total"] = number(r.litres / facts.litresPerVolume);
            m["litres"] = number(r.litres);
            m["updated"] = number(r.updated);
            m["today"] = number(today / facts.litresPerVolume);
            m["today_litres"] = number(today);
            m["this_minute"] = number(minute / facts.litresPerVolume);
            const LeakFlag& flow = r.leaks[continuousFlowRule];
            m["continuous_flow"] = flow.on;
            m["flowing_since"] = flow.from > 0 ? nlohmann::json(flow.from) : nlohmann::json(nullptr);
            nlohmann::json flags = nlohmann::json::array();
            for (int rule = 0; rule < leakRuleCount; ++rule) {
                if (!leakRuleOn(rule))
                    continue;
                const LeakFlag& f = r.leaks[static_cast<std::size_t>(rule)];
                flags.push_back({{"rule", leakRuleId(rule)},
                                 {"on", f.on},
                                 {"since", f.on ? nlohmann::json(f.since) : nlohmann::json(nullptr)},
                                 {"from", f.from > 0 ? nlohmann::json(f.from) : nlohmann::json(nullptr)},
                                 {"litres", number(f.litres)},
                                 {"volume", number(f.litres / facts.litresPerVolume)}});
            }
            m["flags"] = std::move(flags);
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
        {"rules", rulesJson(facts)},
        {"stale_after", staleAfterSeconds},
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
