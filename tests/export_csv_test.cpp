// /api/history.csv in the built companion, on real history files: a line per meter and
// period with zeros where nothing flowed, litres to the millilitre, names that cannot
// run as formulas, values out of range and a damaged page said and marked, and the whole
// of five years streamed in bounded memory, gzipped on request, with /metrics answered
// meanwhile.
#include "export/history.h"
#include "export/historycsv.h"
#include "export/store.h"
#include "export_tools.h"
#include "fixture.h"
#include "state/state.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::int64_t hour = 3600, day = 86400;

// The start of the UTC hour (the companion runs in UTC here) that t is in.
std::int64_t hourOf(double t)
{
    const auto s = static_cast<std::int64_t>(t);
    return s - s % hour;
}

// A history file as the companion writes it, with these records (the store's own code).
void writeHistory(const std::string& path, const std::vector<HourRecord>& records, double since)
{
    openStore(path, since);
    ASSERT_TRUE(storeIsFile());
    ASSERT_TRUE(writeHourRecords(records));
    closeStore();
}

// Runs SQL on a history file, as a hand or a damaged disk might have changed it.
void changeHistory(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A companion on the sandbox's history file, its HTTP on a port of its own, in UTC.
struct Companion {
    Sandbox box;
    int port = freePort();
    std::string history = box.dir.path + "history.sqlite";
    std::unique_ptr<Process> process;
    explicit Companion(int meters) : box(daemonSettings(meters, 1, 3, 3), "") {}
    void start()
    {
        box.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(port) + "\nhistory_file = " + history
                        + "\n");
        process = startExport(box.config, box.dir.path + "export", {"TZ=UTC"});
        ASSERT_TRUE(eventually([&] { return !httpGet(port, "/metrics").empty(); }, 10s)) << process->err();
    }
    std::string csv(const std::string& query) { return httpGet(port, "/api/history.csv" + query); }
    // The lines the companion said on standard error about reading its history.
    std::size_t readFaults()
    {
        std::size_t n = 0;
        for (const std::string& line : linesOf(process->err()))
            n += line.find("read history file") != std::string::npos;
        return n;
    }
};

