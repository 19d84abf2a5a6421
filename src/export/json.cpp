/*
 * Builds the page's JSON by two routes. metersJson streams its text through Writer, which puts out
 * keys in the order it is called, so the calls themselves must keep them sorted and close what
 * they open. historyJson builds a tree of nlohmann values instead, packs each meter's minutes with
 * minuteLevels, and has jsonText print it. Both take volumes in litres and divide by
 * litresPerVolume for the published unit. Non-finite numbers become null on either route.
 */
#include "export/json.h"

#include "export/exportconfig.h"
#include "export/freshness.h"
#include "export/leaks.h"
#include "export/names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

// A number, or null for NaN and infinities, which JSON cannot carry.
nlohmann::json number(double value)
{
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

} // namespace

std::string jsonText(const nlohmann::json& value)
{
    // The -1 keeps the text on one line. With the library's default handler, dump would throw on
    // the first invalid byte.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The hot path's JSON, written straight into one string: /api/meters and every event
// carry it, once a second. Keys in nlohmann-json's order (sorted), numbers as it writes
// them (the shortest text that reads back the same, ".0" on a whole double), strings
// escaped as it does with invalid UTF-8 replaced.
struct Writer {
    // The text so far, and the only state: its last character tells key and item whether a comma
    // is due.
    std::string out;

    // A comma unless the container just opened.
    void key(std::string_view name)
    {
        // A string value ends in its closing quote, so a name ending in '{' is not mistaken for a
        // container just opened. The key itself goes out unescaped and must be plain text.
        if (!out.empty() && out.back() != '{' && out.back() != '[')
            out += ',';
        out += '"';
        out += name;
        out += "\":";
    }
    void item()
    {
        if (!out.empty() && out.back() != '[')
            out += ',';
    }
    void number(double value)
    {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        // The shortest text of a double takes at most 24 characters, so to_chars cannot run out of
        // room here.
        char text[32];
        char* const end = std::to_chars(text, text + sizeof text, value).ptr;
        out.append(text, end);
        // 5 gives "5" and becomes "5.0"; 0.5 has its point already, and after an exponent, as in
        // 1e+22, a ".0" would not be valid JSON.
        if (std::all_of(text, end, [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
            out += ".0";
    }
    void integer(long long value)
    {
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }
    void boolean(bool value) { out += value ? "true" : "false"; }
    void text(std::string_view value);
};

// The length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of s counts as invalid and
    // nothing past it is read.
    const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // Reads the first byte unasked: s must not be empty.
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // UTF-16 surrogate.
        if (!tail(1) || !tail(2) || (c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would lie
        // beyond U+10FFFF.
        if (!tail(1) || !tail(2) || !tail(3) || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

void Writer::text(std::string_view value)
{
    out += '"';
    while (!value.empty()) {
        const unsigned char c = static_cast<unsigned char>(value[0]);
        const std::size_t n = utf8Length(value);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // Only one byte is dropped, so reading resumes at the next one: a stray lead byte does
            // not swallow the valid character after it.
            value.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        } else
            out.append(value.data(), n);
        value.remove_prefix(n);
    }
    out += '"';
}

// The leak rules' settings, for the page's words; the volumes in the published unit.
void writeRules(Writer& w, const PageFacts& facts)
{
    // The rules in force now, which a reload can change. A rule that is off leaves out its whole
    // object, so a reader must test for the key.
    const ExportConfig& c = leakSettings();
    w.out += '{';
    if (leakRuleOn(continuousFlowRule)) {
        w.key("continuous_flow");
        w.out += '{';
        w.key("pause_seconds");
        w.integer(c.continuousFlowPauseSeconds);
        w.key("seconds");
        w.integer(c.continuousFlowSeconds);
        w.out += '}';
    }
    if (leakRuleOn(largeDrawRule)) {
        w.key("large_draw");
        w.out += '{';
        w.key("litres");
        w.number(c.largeDrawLitres);
        w.key("pause_seconds");
        w.integer(c.largeDrawPauseSeconds);
        w.key("volume");
        w.number(c.largeDrawLitres / facts.litresPerVolume);
        w.out += '}';
    }
    if (leakRuleOn(nightUseRule)) {
        w.key("night_use");
        w.out += '{';
        w.key("from_hour");
        w.integer(c.nightStartHour);
        w.key("litres");
        w.number(c.nightLitres);
        w.key("to_hour");
        w.integer(c.nightEndHour);
        w.key("volume");
        w.number(c.nightLitres / facts.litresPerVolume);
        w.out += '}';
    }
    w.out += '}';
}

// An absent meter still gets its gpio, meter, name and present keys. Sorted keys put these between
// the ones that need a reading, hence the repeated tests of r.present.
void writeMeter(Writer& w, const PageFacts& facts, const MeterReading& r, std::size_t i, const HistorySnapshot& history)
{
    // The history may hold fewer meters than the readings; one it lacks counts as 0 litres.
    const auto at = [i](const std::vector<double>& v) { return i < v.size() ? v[i] : 0.0; };
    const double unit = facts.litresPerVolume;
    const double today = at(history.todayLitres);
    // Unlike the sums above, an unknown minute is NaN, which stays NaN when divided and is written
    // as null.
    const double minute = i < history.thisMinute.size() ? history.thisMinute[i] : NAN;
    const LeakFlag& flow = r.leaks[continuousFlowRule];
    w.item();
    w.out += '{';
    if (r.present) {
        w.key("continuous_flow");
        w.boolean(flow.on);
        w.key("flags");
        w.out += '[';
        for (int rule = 0; rule < leakRuleCount; ++rule) {
            if (!leakRuleOn(rule))
                continue;
            const LeakFlag& f = r.leaks[static_cast<std::size_t>(rule)];
            w.item();
            w.out += '{';
            w.key("from");
            if (f.from > 0)
                w.number(f.from);
            else
                w.out += "null";
            w.key("litres");
            w.number(f.litres);
            w.key("on");
            w.boolean(f.on);
            w.key("rule");
            w.text(leakRuleId(rule));
            w.key("since");
            if (f.on)
                w.number(f.since);
            else
                w.out += "null";
            w.key("volume");
            w.number(f.litres / unit);
            w.out += '}';
        }
        w.out += ']';
        w.key("flowing_since");
        // The flow's start is known before it has lasted long enough to raise the flag, so this
        // can hold a time while continuous_flow is false.
        if (flow.from > 0)
            w.number(flow.from);
        else
            w.out += "null";
    }
    w.key("gpio");
    w.integer(i < facts.gpio.size() ? facts.gpio[i] : 0);
    if (r.present) {
        w.key("litres");
        w.number(r.litres);
    }
    w.key("meter");
    w.integer(static_cast<long long>(i));
    if (r.present) {
        w.key("month");
        w.number(at(history.monthLitres) / unit);
    }
    w.key("name");
    w.text(meterName(static_cast<int>(i)));
    w.key("present");
    w.boolean(r.present);
    if (r.present) {
        w.key("rate");
        w.number(r.rate);
        w.key("this_minute");
        w.number(minute / unit);
        w.key("today");
        w.number(today / unit);
        w.key("today_litres");
        w.number(today);
        w.key("total");
        w.number(r.litres / unit);
        w.key("updated");
        w.number(r.updated);
        w.key("week");
        w.number(at(history.weekLitres) / unit);
        w.key("yesterday");
        w.number(at(history.yesterdayLitres) / unit);
    }
    w.out += '}';
}

} // namespace

std::string metersJson(const PageFacts& facts, const std::vector<MeterReading>& readings,
                       const HistorySnapshot& history, double now)
{
    Writer w;
    w.out.reserve(512 + readings.size() * 512);
    w.out += '{';
    w.key("continuous_flow_seconds");
    w.integer(facts.continuousFlowSeconds);
    w.key("device");
    w.text(facts.deviceName);
    w.key("history_in_memory");
    w.boolean(historyInMemory());
    w.key("meters");
    w.out += '[';
    // The index is the meter's number and also picks its GPIO, name and history, so the readings
    // must be in meter order.
    for (std::size_t i = 0; i < readings.size(); ++i)
        writeMeter(w, facts, readings[i], i, history);
    w.out += ']';
    w.key("minute");
    w.integer(history.minute * 60);
    w.key("now");
    w.number(now);
    w.key("rate_unit");
    w.text(facts.rateUnit);
    w.key("rules");
    writeRules(w, facts);
    w.key("stale_after");
    w.number(staleAfterSeconds);
    w.key("today_from");
    w.text(history.sinceMidnight ? "midnight" : "start");
    w.key("today_since");
    w.number(history.todaySince);
    w.key("volume_unit");
    w.text(facts.volumeUnit);
    w.out += '}';
    // out is a member, so a plain return would copy the text; w is not used again.
    return std::move(w.out);
}

namespace {

// Base64url digits: a minute's level of its meter's peak, 0 to levelTop. 32 levels, 2.7
// px apart on the page's chart 88 px high: a day of minutes that all differ is 1.5 KB
// less than with 64 once gzipped (5 bits of a character where gzip finds no more).
constexpr char levelDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
// The index of the last of the 32 digits; the two must change together, or the lookup in
// minuteLevels would leave the table.
constexpr int levelTop = 31;

} // namespace

// Goes through row twice, since no level can be computed before the peak is known. A row without
// readings leaves peak at 0.
std::string minuteLevels(const std::vector<float>& row, double& peak)
{
    peak = 0;
    for (const float litres : row)
        if (!std::isnan(litres))
            peak = std::max(peak, static_cast<double>(litres));
    std::string text;
    const auto put = [&text](char c, std::size_t count) {
        // "A(2)" would be longer than "AAA", so runs of up to three are written out; five become
        // "A(4)".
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
            // With a peak of 8 litres, 2 litres give 7.75, rounded to level 8, the digit I. A peak
            // of 0 would divide by zero, so such a row stays at level 0.
            int level = peak > 0 ? static_cast<int>(std::lround(litres / peak * levelTop)) : 0;
            if (litres > 0 && level == 0)
                level = 1; // a trickle shows
            c = levelDigits[std::clamp(level, 0, levelTop)];
        }
        if (c != last && run > 0) {
            put(last, run);
            run = 0;
        }
        last = c;
        ++run;
    }
    // The loop writes a run only when the character changes, so the last one is still pending. An
    // empty row has none and gives an empty text.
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
        // A meter without days or months in the history keeps empty arrays instead of losing the
        // keys.
        if (i < history.days.size())
            for (const double litres : history.days[i])
                days.push_back(number(litres / unit));
        if (i < history.months.size())
            for (const double litres : history.months[i])
                months.push_back(number(litres / unit));
        // Levels are relative to their own meter's peak, so the peak goes along in the published
        // unit: level 31 stands for that volume.
        meters.push_back({{"peak", number(peak / unit)}, {"levels", levels}, {"days", std::move(days)},
                          {"months", std::move(months)}});
    }
    return jsonText({{"volume_unit", facts.volumeUnit},
                     {"minute", history.minute * 60},
                     {"day_starts", history.dayStarts},
                     {"month_starts", history.monthStarts},
                     {"meters", std::move(meters)}});
}
