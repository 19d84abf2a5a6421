// flowmeters-export over HTTP, the built binary on 127.0.0.1: /metrics, /api/meters and
// /events from memory, what is refused, basic auth, a real Prometheus scraping it, the
// page in Debian's chromium while the daemon runs, hostile clients, and no disk writes.
#include "export_tools.h"

#include "binary.h"
#include "export/http.h"
#include "export/store.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// Gives 0 for an empty, cut-off or non-HTTP/1 answer, so a failed exchange never passes for one of
// the statuses the tests expect.
int statusOf(const std::string& response)
{
    // "HTTP/1.1 " takes 9 characters, so the code starts at offset 9: "HTTP/1.1 404 Not Found"
    // gives 404, atoi stopping at the space. The size test comes first and guarantees that all
    // three digits are there.
    return response.size() > 12 && response.rfind("HTTP/1.", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// A header's value, its name matched without case; empty when it is missing.
std::string headerOf(const std::string& response, const std::string& name)
{
    // The search ends at the blank line, so text in a body cannot pass for a header. Without a
    // blank line find gives npos and the whole text is searched.
    std::istringstream lines(response.substr(0, response.find("\r\n\r\n")));
    for (std::string line; std::getline(lines, line);) {
        // The length test must come first: it keeps line[name.size()] inside the line. Asking for
        // the colon at exactly that place also stops a name from matching a longer one that begins
        // with it.
        if (line.size() <= name.size() || line[name.size()] != ':')
            continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size(); ++k)
            same = same && std::tolower(static_cast<unsigned char>(line[k])) == std::tolower(static_cast<unsigned char>(name[k]));
        if (same) {
            // The first header of that name wins. The line is cut after the colon, then leading
            // spaces go; a value of spaces alone is erased whole, because npos as a count means up
            // to the end.
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(' '));
            // getline splits at \n and leaves the \r. The last header has none, since the head was
            // cut just before its line end, hence the test.
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
            return value;
        }
    }
    return "";
}