long statusKiB(pid_t pid, const std::string& field)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// The body of a chunked answer; empty when it is not one.
std::string unchunked(const std::string& answer)
{
    const std::size_t head = answer.find("\r\n\r\n");
    if (head == std::string::npos || answer.find("Transfer-Encoding: chunked") > head)
        return "";
    std::string body;
    for (std::size_t at = head + 4;;) {
        const std::size_t line = answer.find("\r\n", at);
        if (line == std::string::npos)
            return "";
        const std::size_t size = std::stoul(answer.substr(at, line - at), nullptr, 16);
        if (size == 0)
            return body;
        body += answer.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
}

std::string gunzip(const std::string& packed)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return "";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    int rc;
    do {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

} // namespace

TEST(ExportCsv, EveryPeriodHasALinePerMeterToTheMillilitreAndNoNameRunsAsAFormula)
{
    Companion c(6);
    // Names a spreadsheet would run as formulas, as meters.conf allows them.
    writeFile(c.box.dir.path + "meters.conf", "meter_0_name = =HYPERLINK(\"http://example.invalid\",\"x\")\n"
                                              "meter_1_name = +1+1\nmeter_2_name = -1+1\nmeter_3_name = @SUM(A1)\n"
                                              "meter_4_name = Garden, \"east\"\nmeter_5_name = Kitchen\n");
    const std::int64_t today = static_cast<std::int64_t>(wallClock()) / day * day, first = today - 3 * day + 5 * hour;
    writeHistory(c.history,
                 {{0, first, 118.00000002047724, 1000, 0, false},
                  {1, first + 3 * hour, 0.1 + 0.2, 1000, 0, false},
                  {2, today - day + 2 * hour, 2.0004, 1000, 0, false}},
                 static_cast<double>(first));
    c.start();
    TimeZone utc("UTC");
    const std::int64_t end = hourOf(wallClock()) + hour; // the CSV runs to the end of the current hour

    // Hours: from the first record's to the current one, six meters each, zero between.
    const auto hours = linesOf(c.csv("?step=hour"));
    ASSERT_GE(hours.size(), 2u);
    EXPECT_EQ(hours[0], "start,meter,name,litres");
    const std::size_t count = static_cast<std::size_t>((end - first) / hour);
    ASSERT_GE(hours.size(), 1 + count * 6) << hours.back(); // an hour may have begun since
    const std::string names[] = {"\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"x\"\")\"", "\"'+1+1\"",
                                 "\"'-1+1\"", "\"'@SUM(A1)\"", "\"Garden, \"\"east\"\"\"", "Kitchen"};
    for (std::size_t h = 0; h < count; ++h)
        for (int m = 0; m < 6; ++m) {
            const std::int64_t start = first + static_cast<std::int64_t>(h) * hour;
            const char* litres = start == first && m == 0         ? "118"
                               : start == first + 3 * hour && m == 1 ? "0.3"
                               : start == today - day + 2 * hour && m == 2 ? "2"
                                                                           : "0";
            ASSERT_EQ(hours[1 + h * 6 + static_cast<std::size_t>(m)],
                      localIso(start) + "," + std::to_string(m) + "," + names[m] + "," + litres);
        }

    // Days and months: each from the first record's to today's, every meter in each.
    const auto days = linesOf(c.csv("?step=day"));
    ASSERT_EQ(days.size(), 1 + 4 * 6u) << c.csv("?step=day");
    EXPECT_EQ(days[1], localIso(today - 3 * day) + ",0," + names[0] + ",118");
    EXPECT_EQ(days[2], localIso(today - 3 * day) + ",1," + names[1] + ",0.3");
    EXPECT_EQ(days[6 * 2 + 3], localIso(today - day) + ",2," + names[2] + ",2");
    EXPECT_EQ(days[6 * 3 + 6], localIso(today) + ",5,Kitchen,0");
    const auto months = linesOf(c.csv("?step=month"));
    const bool twoMonths = localIso(today - 3 * day).substr(0, 7) != localIso(today).substr(0, 7);
    EXPECT_EQ(months.size(), 1 + (twoMonths ? 12u : 6u));

    // A range: from a date before the history to yesterday.
    const std::string yesterday = localIso(today - day).substr(0, 10);
    const auto range = linesOf(c.csv("?step=day&from=2020-01-01&to=" + yesterday));
    ASSERT_EQ(range.size(), 1 + 3 * 6u);
    EXPECT_EQ(range[1].substr(0, 25), localIso(today - 3 * day));
    EXPECT_EQ(range.back(), localIso(today - day) + ",5,Kitchen,0");
    EXPECT_EQ(c.readFaults(), 0u) << c.process->err();
}

TEST(ExportCsv, TheNamesOwaspListsGetAQuoteInsideTheirField)
{
    TimeZone utc("UTC");
    resetState();
    const double now = wallClock();
    startHistory(now);
    ASSERT_TRUE(writeHourRecords({{0, hourOf(now), 1, 1, now, false}}));
    const struct {
        const char* name;
        const char* field;
    } cases[] = {{"=1+1", "\"'=1+1\""},   {"+1", "\"'+1\""},         {"-1", "\"'-1\""},
                 {"@A1", "\"'@A1\""},     {"\tA1", "\"'\tA1\""},     {"\rA1", "\"'\rA1\""},
                 {"a=1", "a=1"},          {"1-2", "1-2"},            {"x,\"y\"", "\"x,\"\"y\"\"\""}};
    for (const auto& [name, field] : cases) {
        meterOptions[0].name = name;
        std::string error;
        EXPECT_EQ(historyCsv(1, "hour", "", "", now, error),
                  "start,meter,name,litres\n" + localIso(hourOf(now)) + ",0," + field + ",1\n")
            << name;
    }
    resetState();
    stopHistoryStore(now);
}

TEST(ExportCsv, ValuesOutOfRangeInTheFileAreLeftOutSaidAndMarked)
{
    Companion c(2);
    const std::int64_t today = static_cast<std::int64_t>(wallClock()) / day * day, first = today - 3 * day;
    writeHistory(c.history,
                 {{0, first, 1, 1, 0, false}, {0, first + day, 2, 3, 0, false}, {1, first + 2 * day, 4, 4, 0, false}},
                 static_cast<double>(first));
    // The day after the first: a record of each kind of damage, each alone in its hour.
    const std::int64_t bad = first + day;
    changeHistory(c.history, "INSERT INTO hours VALUES(" + std::to_string(bad + hour) + ", -100000, 1, 1, 0, 0);"
                             "INSERT INTO hours VALUES(" + std::to_string(bad + 2 * hour) + ", 2147483647, 1, 1, 0, 0);"
                             "INSERT INTO hours VALUES(" + std::to_string(bad + 3 * hour) + ", 12, 1, 1, 0, 0);"
                             "INSERT INTO hours VALUES(" + std::to_string(bad + 4 * hour) + ", 0, 'many', 1, 0, 0);"
                             "INSERT INTO hours VALUES(" + std::to_string(bad + 5 * hour) + ", 1, -5, 1, 0, 0);"
                             "INSERT INTO hours VALUES(" + std::to_string(bad + 6 * hour) + ", 0, 1e999, 1, 0, 0);"
                             "INSERT INTO hours VALUES('" + std::to_string(bad + 7 * hour) + "x', 0, 1, 1, 0, 0);");
    c.start();
    TimeZone utc("UTC");
    std::size_t said = c.readFaults(); // the page's sums of the year, at the start
    EXPECT_EQ(said, 1u) << c.process->err();
    for (const char* step : {"hour", "day", "month"}) {
        SCOPED_TRACE(step);
        const auto lines = linesOf(c.csv(std::string("?step=") + step));
        ASSERT_TRUE(c.process->running()) << c.process->err();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back().substr(0, 12), "incomplete,,") << lines.back();
        double sum = 0;
        for (const std::string& line : lines)
            if (line.starts_with("20"))
                sum += std::stod(line.substr(line.rfind(',') + 1));
        // The damaged day (and with it its month) is left out, nothing of it counted as 0.
        EXPECT_DOUBLE_EQ(sum, std::string(step) == "month" ? 0 : 5);
        if (std::string(step) != "month") {
            for (const std::string& line : lines)
                EXPECT_FALSE(line.starts_with(localIso(bad).substr(0, 10))) << line;
        }
        EXPECT_EQ(c.readFaults(), ++said) << c.process->err(); // one line for each answer that met them
    }
    EXPECT_NE(c.process->err().find(c.history), std::string::npos) << c.process->err();
}

