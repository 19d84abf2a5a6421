#include "export/json.h"

#include "export/exportconfig.h"
#include "export/freshness.h"
#include "export/leaks.h"
#include "export/names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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
            const auto at = [i](const std::vector<double>& v) { return i < v.size() ? v[i] : 0.0; };
            m["rate"] = number(r.rate);
            m["total"] = number(r.litres / facts.litresPerVolume);
            m["litres"] = number(r.litres);
            m["updated"] = number(r.updated);
            m["today"] = number(today / facts.litresPerVolume);
            m["today_litres"] = number(today);
            m["yesterday"] = number(at(history.yesterdayLitres) / facts.litresPerVolume);
            m["week"] = number(at(history.weekLitres) / facts.litresPerVolume);
            m["month"] = number(at(history.monthLitres) / facts.litresPerVolume);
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

namespace {

// Base64url digits: a minute's level of its meter's peak, 0 to 63.
constexpr char levelDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

} // namespace

std::string minuteLevels(const std::vector<float>& row, double& peak)
{
    peak = 0;
    for (const float litres : row)
        if (!std::isnan(litres))
            peak = std::max(peak, static_cast<double>(litres));
    std::string text;
    const auto put = [&text](char c, std::size_t count) {
        if (count > 3)
            text += std::string(1, c) + "(" + std::to_string(count - 1) + ")";
        else
            text.append(count, c);
    };
    char last = 0;
    std::size_t run = 0;
    for (const float litres : row) {
        char c = '.';
        if (!std::isnan(litres)) {
            int level = peak > 0 ? static_cast<int>(std::lround(litres / peak * 63)) : 0;
            if (litres > 0 && level == 0)
                level = 1; // a trickle shows
            c = levelDigits[std::clamp(level, 0, 63)];
        }
        if (c != last && run > 0) {
            put(last, run);
            run = 0;
        }
        last = c;
        ++run;
    }
    if (run > 0)
        put(last, run);
    return text;
}

std::string historyJson(const PageFacts& facts, const HistorySnapshot& history)
{
    const double unit = facts.litresPerVolume;
    nlohmann::json meters = nlohmann::json::array();
    for (std::size_t i = 0; i < history.minutes.size(); ++i) {
        double peak = 0;
        const std::string levels = minuteLevels(history.minutes[i], peak);
        nlohmann::json days = nlohmann::json::array(), months = nlohmann::json::array();
        if (i < history.days.size())
            for (const double litres : history.days[i])
                days.push_back(number(litres / unit));
        if (i < history.months.size())
            for (const double litres : history.months[i])
                months.push_back(number(litres / unit));
        meters.push_back({{"peak", number(peak / unit)}, {"levels", levels}, {"days", std::move(days)},
                          {"months", std::move(months)}});
    }
    return jsonText({{"volume_unit", facts.volumeUnit},
                     {"minute", history.minute * 60},
                     {"day_starts", history.dayStarts},
                     {"month_starts", history.monthStarts},
                     {"meters", std::move(meters)}});
}