// The bytes after the first blank line, as they came: neither chunked framing nor gzip is undone
// here. Empty when the head never ended.
std::string bodyOf(const std::string& response)
{
    const std::size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Each line in headers must bring its own \r\n; the last \r\n added here ends the head, and a
// caller with a body appends it to the result. "Connection: close" makes the end of the connection
// the end of the answer, which a read loop can wait for.
std::string request(const std::string& method, const std::string& path, const std::string& headers = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// Reads a line such as "VmRSS:     5120 kB" as 5120: atol skips the blanks and stops at the unit.
// Gives -1 when the process is gone or has no such field.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Modification time in seconds with its fraction, or 0 when stat fails. A double holds present-day
// times to well under a microsecond, so the tests can compare to 1e-4 s.
double modified(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 : 0;
}

// /events read as a browser does: the data lines of the events as they come.
class EventStream {
public:
    // A failed connection leaves fd_ negative and sends nothing. poll ignores a negative
    // descriptor, so next() then waits out its timeout and returns empty.
    explicit EventStream(int port) : fd_(connectFrom("127.0.0.1", port))
    {
        const std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        if (fd_ >= 0)
            ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL);
    }
    ~EventStream()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its socket; a copy would close the same descriptor a second time.
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    // The next event's data; empty when none came within timeout.
    std::string next(std::chrono::milliseconds timeout)
    {
        // One deadline for the whole call, however many reads the event takes. Text already
        // received is searched before the clock is looked at, so a buffered event is returned even
        // with a timeout of 0.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The leading newline ties the match to the start of a line, which passes over the
            // response head, id lines and chunk sizes. The 7 below is the length of "\ndata: ". An
            // event whose line has not ended yet stays in text_ until more arrives.
            const std::size_t data = text_.find("\ndata: ");
            const std::size_t end = data == std::string::npos ? data : text_.find('\n', data + 7);
            if (end != std::string::npos) {
                const std::string event = text_.substr(data + 7, end - data - 7);
                // The newline at end is kept: the next search needs one in front of its "data: ".
                text_.erase(0, end);
                return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // The server's close and a read error look the same to the caller as a timeout; text()
            // then shows what did arrive.
            if (n <= 0)
                return "";
            text_.append(buffer, static_cast<std::size_t>(n));
            // text_ shrinks as events are taken, all_ does not, so the status line and the retry
            // field can still be checked later.
            all_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // All that came so far, headers included.
    const std::string& text() const { return all_; }

private:
    int fd_;
    std::string text_, all_;
};

// The part of the configuration that turns HTTP on. Further settings go in more as whole lines
// with their own line ends.
std::string httpLines(int port, const std::string& more = "")
{
    return "http_address = 127.0.0.1\nhttp_port = " + std::to_string(port) + "\n" + more;
}

} // namespace

// The readings are published before the companion starts, so 12.5 L is where its count of today's
// use begins; the later 13.25 L then shows up as 0.75 L in the event, the current minute, the day
// and the month.
TEST(ExportHttp, MetricsApiAndEventsServeTheReadingsFromMemory)
{
    // US gallons per minute; meter 0 flows, meter 1 stands.
    Sandbox box(daemonSettings(2, 1, 4, 2), "");
    const int port = freePort();
    box.writeConfig(httpLines(port));
    publishReading(box.data, 0, "12.5", "0.5", gallonsPerLitre);
    publishReading(box.data, 1, "3", "0", gallonsPerLitre);
    const auto exporter = startExport(box.config, box.dir.path + "export");
    std::string metrics;
    // Six samples per meter (volume, flow, three leak rules, update time) make the 12. The answer
    // is kept in metrics inside the lambda, so the checks below look at the very response that
    // passed.
    ASSERT_TRUE(eventually([&] { return samplesOf(bodyOf(metrics = httpExchange(port, request("GET", "/metrics")))).size() == 12 + 1; }, 5s)) // and flowmeters_history_in_memory
        << metrics << exporter->err();
    EXPECT_EQ(statusOf(metrics), 200);
    EXPECT_EQ(headerOf(metrics, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto found = samplesOf(bodyOf(metrics));
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "12.5");
    EXPECT_EQ(found["flowmeters_flow_litres_per_second{meter=\"0\",name=\"Meter 0\"}"], "0.0315417"); // 0.5 × 3.785 / 60
    for (const char* rule : {"continuous_flow", "large_draw", "night_use"}) // large draw and night use are off
        EXPECT_EQ(found["flowmeters_" + std::string(rule) + "{meter=\"0\",name=\"Meter 0\"}"], "0") << rule;
    // The update time must be that of the meter's file, not the moment the companion read it.
    EXPECT_NEAR(std::stod(found["flowmeters_last_update_timestamp_seconds{meter=\"1\",name=\"Meter 1\"}"]),
                modified(box.data + "flowRate_1.txt"), 1e-4);
    // An empty path means promtool was not found; just this check is left out then. Its output
    // must be empty too, as it can have remarks on metrics it accepts.
    if (!std::string(FLOWMETERS_PROMTOOL).empty()) {
        writeFile(box.dir.path + "scraped", bodyOf(metrics));
        std::string said;
        EXPECT_EQ(shell(std::string(FLOWMETERS_PROMTOOL) + " check metrics < " + box.dir.path + "scraped", &said), 0) << said;
        EXPECT_EQ(said, "");
    }

    const std::string api = httpExchange(port, request("GET", "/api/meters"));
    EXPECT_EQ(headerOf(api, "Content-Type"), "application/json");
    const auto meters = nlohmann::json::parse(bodyOf(api));
    EXPECT_EQ(meters["rate_unit"], "gal/min");
    EXPECT_EQ(meters["volume_unit"], "gal");
    EXPECT_EQ(meters["today_from"], "start");
    ASSERT_EQ(meters["meters"].size(), 2u);
    const auto& m0 = meters["meters"][0];
    EXPECT_EQ(m0["meter"], 0);
    EXPECT_EQ(m0["gpio"], 17);
    EXPECT_EQ(meters["meters"][1]["gpio"], 27);
    // rate is in the unit shown to the user, here gal/min, and comes through as published, while
    // litres stays in litres beside it; total is the same volume converted, 12.5 / 3.785 = 3.3025
    // gal.
    EXPECT_EQ(m0["rate"], 0.5);
    EXPECT_EQ(m0["litres"], 12.5);
    EXPECT_NEAR(m0["total"].get<double>(), 12.5 / 3.785, 1e-6); // the daemon's factors, in float
    EXPECT_NEAR(m0["updated"].get<double>(), modified(box.data + "flowRate_0.txt"), 1e-4);
    EXPECT_EQ(m0["continuous_flow"], false);

    // One event per update of the daemon, carrying it, within the settling time.
    EventStream events(port);
    // A new stream starts with an event of the current state. It has to be taken off first, or the
    // next() after the update would return the old reading.
    ASSERT_NE(events.next(2s), "") << events.text();
    publishReading(box.data, 0, "13.25", "0.5", gallonsPerLitre);
    const auto published = std::chrono::steady_clock::now();
    // The wait is longer than the 500 ms allowed, so a late event fails on its measured time and
    // not as a missing one.
    const std::string event = events.next(2s);
    const auto took = std::chrono::steady_clock::now() - published;
    ASSERT_NE(event, "") << events.text();
    EXPECT_LT(took, 500ms);
    const auto data = nlohmann::json::parse(event);
    EXPECT_EQ(data["meters"][0]["litres"], 13.25);
    // 13.25 - 12.5, counted from the first reading the companion saw.
    EXPECT_NEAR(data["meters"][0]["today_litres"].get<double>(), 0.75, 1e-9);
    EXPECT_NE(events.text().find("retry: 1000"), std::string::npos);
    EXPECT_NE(events.text().find("Content-Type: text/event-stream"), std::string::npos) << events.text();
    EXPECT_EQ(samplesOf(httpGet(port, "/metrics"))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "13.25");

    // The per-minute history: the current minute holds the 0.75 L since the start, the
    // peak; today's sum too.
    const auto history = nlohmann::json::parse(httpGet(port, "/api/history"));
    ASSERT_EQ(history["meters"].size(), 2u);
    const auto& h0 = history["meters"][0];
    EXPECT_NEAR(h0["peak"].get<double>(), 0.75 / 3.785, 1e-6);
    // One character per minute, oldest first, so back() is the current minute and front() the
    // oldest.
    const std::string levels = h0["levels"];
    EXPECT_EQ(levels.back(), 'f') << levels;  // the peak's level, 31
    EXPECT_EQ(levels.front(), '.') << levels; // before the companion started
    ASSERT_EQ(history["day_starts"].size(), 30u);
    // Days and months run oldest first as well: the last of 30 days is today, the last of 12
    // months is this one. Both hold the same 0.75 L, shown as 0.198 gal.
    EXPECT_NEAR(h0["days"][29].get<double>(), 0.75 / 3.785, 1e-6);
    EXPECT_NEAR(h0["months"][11].get<double>(), 0.75 / 3.785, 1e-6);
    EXPECT_EQ(exporter->err(), "");
    EXPECT_NE(exporter->out().find("HTTP: http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
}

// What a browser's cold load takes gzipped: /api/meters, and the event stream, whose
// events each decode as they come, one after another on the one gzip stream.
TEST(ExportHttp, ApiMetersAndTheEventStreamAreGzippedForClientsThatTakeIt)
{
    // Nothing is published between the plain request and the first event, so the plain body, the
    // unpacked gzip body and the first event's data must be the same text.
    Sandbox box(daemonSettings(2, 1, 3, 3), "");
    const int port = freePort();
    box.writeConfig(httpLines(port));
    publishReading(box.data, 0, "12.5", "30");
    publishReading(box.data, 1, "3", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    ASSERT_TRUE(eventually([&] { return httpGet(port, "/api/meters").find("12.5") != std::string::npos; }, 5s))
        << exporter->err();
    const std::string plain = httpGet(port, "/api/meters");
    // inflate of a gzip stream so far; false on a fault in it.
    struct Inflater {
        // The zlib state lives as long as the object, so each add() goes on where the last one
        // stopped. That is needed for the event stream, where later events refer back to earlier
        // ones in the same gzip stream.
        z_stream z{};
        std::string out;
        // 15 is the largest window, 32 KiB; adding 16 tells zlib to expect a gzip header and
        // trailer instead of its own.
        Inflater() { inflateInit2(&z, 15 + 16); }
        ~Inflater() { inflateEnd(&z); }
        bool add(const std::string& in)
        {
            // zlib's input pointer is not const, but inflate only reads through it.
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = static_cast<uInt>(in.size());
            while (z.avail_in > 0) {
                char buffer[16384];
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = sizeof buffer;
                const int rc = inflate(&z, Z_SYNC_FLUSH);
                // Z_BUF_ERROR means that no progress was possible with what is there, which is no
                // damage to the stream. Other codes besides Z_OK and Z_STREAM_END count as a
                // fault.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                    return false;
                // avail_out is what inflate left unused, so the difference is what it wrote in
                // this round.
                out.append(buffer, sizeof buffer - z.avail_out);
                if (rc != Z_OK)
                    break;
            }
            return true;
        }
    };
    const std::string accept = "Accept-Encoding: gzip, deflate, br\r\n";
    const std::string api = httpExchange(port, request("GET", "/api/meters", accept));
    EXPECT_EQ(headerOf(api, "Content-Encoding"), "gzip") << api;
    EXPECT_EQ(headerOf(api, "Vary"), "Accept-Encoding");
    Inflater meters;
    EXPECT_TRUE(meters.add(bodyOf(api)));
    EXPECT_EQ(meters.out, plain);
    EXPECT_LT(bodyOf(api).size(), plain.size() / 2);
    // A client that does not name gzip must get the plain body, with no Content-Encoding.
    EXPECT_EQ(headerOf(httpExchange(port, request("GET", "/api/meters")), "Content-Encoding"), "");

    // The stream, HTTP/1.0 (not chunked): its head, then gzip to be decoded as it comes.
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // Accept-Encoding is the same as in the request above. In HTTP/1.0 there are no chunk sizes
    // between the bytes, so what follows the head can go straight into the inflater.
    const std::string get = "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n" + accept + "\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string head;
    Inflater events;
    bool intact = true;
    // Reads until the decoded stream holds `events` whole events; false past 3 s.
    const auto until = [&](std::size_t count) {
        // The deadline is set anew for each call, while head and events carry over: until(2)
        // counts the event that until(1) already found.
        const auto end = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            std::size_t whole = 0;
            // An event counts once the blank line after its data has been decoded; a half-received
            // one adds 0 and the loop reads on.
            for (std::size_t at = events.out.find("data: "); at != std::string::npos; at = events.out.find("data: ", at + 1))
                whole += events.out.find("\n\n", at) != std::string::npos;
            if (whole >= count)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            std::string got(buffer, static_cast<std::size_t>(n));
            // The head may come in pieces, or together with the first gzip bytes. It is gathered
            // until its blank line; what lies beyond goes to the inflater and is cut from head, so
            // that no byte is lost or decoded twice.
            if (head.find("\r\n\r\n") == std::string::npos) {
                head += got;
                const std::size_t at = head.find("\r\n\r\n");
                if (at == std::string::npos)
                    continue;
                got = head.substr(at + 4);
                head.resize(at + 4);
            }
            // After the first fault nothing more is decoded. intact remembers it for the check
            // after the second event.
            intact = intact && events.add(got);
        }
    };
    ASSERT_TRUE(until(1)) << head << events.out;
    EXPECT_EQ(headerOf(head, "Content-Encoding"), "gzip") << head;
    // The reconnect delay comes first as a block of its own, then the first event with its id
    // line.
    EXPECT_EQ(events.out.rfind("retry: 1000\n\nid: ", 0), 0u) << events.out;
    const std::size_t data = events.out.find("data: ") + 6;
    EXPECT_EQ(events.out.substr(data, events.out.find("\n\n", data) - data), plain);
    publishReading(box.data, 0, "13.25", "30");
    ASSERT_TRUE(until(2)) << events.out;
    EXPECT_TRUE(intact);
    // rfind finds the newest event, the one that carries the update just published.
    const std::size_t second = events.out.rfind("data: ") + 6;
    const auto next = nlohmann::json::parse(events.out.substr(second, events.out.find("\n\n", second) - second));
    EXPECT_EQ(next["meters"][0]["litres"], 13.25);
    ::close(fd);
    EXPECT_EQ(exporter->err(), "");
}

// Sends each request of the table on its own and compares status and headers. Afterwards the
// companion must still run and have written nothing to its error output, so a refusal is not
// logged there as an error.
TEST(ExportHttp, OnlyGetAndHeadOfItsOwnPathsAreAnswered)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    const int port = freePort();
    box.writeConfig(httpLines(port));
    publishReading(box.data, 0, "1", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    ASSERT_TRUE(eventually([&] { return !httpGet(port, "/").empty(); }, 5s)) << exporter->err();
    // Used once as a header and once as a path: too large a header is answered 431, too long a
    // path 414.
    const std::string big(40000, 'x');
    // Paths are matched as they stand, without being tidied: "/api/../metrics" and "//metrics" are
    // 404 although both would lead to /metrics once simplified. A query is cut off first, so
    // "/?x=1" is the page. A GET with a body is 400, and an unknown method is 405 like a known one
    // that is not allowed.
    const struct {
        std::string request;
        int status;
        std::string type; // Content-Type, when it matters
    } cases[] = {
        {request("GET", "/"), 200, "text/html; charset=utf-8"},
        {request("GET", "/app.js"), 200, "text/javascript; charset=utf-8"},
        {request("GET", "/style.css"), 200, "text/css; charset=utf-8"},
        {request("GET", "/?x=1"), 200, "text/html; charset=utf-8"},
        {request("POST", "/", "Content-Length: 5\r\n") + "hello", 405, ""},
        {request("PUT", "/metrics", "Content-Length: 1\r\n") + "x", 405, ""},
        {request("DELETE", "/api/meters"), 405, ""},
        {request("OPTIONS", "*"), 405, ""},
        {request("BREW", "/"), 405, ""},
        {request("GET", "/../../etc/passwd"), 404, ""},
        {request("GET", "/%2e%2e/%2e%2e/etc/passwd"), 404, ""},
        {request("GET", "/api/../metrics"), 404, ""},
        {request("GET", "//metrics"), 404, ""},
        {request("GET", "/index.html"), 404, ""},
        {request("GET", "/metrics", "Content-Length: 3\r\n") + "abc", 400, ""},
        {request("GET", "/", "X-Big: " + big + "\r\n"), 431, ""},
        {request("GET", "/" + big), 414, ""},
    };
    for (const auto& c : cases) {
        const std::string answer = httpExchange(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.request.substr(0, 60) << "\n" << answer.substr(0, 200);
        // An empty type in the table means that the Content-Type of that answer is not checked.
        if (!c.type.empty()) {
            EXPECT_EQ(headerOf(answer, "Content-Type"), c.type) << c.request.substr(0, 40);
        }
        // A 405 has to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_EQ(headerOf(answer, "Allow"), "GET, HEAD");
        }
        // Of the statuses in the table 414 and 431 are the ones at or above 414; these answers to
        // an oversized head come without the header, while 200, 400, 404 and 405 carry it.
        EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), c.status >= 414 ? "" : "nosniff") << c.request.substr(0, 40);
    }
    // HEAD: the headers of a GET, no body.
    const std::string get = httpExchange(port, request("GET", "/metrics"));
    // The same path as the GET before it, so that the two Content-Types can be compared.
    const std::string head = httpExchange(port, request("HEAD", "/metrics"));
    EXPECT_EQ(statusOf(head), 200);
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_EQ(headerOf(head, "Content-Type"), headerOf(get, "Content-Type"));
    EXPECT_TRUE(exporter->running());
    EXPECT_EQ(exporter->err(), "");
}

// Tries each set of credentials on six paths, one that does not exist among them, then the event
// stream without credentials. The password must not show up in the companion's output either.
TEST(ExportHttp, BasicAuthGuardsEveryPath)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    const int port = freePort();
    // The password holds a colon and a space on purpose: the user name ends at the first colon,
    // the rest belongs to the password.
    box.writeConfig(httpLines(port, "http_user = meter\nhttp_password = pa:ss w0rd\n"));
    publishReading(box.data, 0, "1", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    // Without credentials the answer is a 401, which is enough here to show that the server is up.
    ASSERT_TRUE(eventually([&] { return !httpExchange(port, request("GET", "/")).empty(); }, 5s)) << exporter->err();
    // Base64 by hand: three bytes become a 24-bit number, cut into four digits of 6 bits. A short
    // last group is filled with zero bits and padded: a lone 'd' (100) gives 25 and 0, so "ZA==".
    const auto basic = [](const std::string& credentials) {
        static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < credentials.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, credentials.size() - i);
            unsigned v = 0;
            for (std::size_t k = 0; k < 3; ++k)
                v = v << 8 | (k < n ? static_cast<unsigned char>(credentials[i + k]) : 0);
            // n bytes need n + 1 digits; the places after them become '='.
            for (std::size_t k = 0; k < 4; ++k)
                out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
        }
        return "Authorization: Basic " + out + "\r\n";
    };
    // The wrong ones are near misses: one character short, one too many, another case in the user
    // name, no user name, text that is not base64, another scheme.
    const struct {
        std::string headers;
        int status;
    } cases[] = {
        {"", 401},
        {basic("meter:pa:ss w0rd"), 200},
        {basic("meter:pa:ss w0r"), 401},
        {basic("meter:pa:ss w0rdd"), 401},
        {basic("Meter:pa:ss w0rd"), 401},
        {basic(":pa:ss w0rd"), 401},
        {"Authorization: Basic !!!!\r\n", 401},
        {"Authorization: Bearer x\r\n", 401},
    };
    // Each from an address of its own: wrong passwords from one address are answered
    // later and later.
    int from = 0;
    for (const auto& c : cases)
        for (const char* path : {"/", "/metrics", "/api/meters", "/api/history", "/app.js", "/nowhere"}) {
            const std::string source = "127.0.2." + std::to_string(++from);
            const int s = connectFrom(source.c_str(), port);
            const std::string sent = request("GET", path, c.headers);
            ::send(s, sent.data(), sent.size(), MSG_NOSIGNAL);
            std::string answer;
            char buffer[4096];
            // Reads until the server closes, which request() asks for. A failed connection skips
            // the loop, leaves the answer empty and so fails the status check with 0.
            for (ssize_t n; s >= 0 && (n = ::read(s, buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
            ::close(s);
            // Credentials are checked before the path: /nowhere is 404 for the right user but 401
            // for others, who therefore don't learn which paths exist.
            const int expected = c.status == 200 && std::string(path) == "/nowhere" ? 404 : c.status;
            EXPECT_EQ(statusOf(answer), expected) << path << " " << c.headers;
            if (expected == 401) {
                EXPECT_EQ(headerOf(answer, "WWW-Authenticate").rfind("Basic realm=\"flowmeters\"", 0), 0u) << answer;
            }
        }
    // EventStream sends no Authorization header. next() finds no data line in the refusal and
    // returns empty; the 401 is read from the text that came.
    EventStream refused(port);
    EXPECT_EQ(refused.next(500ms), "");
    EXPECT_EQ(statusOf(refused.text()), 401);
    EXPECT_EQ(exporter->out().find("pa:ss"), std::string::npos);
    EXPECT_EQ(exporter->err(), "");
}

// Both processes read the same configuration and so want the same port. The first has to be
// answering before the second starts, otherwise it would be open which of them gets it. The second
// must exit with 1 and one message naming the address and the system's reason.
TEST(ExportHttp, StartIsRefusedWhenThePortIsTaken)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    const int port = freePort();
    box.writeConfig(httpLines(port));
    const auto first = startExport(box.config, box.dir.path + "first");
    ASSERT_TRUE(eventually([&] { return !httpGet(port, "/").empty(); }, 5s)) << first->err();
    const auto second = startExport(box.config, box.dir.path + "second");
    EXPECT_EQ(second->wait(5s), 1);
    EXPECT_EQ(second->err(), "flowmeters-export: listen for HTTP on: 'http://127.0.0.1:" + std::to_string(port)
                                 + "/': Address already in use\n");
}

// Prometheus runs with a configuration, a data directory and a port of its own in the sandbox, and
// is then asked over its query API for what it scraped.
TEST(ExportHttp, ARealPrometheusScrapesMetricsDirectly)
{
    NEED(FLOWMETERS_PROMETHEUS);
    Sandbox box(daemonSettings(2, 1, 3, 2), "");
    const int port = freePort(), prometheusPort = freePort();
    box.writeConfig(httpLines(port));
    publishReading(box.data, 0, "42.5", "1.5");
    publishReading(box.data, 1, "7", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    // A scrape each second instead of the much longer default, so that the first values are there
    // soon after the start.
    writeFile(box.dir.path + "prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: flowmeters\n"
                                               "    static_configs:\n      - targets: ['127.0.0.1:"
                                                   + std::to_string(port) + "']\n");
    Process prometheus({FLOWMETERS_PROMETHEUS, "--config.file=" + box.dir.path + "prometheus.yml",
                        "--storage.tsdb.path=" + box.dir.path + "tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                       box.dir.path + "prometheus");
    // q goes into the URL as it is, so callers percent-encode it: %7Bmeter%3D%220%22%7D stands for
    // {meter="0"}. Gives an empty string while there is no result, which lets eventually() ask
    // again.
    const auto query = [&](const std::string& q) {
        const std::string body = httpGet(prometheusPort, "/api/v1/query?query=" + q);
        // Parsing with exceptions off marks bad text as discarded instead of throwing. An empty
        // body becomes "{}", which has no "data".
        const auto answer = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("data") || answer["data"]["result"].empty())
            return std::string();
        // A sample is a pair of time and value, the value being a string; hence [1] and the
        // comparisons with text.
        return answer["data"]["result"][0]["value"][1].get<std::string>();
    };
    std::string total;
    // The wait covers Prometheus's own start as well as its first scrape.
    EXPECT_TRUE(eventually([&] { return (total = query("flowmeters_volume_litres_total%7Bmeter%3D%220%22%7D")) == "42.5"; }, 20s))
        << total << prometheus.err().substr(0, 2000);
    // 1.5 litres per minute / 60 = 0.025 litres per second.
    EXPECT_EQ(query("flowmeters_flow_litres_per_second%7Bmeter%3D%220%22%7D"), "0.025");
    EXPECT_EQ(query("up%7Bjob%3D%22flowmeters%22%7D"), "1");
    EXPECT_EQ(query("scrape_samples_scraped%7Bjob%3D%22flowmeters%22%7D"), "13"); // with flowmeters_history_in_memory
    EXPECT_EQ(exporter->err(), "");
}

// Runs the companion under strace with both outputs in use, puts load on it, stops it and goes
// through the trace. What is left after the harmless lines are dropped must be nothing.
TEST(ExportHttp, WithHttpAndMqttNothingIsWrittenToDisk)
{
    NEED(FLOWMETERS_STRACE);
    NEED(FLOWMETERS_MOSQUITTO);
    Sandbox box(daemonSettings(2, 1, 3, 2), "");
    TempDir brokerDir;
    Broker broker(brokerDir.path);
    const int port = freePort();
    box.writeConfig(httpLines(port, "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(broker.port())
                                        + "\ndevice_id = box\n"));
    publishReading(box.data, 0, "1", "0.5");
    publishReading(box.data, 1, "2", "0");
    // Every call that could write a file or change a directory, by the companion and
    // its threads.
    const std::string trace = box.dir.path + "trace";
    // Only the traced calls stop the companion (seccomp): under strace's usual stop at
    // every call, a loaded machine made its stop take longer than the wait below.
    Process exporter({FLOWMETERS_STRACE, "-f", "--seccomp-bpf", "-qq", "-o", trace, "-e",
                      "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,"
                      "truncate,link,linkat,symlink,symlinkat,chmod,fchmodat,mknod,mknodat",
                      FLOWMETERS_EXPORT_BINARY, box.config},
                     box.dir.path + "export", {"ASAN_OPTIONS=detect_leaks=0"}); // LeakSanitizer cannot run under ptrace
    // The companion is strace's child, which outlives a killed strace: it is stopped
    // here, and killed when the test ends early. strace forks probes of its own first
    // (for seccomp), so its first child may be one of those: the companion is the child
    // that runs the companion's binary.
    const pid_t companion = childRunning(exporter.pid(), FLOWMETERS_EXPORT_PROGRAM, 10s);
    // Must come before the guard below is made: kill() with 0 or -1 would reach a whole process
    // group or every process it may signal, not one companion.
    ASSERT_GT(companion, 0) << exporter.err();
    // Declared after the strace process, so it is destroyed before it, also when an ASSERT leaves
    // the test early.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            // After a normal end the companion is gone and its pid may belong to another process;
            // the kill is sent only if the pid still runs the companion's binary.
            if (runs(pid, FLOWMETERS_EXPORT_PROGRAM))
                ::kill(pid, SIGKILL);
        }
    } reap{companion};
    Subscriber subscriber(broker.port(), "flowmeters/#");
    ASSERT_TRUE(eventually([&] { return !httpGet(port, "/api/meters").empty(); }, 10s)) << exporter.err();
    // Five rounds with totals 2 to 6, each with a new event stream and requests for pages, data
    // and an unknown path. The 6 awaited from the broker below is the last round's, which shows
    // that MQTT was publishing during the trace.
    for (int k = 0; k < 5; ++k) {
        publishReading(box.data, 0, std::to_string(2 + k), "0.5");
        EventStream events(port);
        events.next(1s);
        for (const char* path : {"/", "/app.js", "/metrics", "/api/history", "/nowhere"})
            httpGet(port, path);
    }
    ASSERT_TRUE(subscriber.waitFor("flowmeters/box/meter/0/total", "6", 3s));
    // The stop goes to the companion, and strace ends with it.
    ::kill(companion, SIGTERM);
    // strace passes on the exit status of the program it ran, so 0 here means that the companion
    // stopped cleanly on SIGTERM.
    EXPECT_EQ(exporter.wait(15s), 0);
    EXPECT_FALSE(runs(companion, FLOWMETERS_EXPORT_PROGRAM)) << "the companion outlived strace";
    // Read after strace has ended, when the trace is complete.
    std::istringstream lines(readFile(trace));
    std::vector<std::string> writes;
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        ++calls;
        const bool opens = line.find("open") != std::string::npos && line.find('(') < line.find("open") + 8;
        // An open that asks for writing, or that may create the file, stays in the list of writes.
        if (opens && line.find("O_WRONLY") == std::string::npos && line.find("O_RDWR") == std::string::npos
            && line.find("O_CREAT") == std::string::npos)
            continue; // opened for reading
        // When threads overlap, strace splits a call in two lines; the first has the arguments and
        // is judged by itself, the "resumed" one would count it twice. "+++" lines report the end
        // of a process or thread.
        if (line.find("resumed>") != std::string::npos || line.find("+++") != std::string::npos)
            continue;
        if (line.find("/tsan.rodata.") != std::string::npos)
            continue; // ThreadSanitizer's runtime, in the sanitizer build: a scratch file of its own
        writes.push_back(line);
    }
    // An empty trace would also have no writes; this shows that strace was in fact recording.
    EXPECT_GT(calls, 10) << readFile(trace); // the readings were opened
    // Comparing with an empty list, instead of testing for emptiness, prints the offending calls
    // on failure.
    EXPECT_EQ(writes, std::vector<std::string>{}) << readFile(trace);
}

// A thread feeds the daemon pulses while a node script drives the browser and is handed the
// companion's binary to run. The history file is filled and closed beforehand, and the sums the
// page should show are worked out here and passed to the script in its environment.
TEST_F(Binary, ExportPageInChromiumShowsTheDaemonsReadingsLive)
{
    NEED(FLOWMETERS_CHROMIUM);
    NEED(FLOWMETERS_NODE);
    const char* home = std::getenv("HOME");
    // The environment variable wins; otherwise the directory is the cache under HOME, or under
    // /root when HOME is not set.
    const std::string puppeteer = std::getenv("FLOWMETERS_PUPPETEER") ? std::getenv("FLOWMETERS_PUPPETEER")
                                : std::string(home ? home : "/root") + "/.cache/flowmeters/node/node_modules/puppeteer-core";
    if (!exists(puppeteer + "/package.json")) {
        // The command .ci/run uses, taken from it, with the directory the test looks in.
        const std::string suffix = "/node_modules/puppeteer-core";
        // npm's --prefix wants the directory above node_modules, so that part is taken off when
        // the path ends with it.
        const std::string prefix = puppeteer.ends_with(suffix) ? puppeteer.substr(0, puppeteer.size() - suffix.size())
                                                               : puppeteer;
        std::istringstream ci(readFile(std::string(FLOWMETERS_SOURCE_DIR) + "/.ci/run"));
        std::string command;
        for (std::string line; std::getline(ci, line);)
            if (line.find("npm install --prefix \"$node_dir\"") != std::string::npos)
                command = replaceAll(line.substr(line.find("npm install")), "\"$node_dir\"", "'" + prefix + "'");
        GTEST_SKIP() << "puppeteer-core is not in " << puppeteer << "; install it there with: "
                     << (command.empty() ? "the npm install line of .ci/run" : command);
    }
    // The shipped settings (litres, the rate per hour) with two meters: meter 0 named and
    // flowing at rates that change every second, meter 1 a drip, a pulse every 2 s.
    const std::string shipped = shippedSettings(2, {"17", "27"});
    ASSERT_NE(shipped, "") << "packaging/settings.txt lost its meter count or GPIO slots";
    writeSettings(shipped);
    writeFile(work + "meters.conf", "meter_0_name = Garden\n");
    Daemon daemon(work, data);
    // Shared with the pulse thread, which looks at it every 100 ms, so the join at the end is not
    // held up by a whole second's sleep.
    std::atomic<bool> pulsing = true;
    // The driver asks for the daemon to stop by making this file.
    const std::string stopDaemon = root.path + "stop-daemon";
    std::thread pulses([&] {
        for (int second = 0; pulsing; ++second) {
            // The daemon is killed from this thread, the one that also sends to it, so no pulse is
            // sent to it afterwards.
            if (exists(stopDaemon)) {
                daemon.kill();
                break;
            }
            // The count runs through five steps of 9 and goes up by 15 each minute for four
            // minutes: second 0 sends 30, second 4 sends 66, second 63 sends 30 + 27 + 15 = 72. It
            // stays between 30 and 111.
            daemon.send("17 " + std::to_string(30 + 9 * (second % 5) + 15 * (second / 60 % 4)) + " 1000");
            if (second % 2 == 0)
                daemon.send("27 1 1000");
            for (int k = 0; k < 10 && pulsing; ++k)
                std::this_thread::sleep_for(100ms);
        }
    });
    const int port = freePort();
    const std::string config = root.path + "export.conf", history = root.path + "history.sqlite";
    // Leak rules with short periods, so that each fires while the page is open.
    writeFile(config, "settings_file = " + work + "settings.txt\ndata_directory = " + data + "\n" + httpLines(port)
                          + "continuous_flow_seconds = 2\ncontinuous_flow_pause_seconds = 3\nlarge_draw_litres = 1\n"
                            "night_hours = 0-24\nnight_litres = 0.5\nhistory_file = " + history + "\n");
    ::chmod(config.c_str(), 0600);
    // A year and a month of hours before this one, seeded into the history file: the page's
    // daily and monthly bars (all meters) must be their local days' and months' sums. The
    // stored totals are above the daemon's, so its first reading is a reset, no use.
    const std::time_t now = std::time(nullptr);
    std::tm local;
    ::localtime_r(&now, &local);
    // The start of the current local hour. Taking off local minutes, not UTC ones, keeps it right
    // in time zones that are shifted by half an hour.
    const std::int64_t thisHour = now - local.tm_min * 60 - local.tm_sec;
    std::map<std::string, double> days, months; // litres by local YYYY-MM-DD, YYYY-MM
    std::vector<HourRecord> seeded;
    // 400 days of 24 hours are 9600 hours, with a record for each of the two meters. The current
    // hour is left out, as the companion fills it itself.
    for (std::int64_t start = thisHour - 400 * 86400; start < thisHour; start += 3600) {
        const std::time_t t = start;
        std::tm l;
        ::localtime_r(&t, &l);
        char day[16], month[8];
        std::strftime(day, sizeof day, "%Y-%m-%d", &l);
        std::strftime(month, sizeof month, "%Y-%m", &l);
        // The amounts differ by day and by month, so a bar put in the wrong place shows. On 7
        // March meter 0 gets 0.25 × 3 = 0.75 L an hour and meter 1 0.5 × 3 = 1.5 L. Multiples of
        // 0.25 are exact in binary, so the sums don't depend on the order of adding.
        const double litres[2] = {0.25 * (l.tm_mday % 5 + 1), 0.5 * (l.tm_mon + 1)};
        for (int m = 0; m < 2; ++m) {
            seeded.push_back({m, start, litres[m], 1e12, static_cast<double>(start), false});
            days[day] += litres[m];
            months[month] += litres[m];
        }
    }
    openStore(history, static_cast<double>(thisHour - 400 * 86400));
    ASSERT_TRUE(writeHourRecords(seeded));
    // The store must be closed before the driver starts, so that the companion finds a finished
    // file that nobody else holds open.
    closeStore();
    // The 29 days before today and 11 months before this one, oldest first, in litres.
    std::string expected = "{\"days\":[";
    // Today is left out because the running daemon keeps adding to it; the same goes for the
    // current month below.
    for (int d = 29; d >= 1; --d) {
        std::tm l = local;
        // The day may become 0 or negative; mktime carries it into the month before. 3 March less
        // 5 days is day -2, which is 26 February in a common year.
        l.tm_mday -= d;
        // At noon a clock change of an hour cannot move the result to a neighbouring date; -1 lets
        // mktime find out whether summer time applies on that day.
        l.tm_hour = 12;
        l.tm_isdst = -1;
        const std::time_t t = std::mktime(&l);
        ::localtime_r(&t, &l);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &l);
        // to_string writes six decimals, and a day without records is created as 0 by the map. The
        // last round closes the array and opens the next one instead of adding a comma.
        expected += std::to_string(days[day]) + (d > 1 ? "," : "],\"months\":[");
    }
    for (int mo = 11; mo >= 1; --mo) {
        std::tm l = local;
        // The day is set to 1 before the month is changed: 31 March less one month would be 31
        // February, which mktime turns into a date in March.
        l.tm_mday = 1;
        l.tm_mon -= mo;
        l.tm_hour = 12;
        l.tm_isdst = -1;
        const std::time_t t = std::mktime(&l);
        ::localtime_r(&t, &l);
        char month[8];
        std::strftime(month, sizeof month, "%Y-%m", &l);
        expected += std::to_string(months[month]) + (mo > 1 ? "," : "]}");
    }
    // The page is opened only when both meters have a total, so that the script finds readings of
    // both from the start.
    ASSERT_TRUE(eventually([&] { return reading("totalFlow", 0) > 0 && reading("totalFlow", 1) > 0; }, 5s))
        << daemon.err();
    const std::string screenshot = std::string(FLOWMETERS_BUILD_DIR) + "/page-screenshot.png";
    Process driver({FLOWMETERS_NODE, std::string(FLOWMETERS_SOURCE_DIR) + "/tests/page/page_test.cjs",
                    FLOWMETERS_EXPORT_BINARY, config, "http://127.0.0.1:" + std::to_string(port) + "/", data, "2",
                    screenshot, root.path + "export"},
                   root.path + "driver",
                   {"FLOWMETERS_PUPPETEER=" + puppeteer, "FLOWMETERS_STOP_DAEMON=" + stopDaemon,
                    "FLOWMETERS_PAGE_HISTORY=" + expected, "FLOWMETERS_PAGE_UNITS=L/h L"});
    // Lets a longer run of the page script be asked for; its seconds are added to the 90 s limit.
    const char* longer = std::getenv("FLOWMETERS_PAGE_SECONDS");
    const auto status = driver.wait(90s + std::chrono::seconds(longer ? std::atoi(longer) : 0));
    // The flag goes down first, otherwise join() would wait for a thread that does not end.
    pulsing = false;
    pulses.join();
    std::cout << driver.out();
    EXPECT_EQ(status, 0) << driver.out() << driver.err() << readFile(root.path + "export1.err");
    EXPECT_EQ(driver.out().find("FAILED"), std::string::npos);
    EXPECT_EQ(readFile(root.path + "export1.err") + readFile(root.path + "export2.err"), "");
    EXPECT_TRUE(exists(screenshot));
    EXPECT_TRUE(exists(stopDaemon)); // the driver got as far as the stale readings
}

// Measures whether regular clients, the event stream and the MQTT link keep their pace while idle
// connections, a flood and malformed requests arrive together. Threads feed the daemon, watch the
// events and send the requests; the counters and gaps they gather are judged after all of them
// have been joined.
TEST_F(Binary, ExportHttpKeepsServingThroughHostileClients)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // Two meters flowing; the companion serves HTTP and publishes to a broker.
    writeSettings(settings(2, "17,27", "4.5,1,3,2,0"));
    Daemon daemon(work, data);
    // Stops the pulse thread and the event watcher alike.
    std::atomic<bool> running = true;
    std::thread pulses([&] {
        while (running) {
            daemon.send("17 45 1000");
            daemon.send("27 9 1000");
            for (int k = 0; k < 10 && running; ++k)
                std::this_thread::sleep_for(100ms);
        }
    });
    TempDir scratch;
    Broker broker(scratch.path);
    const int port = freePort();
    const std::string config = writeExportConfig(scratch.path + "export.conf", work, data, port, broker.port());
    const auto exporter = startExport(config, scratch.path + "export");
    Subscriber subscriber(broker.port(), "flowmeters/#");
    ASSERT_TRUE(eventually([&] { return !subscriber.payloads("flowmeters/pi/meter/0/total").empty(); }, 6s)) << exporter->err();
    ASSERT_TRUE(eventually([&] { return statusOf(httpExchange(port, request("GET", "/api/meters"))) == 200; }, 2s));
    // Taken after the first answers and with the broker link up, but before the load, so the
    // growth measured later is the load's.
    const long rssBefore = statusKiB(exporter->pid(), "VmRSS");

    // A browser's event stream, whose gaps show any delay of the updates.
    EventStream events(port);
    ASSERT_NE(events.next(3s), "");
    // Written by the watcher thread alone and read here after its join, so they need no lock.
    std::vector<double> eventGaps, updateGaps; // s between events as they came, between the daemon's updates
    std::thread watcher([&] {
        auto last = std::chrono::steady_clock::now();
        double lastUpdate = 0;
        while (running) {
            const std::string event = events.next(3s);
            if (event.empty())
                continue;
            const auto now = std::chrono::steady_clock::now();
            eventGaps.push_back(std::chrono::duration<double>(now - last).count());
            last = now;
            // The time of the daemon's own update, not of the event's arrival. Gaps between these
            // show whether the daemon was slow, which keeps its delays apart from the companion's.
            const double updated = nlohmann::json::parse(event)["meters"][0]["updated"].get<double>();
            // The first event has no update before it to measure from.
            if (lastUpdate > 0)
                updateGaps.push_back(updated - lastUpdate);
            lastUpdate = updated;
        }
    });

    // 500 idle connections from another loopback address, each sending half a request.
    std::vector<int> idle;
    for (int k = 0; k < 500; ++k) {
        const int s = connectFrom("127.0.0.2", port);
        if (s >= 0) {
            ::send(s, "GET / HTTP/1.1\r\nHost: x\r\n", 26, MSG_NOSIGNAL);
            idle.push_back(s);
        }
    }
    // 1000 requests a second for 10 s from two threads, a new connection each; a third
    // sends oversized headers, paths with "..", and methods other than GET and HEAD.
    std::atomic<int> answered = 0, failed = 0, refusedRight = 0, refusedWrong = 0;
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < 2; ++t)
        clients.emplace_back([&, t] {
            for (int k = 0; k < 5000; ++k) {
                // Request k of thread t is due at 2k + t ms: one thread takes the even
                // milliseconds, the other the odd ones, the last at 9.999 s. The times are
                // absolute, so a slow answer does not push back the rest; late requests follow at
                // once.
                std::this_thread::sleep_until(start + std::chrono::microseconds(2000 * k + 1000 * t));
                const std::string answer = httpExchange(port, request("GET", k % 2 ? "/metrics" : "/api/meters"));
                (statusOf(answer) == 200 ? answered : failed)++;
            }
        });
    const std::string big(65536, 'x');
    clients.emplace_back([&] {
        // The POST announces 100000 bytes but sends 65536, so its 405 has to come without waiting
        // for the rest of the body.
        const std::pair<std::string, int> bad[] = {
            {request("GET", "/", "X-Big: " + big + "\r\n"), 431},
            {request("GET", "/../../../etc/passwd"), 404},
            {request("GET", "/%2e%2e/%2e%2e/etc/shadow"), 404},
            {request("POST", "/api/meters", "Content-Length: 100000\r\n") + big, 405},
            {request("DELETE", "/"), 405},
            {request("TRACE", "/"), 405},
        };
        for (int k = 0; std::chrono::steady_clock::now() < start + 10s; ++k) {
            // Goes through the six requests in turn until 10 s after the common start, at most one
            // every 5 ms.
            const auto& [text, status] = bad[static_cast<std::size_t>(k) % std::size(bad)];
            const int got = statusOf(httpExchange(port, text));
            (got == status ? refusedRight : refusedWrong)++;
            std::this_thread::sleep_for(5ms);
        }
    });
    for (std::thread& c : clients)
        c.join();
    // Taken before the wait for the idle connections, so it covers just the flood. Well over 10 s
    // would mean that answers fell behind the schedule.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The idle connections end once their request head is late.
    int kept = 0;
    // The result of eventually() is not needed: kept holds the count of the last round and is
    // checked below, where the figures have been printed first.
    eventually([&] {
        kept = 0;
        for (int s : idle) {
            pollfd p{s, POLLIN | POLLRDHUP, 0};
            // poll with no wait returns 0 when nothing has happened on the socket, which means the
            // server has neither answered nor closed it; that connection counts as still open.
            kept += ::poll(&p, 1, 0) == 0;
        }
        return kept == 0;
    }, std::chrono::seconds(httpHeadSeconds + 5));
    for (int s : idle)
        ::close(s);
    // VmHWM is the highest resident size since the start, so it also catches a peak during the
    // flood that has gone down again.
    const long rssAfter = statusKiB(exporter->pid(), "VmRSS"), peak = statusKiB(exporter->pid(), "VmHWM");
    const std::string afterwards = httpExchange(port, request("GET", "/api/meters"));
    // The watcher may sit in next() for up to 3 s before it sees the flag. Both threads must have
    // ended before their results are read.
    running = false;
    watcher.join();
    pulses.join();

    double worstGap = 0, worstUpdate = 0;
    for (std::size_t k = 1; k < eventGaps.size(); ++k) // the first gap spans the set-up
        worstGap = std::max(worstGap, eventGaps[k]);
    for (const double gap : updateGaps)
        worstUpdate = std::max(worstUpdate, gap);
    // Printed before the checks, so the figures are there whether the test passes or fails.
    std::cout << "figure: " << answered << " of 10000 requests answered 200 in " << seconds << " s, " << failed
              << " not; " << refusedRight << " hostile requests refused as they should be, " << refusedWrong
              << " otherwise; " << kept << " of " << idle.size() << " idle connections from one address still open "
              << httpHeadSeconds + 5 << " s after the flood; RSS " << rssBefore << " KiB before, "
              << rssAfter << " KiB after, peak " << peak << " KiB; " << eventGaps.size()
              << " events, longest gap " << worstGap << " s; longest gap between the daemon's updates " << worstUpdate
              << " s" << std::endl;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(answered, 10000);
    EXPECT_EQ(refusedWrong, 0);
    // Guards against a hostile client that hardly ran: no wrong answers would mean little after a
    // handful of requests.
    EXPECT_GT(refusedRight, 100);
    EXPECT_EQ(kept, 0);
    EXPECT_LT(seconds, 12);
    EXPECT_EQ(statusOf(afterwards), 200);