TEST(ExportCsv, ADamagedPageIsSaidOnceAndTheCsvSaysItIsIncomplete)
{
    // Two years of hours for 3 meters (2.5 MB, more than the store's page cache).
    Companion c(3);
    const std::int64_t now = hourOf(wallClock()), first = now - 2 * 365 * day;
    std::vector<HourRecord> records;
    for (std::int64_t t = first; t < now; t += hour)
        for (int m = 0; m < 3; ++m)
            records.push_back({m, t, 1, 1000, static_cast<double>(t), false});
    writeHistory(c.history, records, static_cast<double>(first));
    c.start();
    const auto whole = linesOf(c.csv("?step=hour"));
    ASSERT_GE(whole.size(), 1 + records.size());
    // 1 KiB, a page, zeroed a quarter into the file: older than the year the page sums.
    const int fd = ::open(c.history.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const std::string zeros(1024, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), size / 4 / 1024 * 1024), 1024);
    ::close(fd);
    std::size_t said = 0;
    for (const char* step : {"hour", "day"}) {
        SCOPED_TRACE(step);
        const auto lines = linesOf(c.csv(std::string("?step=") + step));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back().substr(0, 12), "incomplete,,") << lines.back();
        if (std::string(step) == "hour") { // what comes after the damage is there
            EXPECT_GT(lines.size(), whole.size() * 9 / 10);
        }
        EXPECT_EQ(c.readFaults(), ++said) << c.process->err();
    }
    EXPECT_NE(c.process->err().find("malformed"), std::string::npos) << c.process->err();
}

TEST(ExportCsv, FiveYearsAreStreamedInBoundedMemoryGzippedOnRequestWhileMetricsAnswers)
{
    // Five years of hours for 10 meters: 438,000 records, a CSV of 17 MB.
    Companion c(10);
    const std::int64_t now = hourOf(wallClock()), first = now - 5 * 365 * day;
    std::vector<HourRecord> records;
    for (std::int64_t t = first; t < now; t += hour)
        for (int m = 0; m < 10; ++m)
            records.push_back({m, t, 0.5 + static_cast<double>((t / hour * 7 + m) % 13), 1e6, static_cast<double>(t),
                               false});
    writeHistory(c.history, records, static_cast<double>(first));
    records = {};
    c.start();
    [[maybe_unused]] const long before = statusKiB(c.process->pid(), "VmHWM");

    // Streamed: chunked, every line there.
    const std::string request = "GET /api/history.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string whole = unchunked(httpExchange(c.port, request + "\r\n"));
    ASSERT_FALSE(whole.empty());
    EXPECT_GE(static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n')), 1 + 5 * 365 * 24 * 10u);

    // gzip on request: it unpacks to the same CSV (a range that ends yesterday, fixed).
    TimeZone utc("UTC");
    const std::string range = "/api/history.csv?from=" + localIso(now - 400 * day).substr(0, 10)
                            + "&to=" + localIso(now - day).substr(0, 10);
    const std::string packed
        = httpExchange(c.port, "GET " + range + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_NE(packed.find("Content-Encoding: gzip"), std::string::npos) << packed.substr(0, 400);
    const std::string plain = httpGet(c.port, range);
    ASSERT_GT(plain.size(), 1000000u);
    EXPECT_EQ(gunzip(unchunked(packed)), plain);

    // 8 downloads of the whole at once, read slowly: /metrics answers meanwhile.
    std::atomic<bool> stop = false;
    std::atomic<int> reading = 0, ended = 0;
    std::vector<std::thread> downloads;
    for (int d = 0; d < 8; ++d)
        downloads.emplace_back([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(c.port));
            const std::string get = request + "\r\n";
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                && ::send(s, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
                char buffer[4096];
                bool counted = false;
                while (!stop) {
                    const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0) {
                        ++ended;
                        break;
                    }
                    if (n > 0 && !counted) {
                        counted = true;
                        ++reading;
                    }
                    std::this_thread::sleep_for(20ms);
                }
            }
            ::close(s);
        });
    ASSERT_TRUE(eventually([&] { return reading == 8; }, 20s));
    for (int scrape = 0; scrape < 10; ++scrape) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NE(httpGet(c.port, "/metrics"), "");
        // Loose: the benchmark holds it to 100 ms (bench/csvload.py).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << scrape;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ended, 0); // still under way
    stop = true;
    for (std::thread& t : downloads)
        t.join();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own memory: RSS tells nothing there
    // Bounded: the peak grew by less than the CSV's size many times over.
    const long after = statusKiB(c.process->pid(), "VmHWM");
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
    EXPECT_EQ(c.readFaults(), 0u) << c.process->err();
}
