#include "export/historycsv.h"

#include "export/history.h"
#include "export/store.h"
#include "state/state.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <vector>

namespace {

std::tm localTime(std::int64_t t)
{
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm local;
    ::localtime_r(&time, &local);
    return local;
}

// The local midnight days after t's day.
std::int64_t midnight(std::int64_t t, int days)
{
    std::tm local = localTime(t);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

// The 1st of the month, months after t's, at local midnight.
std::int64_t monthStart(std::int64_t t, int months)
{
    std::tm local = localTime(t);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday = 1;
    local.tm_mon += months;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

} // namespace

std::string localIso(std::int64_t t)
{
    const std::tm l = localTime(t);
    const long offset = l.tm_gmtoff / 60;
    const long size = std::labs(offset);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", l.tm_year + 1900, l.tm_mon + 1,
                  l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, offset < 0 ? '-' : '+', static_cast<int>(size / 60 % 100),
                  static_cast<int>(size % 60));
    return text;
}

namespace {

// A local date YYYY-MM-DD as the local midnight that starts it; false for anything else.
bool localDate(const std::string& text, std::int64_t& start)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    std::tm t{};
    t.tm_year = std::atoi(text.substr(0, 4).c_str()) - 1900;
    t.tm_mon = std::atoi(text.substr(5, 2).c_str()) - 1;
    t.tm_mday = std::atoi(text.substr(8, 2).c_str());
    t.tm_isdst = -1;
    std::tm check = t;
    const std::time_t when = std::mktime(&check);
    if (when == -1 || check.tm_year != t.tm_year || check.tm_mon != t.tm_mon || check.tm_mday != t.tm_mday)
        return false;
    start = midnight(static_cast<std::int64_t>(when), 0);
    return true;
}

// A CSV field: quoted when it holds a comma, a quote or a line break.
void csvField(std::string& out, const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void csvLine(std::string& out, std::int64_t start, int m, const std::vector<std::string>& names, double litres)
{
    out += localIso(start);
    out += ',';
    out += std::to_string(m);
    out += ',';
    csvField(out, m < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(m)] : "Meter " + std::to_string(m));
    out += ',';
    char number[32];
    const auto end = std::to_chars(number, number + sizeof number, litres).ptr;
    out.append(number, end);
    out += '\n';
}

} // namespace

std::string historyCsv(int meters, const std::string& step, const std::string& from, const std::string& to,
                       std::string& error)
{
    if (step != "hour" && step != "day" && step != "month") {
        error = "step: allowed hour, day or month";
        return "";
    }
    std::int64_t low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
    if (!from.empty() && !localDate(from, low)) {
        error = "from: allowed a date YYYY-MM-DD";
        return "";
    }
    if (!to.empty()) {
        if (!localDate(to, high)) {
            error = "to: allowed a date YYYY-MM-DD";
            return "";
        }
        high = midnight(high, 1);
    }
    if (low >= high) {
        error = "from: after to";
        return "";
    }
    std::vector<HourRecord> records;
    {
        readHistory([&](const std::vector<HourRecord>& unwritten) {
            eachHourRecord(low, high, [&](const HourRecord& r) { records.push_back(r); });
            const auto before = [](const HourRecord& a, const HourRecord& b) {
                return a.start != b.start ? a.start < b.start : a.meter < b.meter;
            };
            for (const HourRecord& r : unwritten) {
                if (r.start < low || r.start >= high)
                    continue;
                const auto at = std::lower_bound(records.begin(), records.end(), r, before);
                if (at != records.end() && at->start == r.start && at->meter == r.meter)
                    *at = r;
                else
                    records.insert(at, r);
            }
        });
    }
    std::vector<std::string> names;
    for (int m = 0; m < meterCapacity; ++m)
        names.push_back(meterOptions[m].name.empty() || m >= meters ? "Meter " + std::to_string(m)
                                                                    : meterOptions[m].name);
    std::string out = "start,meter,name,litres\n";
    out.reserve(records.size() * 48 + 32);
    if (step == "hour") {
        for (const HourRecord& r : records)
            csvLine(out, r.start, r.meter, names, r.litres);
        return out;
    }
    const bool byMonth = step == "month";
    double sums[meterCapacity] = {};
    bool seen[meterCapacity] = {};
    std::int64_t spanStart = 0, spanEnd = std::numeric_limits<std::int64_t>::min();
    const auto emit = [&] {
        for (int m = 0; m < meterCapacity; ++m)
            if (seen[m])
                csvLine(out, spanStart, m, names, sums[m]);
        std::fill(std::begin(sums), std::end(sums), 0.0);
        std::fill(std::begin(seen), std::end(seen), false);
    };
    for (const HourRecord& r : records) {
        if (r.meter < 0 || r.meter >= meterCapacity)
            continue;
        if (r.start >= spanEnd || r.start < spanStart) {
            emit();
            spanStart = byMonth ? monthStart(r.start, 0) : midnight(r.start, 0);
            spanEnd = byMonth ? monthStart(r.start, 1) : midnight(r.start, 1);
        }
        sums[r.meter] += r.litres;
        seen[r.meter] = true;
    }
    emit();
    return out;
}