// AddressSanitizer holds freed memory back (up to 256 MiB), ThreadSanitizer shadows
// every connection's mapped memory: RSS tells nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under an emulator the process measured is the emulator, with its translated code.
    if (std::string_view(FLOWMETERS_EMULATOR).empty()) {
        // At most 8 MiB of growth, and 32 MiB at the peak, after 500 idle connections and 10000
        // requests.
        EXPECT_LT(rssAfter, rssBefore + 8192) << "KiB";
        EXPECT_LT(peak, 32768) << "KiB";
    }
#endif
    // The daemon's updates came through at their pace: one event a second.
    EXPECT_GE(eventGaps.size(), 9u);
    // Half a second above the daemon's pace. The limit on the daemon's own gaps after it shows,
    // when this one fails, whether the delay arose there.
    EXPECT_LT(worstGap, 1.5);
    EXPECT_LT(worstUpdate, 1.2);
    // The broker link stayed up: no "offline", the totals kept coming.
    EXPECT_EQ(subscriber.payloads("flowmeters/pi/availability"), std::vector<std::string>{"online"});
    // The flood alone lasts 10 s with an update each second, so a link that kept up has delivered
    // at least ten totals.
    EXPECT_GE(subscriber.payloads("flowmeters/pi/meter/0/total").size(), 10u);
    EXPECT_EQ(exporter->err(), "");
    EXPECT_EQ(daemon.err(), "");
}
