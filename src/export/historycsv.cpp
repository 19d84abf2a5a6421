#include "export/historycsv.h"

#include "export/history.h"
#include "export/localdays.h"
#include "export/names.h"
#include "export/store.h"
#include "state/state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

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

// A CSV field: quoted when it holds a comma, a quote or a line break. One that a
// spreadsheet would run as a formula gets a ' before it, inside the quotes (OWASP's
// advice for CSV injection).
void csvField(std::string& out, const std::string& text)
{
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    if (!formula && text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    if (formula)
        out += '\'';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Litres to the millilitre, without trailing zeros: 118.00000002 as 118, 0.5 as 0.5.
void litresField(std::string& out, double litres)
{
    char number[64];
    std::to_chars_result done;
    if (std::abs(litres) < 1e15) {
        done = std::to_chars(number, number + sizeof number, litres, std::chars_format::fixed, 3);
        while (done.ptr[-1] == '0')
            --done.ptr;
        if (done.ptr[-1] == '.')
            --done.ptr;
    } else // beyond what a double holds to the millilitre
        done = std::to_chars(number, number + sizeof number, litres);
    const std::string_view text(number, static_cast<std::size_t>(done.ptr - number));
    out += text == "-0" ? "0" : text;
}

void csvLine(std::string& out, const std::string& start, int m, const std::string& name, double litres)
{
    out += start;
    out += ',';
    out += std::to_string(m);
    out += ',';
    csvField(out, name);
    out += ',';
    litresField(out, litres);
    out += '\n';
}

bool byStart(const HourRecord& a, const HourRecord& b)
{
    return a.start != b.start ? a.start < b.start : a.meter < b.meter;
}

// The start of the first record in [from, to), the store's or one not yet written; false
// when there is none. ok: false when the store's read failed.
bool firstRecord(std::int64_t from, std::int64_t to, std::int64_t& start, bool& ok)
{
    bool found = false;
    readHistory([&](const std::vector<HourRecord>& unwritten) {
        ok = eachHourRecord(
            from, to,
            [&](const HourRecord& r) {
                start = r.start;
                found = true;
            },
            1);
        for (const HourRecord& r : unwritten)
            if (r.start >= from && r.start < to && (!found || r.start < start)) {
                start = r.start;
                found = true;
            }
    });
    return found;
}

// The records of [from, to), the ones not yet written in place of the store's, ordered
// by start then meter; false when the store's read failed.
bool readSpan(std::int64_t from, std::int64_t to, std::vector<HourRecord>& records)
{
    bool ok = false;
    readHistory([&](const std::vector<HourRecord>& unwritten) {
        ok = eachHourRecord(from, to, [&](const HourRecord& r) { records.push_back(r); });
        for (const HourRecord& r : unwritten) {
            if (r.start < from || r.start >= to)
                continue;
            const auto at = std::lower_bound(records.begin(), records.end(), r, byStart);
            if (at != records.end() && at->start == r.start && at->meter == r.meter)
                *at = r;
            else
                records.insert(at, r);
        }
    });
    return ok;
}

// The start of the piece (a local day, or a month) that t is in.
std::int64_t pieceStart(const CsvReader& reader, std::int64_t t)
{
    return reader.step == CsvReader::Step::month ? monthStart(t, 0) : midnight(t, 0);
}

std::int64_t pieceEnd(const CsvReader& reader, std::int64_t t)
{
    return reader.step == CsvReader::Step::month ? monthStart(t, 1) : midnight(t, 1);
}

// A piece left out: counted, and the first named, for the incomplete line.
void leftOut(CsvReader& reader, const std::string& where)
{
    if (reader.missing++ == 0)
        reader.firstMissing = where;
}

// The lines of one period: every meter of the daemon's, and another one where it has a record.
void periodLines(const CsvReader& reader, std::string& out, std::int64_t start, const double* litres, const bool* has)
{
    const std::string when = localIso(start);
    for (int m = 0; m < meterCapacity; ++m)
        if (m < reader.meters || has[m])
            csvLine(out, when, m, reader.names[static_cast<std::size_t>(m)], litres[m]);
}

// The lines of the piece [from, to), its records given.
void pieceLines(const CsvReader& reader, std::string& out, std::int64_t from, std::int64_t to,
                const std::vector<HourRecord>& records)
{
    double litres[meterCapacity] = {};
    bool has[meterCapacity] = {};
    if (reader.step != CsvReader::Step::hour) {
        for (const HourRecord& r : records)
            if (r.meter >= 0 && r.meter < meterCapacity) {
                litres[r.meter] += r.litres;
                has[r.meter] = true;
            }
        if (from < reader.fillEnd || !records.empty())
            periodLines(reader, out, pieceStart(reader, from), litres, has);
        return;
    }
    // The hours on the clock up to the end of the current one, and any other that has a
    // record (past it, or off the hour after a change of offset).
    std::vector<std::int64_t> hours;
    for (std::int64_t h = from; h < to && h < reader.fillEnd; h += 3600)
        hours.push_back(h);
    for (const HourRecord& r : records)
        hours.push_back(r.start);
    std::sort(hours.begin(), hours.end());
    hours.erase(std::unique(hours.begin(), hours.end()), hours.end());
    auto r = records.begin();
    for (const std::int64_t h : hours) {
        std::fill(std::begin(litres), std::end(litres), 0.0);
        std::fill(std::begin(has), std::end(has), false);
        for (; r != records.end() && r->start == h; ++r)
            if (r->meter >= 0 && r->meter < meterCapacity) {
                litres[r->meter] = r->litres;
                has[r->meter] = true;
            }
        periodLines(reader, out, h, litres, has);
    }
}

// The last line, when a piece was left out.
void finish(CsvReader& reader, std::string& out)
{
    reader.ended = true;
    if (reader.missing == 0)
        return;
    const char* unit = reader.step == CsvReader::Step::month ? " month(s)" : " day(s)";
    out += "incomplete,,";
    csvField(out, "the history could not be read for " + std::to_string(reader.missing) + unit + ", the first "
                      + reader.firstMissing + "; the companion's log says why");
    out += ",\n";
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

bool startCsv(CsvReader& reader, int meters, const std::string& step, const std::string& from, const std::string& to,
              double now, std::string& error)
{
    reader = CsvReader();
    if (step == "hour")
        reader.step = CsvReader::Step::hour;
    else if (step == "day")
        reader.step = CsvReader::Step::day;
    else if (step == "month")
        reader.step = CsvReader::Step::month;
    else {
        error = "step: allowed hour, day or month";
        return false;
    }
    reader.low = std::numeric_limits<std::int64_t>::min();
    reader.high = std::numeric_limits<std::int64_t>::max();
    if (!from.empty() && !localDate(from, reader.low)) {
        error = "from: allowed a date YYYY-MM-DD";
        return false;
    }
    if (!to.empty()) {
        if (!localDate(to, reader.high)) {
            error = "to: allowed a date YYYY-MM-DD";
            return false;
        }
        reader.high = midnight(reader.high, 1);
    }
    if (reader.low >= reader.high) {
        error = "from: after to";
        return false;
    }
    reader.meters = std::clamp(meters, 0, meterCapacity);
    for (int m = 0; m < meterCapacity; ++m)
        reader.names.push_back(m < meters ? meterName(m) : "Meter " + std::to_string(m));
    const std::int64_t t = static_cast<std::int64_t>(std::floor(now));
    const std::tm local = localTime(t);
    reader.fillEnd = std::min(reader.high, t - local.tm_min * 60 - local.tm_sec + 3600);
    return true;
}

bool nextCsv(CsvReader& reader, std::string& out)
{
    if (!reader.headed) {
        reader.headed = true;
        out += "start,meter,name,litres\n";
        return true;
    }
    if (reader.ended)
        return false;
    const std::size_t before = out.size();
    if (!reader.begun) {
        // From the history's first hour, or the from date when that is later.
        reader.begun = true;
        std::int64_t first = 0;
        bool ok = true;
        const bool any = firstRecord(std::numeric_limits<std::int64_t>::min(), reader.high, first, ok);
        if (!ok)
            leftOut(reader, any ? "before " + localIso(first) : "of all");
        if (!any) {
            finish(reader, out);
            return out.size() > before;
        }
        reader.next = std::max(reader.low, reader.step == CsvReader::Step::hour ? first : pieceStart(reader, first));
    }
    if (reader.next >= reader.fillEnd) {
        // Past now: only what has records.
        std::int64_t found = 0;
        bool ok = true;
        const bool any = firstRecord(reader.next, reader.high, found, ok);
        if (!ok)
            leftOut(reader, "after " + localIso(reader.next));
        if (!any) {
            finish(reader, out);
            return out.size() > before;
        }
        reader.next = std::max(reader.next, pieceStart(reader, found));
    }
    const std::int64_t from = reader.next, to = std::min(pieceEnd(reader, from), reader.high);
    if (to <= from) { // a time the local clock cannot show
        leftOut(reader, "from " + std::to_string(from) + " s");
        finish(reader, out);
        return out.size() > before;
    }
    reader.next = to;
    std::vector<HourRecord> records;
    if (readSpan(from, to, records))
        pieceLines(reader, out, from, to, records);
    else
        leftOut(reader, "from " + localIso(from));
    if (reader.next >= reader.high)
        finish(reader, out);
    return true;
}

std::string historyCsv(int meters, const std::string& step, const std::string& from, const std::string& to, double now,
                       std::string& error)
{
    CsvReader reader;
    if (!startCsv(reader, meters, step, from, to, now, error))
        return "";
    std::string out;
    while (nextCsv(reader, out)) {
    }
    return out;
}
