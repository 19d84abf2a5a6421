// The history as CSV, for /api/history.csv: "start,meter,name,litres", then per local
// hour, day or month a line for each of the daemon's meters (and for another meter
// where it has records), zero where nothing flowed. It runs from the later of the from
// date and the history's first hour to the earlier of the to date and the end of the
// current hour; a period past that (a clock that ran ahead) only where it has records.
// Starts in local ISO 8601 with the UTC offset, litres rounded to the millilitre, and a
// name that a spreadsheet would take for a formula (one starting with =, +, -, @, a
// tab or a carriage return) with a ' before it, quoted. Made a piece at a time, each
// read from the history under its lock (readHistory), so that a download of years holds
// a few pieces in memory and the main loop writes on between them. A piece whose read
// fails (a damaged page, a value out of range: the store says which on standard error)
// is left out, and the CSV ends with a line that says so, "incomplete,,<what>,".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A CSV under way: set by startCsv, moved on by nextCsv.
struct CsvReader {
    enum class Step { hour, day, month } step = Step::hour;
    int meters = 0;
    std::vector<std::string> names; // per meter, as the lines give them
    std::int64_t low = 0, high = 0; // the range asked, s since the epoch: [low, high)
    std::int64_t fillEnd = 0;       // periods from here on only where they have records
    std::int64_t next = 0;          // the start of the next piece
    bool headed = false, begun = false, ended = false;
    int missing = 0;                // pieces left out
    std::string firstMissing;       // where the first of them began
};

// Checks the query and sets reader to its start: step "hour", "day" or "month"; from and
// to local dates YYYY-MM-DD (inclusive), empty for no bound; now in s since the epoch.
// False with error set for a step or date it refuses.
bool startCsv(CsvReader& reader, int meters, const std::string& step, const std::string& from, const std::string& to,
              double now, std::string& error);

// Appends the next piece to out: the header, then a local day of hours, a day's sums or
// a month's (none for a day without lines), and the incomplete line last when a piece
// was left out. False, with nothing appended, once all is given.
bool nextCsv(CsvReader& reader, std::string& out);

// The whole CSV at once; empty with error set as startCsv.
std::string historyCsv(int meters, const std::string& step, const std::string& from, const std::string& to, double now,
                       std::string& error);

// Local time of t as 2026-03-29T03:00:00+02:00.
std::string localIso(std::int64_t t);
