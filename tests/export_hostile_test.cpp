// flowmeters-export's HTTP server against hostile pages and clients, the built binary on
// the loopback: Host names it does not answer for (DNS rebinding, in Debian's chromium
// too), requests it must refuse, floods of connections from one address and from many
// while /metrics is scraped, streams nobody reads, and password guessing.
#include "export_tools.h"

#include "config/startuperror.h"
#include "export/exportconfig.h"
#include "export/http.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the code from offset 9, just past a prefix such as "HTTP/1.1 ", so "HTTP/1.1 421 ..."
// gives 421. An empty, short or foreign answer gives 0, which callers read as no answer at all.
int statusOf(const std::string& response)
{
    return response.size() > 12 && response.rfind("HTTP/1.", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// The whole answer to request sent from source, read until the server closes (or 5 s).
std::string exchangeFrom(const char* source, int port, const std::string& request)
{
    const int s = connectFrom(source, port);
    if (s < 0)
        return "";
    // The limit holds for each read, not for their sum: an answer arriving in pieces may take
    // longer than 5 s in all.
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string response;
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return; without it SIGPIPE would kill the test program.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Ends at the server's close, a reset or the timeout, and what had arrived by then is
        // still returned. A request that lets the connection stay open therefore costs the full
        // wait.
        for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;)
            response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    return response;
}

// The headers passed in must each end with CRLF, since the last CRLF added here is the empty line
// that ends the head. An empty host still sends a Host header, with no value, which is a different
// case from leaving it out.
std::string get(const std::string& path, const std::string& headers = "", const std::string& host = "127.0.0.1")
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers + "\r\n";
}

// Encodes three bytes at a time as one 24-bit number cut into four 6-bit digits. For "me" the
// number is 0x6D6500, its digits are 27, 22 and 20, and the result is "bWU=". The text may hold
// NUL bytes, as its length comes from the string.
std::string base64(const std::string& text)
{
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Only the last group can be shorter than three bytes; its missing bytes count as 0.
        const std::size_t n = std::min<std::size_t>(3, text.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0);
        // n bytes fill n + 1 digits, hence k <= n: one byte gives two digits and "==", two give
        // three and "=", three give four.
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// Reads one number from the kernel's status file of a process, such as VmRSS in KiB. Gives -1 when
// the field is not there, which leaves a maximum taken over several samples as it was.
long statusKiB(pid_t pid, const std::string& field)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
    // The newline and the colon make the whole field name match, not a part of a longer one; they
    // are also the 2 added to skip to the value. atol then passes over the blanks and stops before
    // the unit.
    const std::size_t at = text.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size() + 2);
}

// Whether the server has ended the connection (reset, or closed and its data read).
bool ended(int s)
{
    // POLLRDHUP is reported only when asked for, POLLHUP and POLLERR always. The timeout of 0
    // makes this a look at the present state, so it can run over hundreds of sockets in a loop.
    pollfd p{s, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return true;
    // For a socket on which poll showed nothing, a pending error also counts as an end. Reading
    // SO_ERROR clears it.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size);
    return error != 0;
}

// The companion on 127.0.0.1:port with one meter published.
struct Companion {
    // Members are destroyed in reverse order, so process goes before the box whose config and data
    // it was started on.
    Sandbox box{daemonSettings(1, 1, 3, 3), ""};
    int port = freePort();
    std::unique_ptr<Process> process;
    explicit Companion(const std::string& more = "", const std::string& address = "127.0.0.1")
    {
        // The config and the first reading are written before the process starts. The text in more
        // comes last and must consist of whole lines.
        box.writeConfig("http_address = " + address + "\nhttp_port = " + std::to_string(port) + "\n" + more);
        publishReading(box.data, 0, "1", "0.5");
        process = startExport(box.config, box.dir.path + "export");
    }
    bool up() const
    {
        return eventually([&] { return statusOf(exchangeFrom("127.0.0.1", port, get("/", basicHeader()))) != 0; }, 10s);
    }
    std::string basicHeader() const { return auth.empty() ? "" : "Authorization: Basic " + base64(auth) + "\r\n"; }
    std::string auth; // user:password, when the config sets them
};

} // namespace

// Each Host value is tried on three paths. The table expects names to match whatever their case,
// with or without a final dot, and with any well-formed port: "FLOW.example.org.:443" is
// flow.example.org. A malformed port or bracket is refused even after a name that would match.
TEST(ExportHostile, OnlyHostNamesOfThisServerAreAnswered)
{
    // One byte is held back so that the zeroed array stays terminated even if the host name is
    // cut.
    char own[256] = {};
    ::gethostname(own, sizeof own - 1);
    const std::string host = own;
    Companion companion("http_hosts = flow.example.org, Meters.Home.Arpa.\n");
    ASSERT_TRUE(companion.up()) << companion.process->err();
    const std::string port = std::to_string(companion.port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1", 200},
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1:1", 200}, // another port: an SSH tunnel's local one
        {"127.0.0.1.", 200},
        {"localhost:" + port, 200},
        {"LocalHost.", 200},
        {host, 200},
        {host + ".local:" + port, 200},
        {"flow.example.org", 200},
        {"FLOW.example.org.:443", 200},
        {"meters.home.arpa", 200},
        {"evil.example", 421},
        {"evil.example:" + port, 421},
        {"localhost.evil.example", 421},
        {"flow.example.org.evil.example", 421},
        {"127.0.0.2", 421}, // listening on 127.0.0.1 alone
        {"[::1]:" + port, 421},
        {"[::1", 421},
        {"::1", 421},
        {"127.0.0.1:80x", 421},
        {"127.0.0.1:123456", 421},
        {"", 421},
    };
    for (const auto& c : cases)
        for (const char* path : {"/", "/metrics", "/api/meters"}) {
            const std::string answer = exchangeFrom("127.0.0.1", companion.port, get(path, "", c.host));
            EXPECT_EQ(statusOf(answer), c.status) << "Host: " << c.host << " " << path << "\n" << answer.substr(0, 300);
            if (c.status == 421) {
                // The body starts four characters after the start of the empty line. Comparing it
                // whole shows that a refusal carries nothing of the page or the meters.
                EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "this server does not answer for that host name\n");
            }
        }
    // /events refused too; an HTTP/1.0 request without Host answered.
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", companion.port, get("/events", "", "evil.example:" + port))), 421);
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", companion.port, "GET /metrics HTTP/1.0\r\n\r\n")), 200);
    // Refusing a request must not make the program write to its error output.
    EXPECT_EQ(companion.process->err(), "");

    // Listening on every address: the addresses of this host are its names too.
    Companion all("", "0.0.0.0");
    ASSERT_TRUE(all.up()) << all.process->err();
    for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
             {"127.0.0.1", 200}, {"127.0.0.2:" + std::to_string(all.port), 200}, {"localhost", 200}, {"192.0.2.1", 421},
             {"evil.example", 421}})
        EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", all.port, get("/metrics", "", name))), status) << name;
    // On every IPv6 and IPv4 address (where the host has IPv6): IPv4 clients too.
    Companion six("", "::");
    // Without IPv6 the listener cannot come up; that is a property of the machine, so the
    // remaining cases are left out instead of failing.
    if (!six.up()) {
        std::cout << "no IPv6 listener here, its Host cases left out: " << six.process->err() << std::endl;
        return;
    }
    for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
             {"[::1]", 200}, {"[::1]:" + std::to_string(six.port), 200}, {"127.0.0.1", 200}, {"[2001:db8::1]", 421},
             {"[::ffff:192.0.2.1]", 421}, {"evil.example", 421}})
        EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", six.port, get("/metrics", "", name))), status) << name;
}

// Runs the parser inside the test, without the built binary. A value is either taken, and then its
// names are compared, or refused with StartupError, and then the message is.
TEST(ExportHostile, HttpHostsTakesNamesAndAddressesWithoutPorts)
{
    // Taken names come out in lower case, without a final dot or the brackets of an IPv6 address,
    // and blanks separate them as well as commas: the second value gives three names. One bad name
    // refuses the whole list, as "ok.example, *.example" shows.
    const struct {
        std::string value;
        std::vector<std::string> names;
        std::string error; // empty: taken
    } cases[] = {
        {"flow.example.org, pi.home.arpa", {"flow.example.org", "pi.home.arpa"}, ""},
        {"Flow.Example.ORG.  [fd00::1],10.0.0.7", {"flow.example.org", "fd00::1", "10.0.0.7"}, ""},
        {"", {}, ""},
        {"flow.example.org:443", {}, "'flow.example.org:443': allowed host names and numeric addresses, without a port"},
        {"http://flow.example.org", {}, "'http://flow.example.org': allowed host names and numeric addresses, without a port"},
        {"a..b", {}, "'a..b': allowed host names and numeric addresses, without a port"},
        {"ok.example, *.example", {}, "'*.example': allowed host names and numeric addresses, without a port"},
    };
    for (const auto& c : cases) {
        std::istringstream in("http_hosts = " + c.value + "\n");
        // Both ways out are checked: a bad value that is taken fails on the non-empty error, and a
        // good one that is refused fails on the message.
        try {
            EXPECT_EQ(parseExportConfig(in, "export.conf").httpHosts, c.names) << c.value;
            EXPECT_EQ(c.error, "") << c.value;
        } catch (const StartupError& e) {
            // The cut is after the first ": ", so the comparison starts at the config's name.
            const std::string said = e.what(); // after the program's name
            EXPECT_EQ(said.substr(said.find(": ") + 2), "export.conf line 1: http_hosts: " + c.error) << c.value;
        }
    }
}

TEST(ExportHostile, ChromiumGetsNoPageUnderARebindingName)
{
    NEED(FLOWMETERS_CHROMIUM);
    Companion companion;
    ASSERT_TRUE(companion.up()) << companion.process->err();
    TempDir profile;
    // The page as chromium loads it, evil.example resolving to 127.0.0.1 as a rebound
    // name would.
    const auto load = [&](const std::string& url, std::string& dom) {
        // A proxy would resolve evil.example itself, past the mapping, so none is used. Chromium
        // will not run its sandbox as root, hence the extra switch there. Its error output is
        // dropped to keep dom to the page alone, and a hang ends as a non-zero status from
        // timeout.
        return shell("timeout 60 " + std::string(FLOWMETERS_CHROMIUM)
                         + " --headless --disable-gpu --no-first-run --no-proxy-server --disable-background-networking"
                           " --disable-component-update --disable-sync"
                         + (::geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=" + profile.path
                         + " '--host-resolver-rules=MAP evil.example 127.0.0.1' --dump-dom " + url + " 2>/dev/null",
                     &dom);
    };
    std::string own, rebound;
    // The first load proves that the mark looked for is in the real page; otherwise its absence
    // from the second would mean nothing.
    ASSERT_EQ(load("http://127.0.0.1:" + std::to_string(companion.port) + "/", own), 0) << own;
    EXPECT_NE(own.find("id=\"status\""), std::string::npos) << own; // the page, under its own name
    ASSERT_EQ(load("http://evil.example:" + std::to_string(companion.port) + "/", rebound), 0) << rebound;
    EXPECT_EQ(rebound.find("id=\"status\""), std::string::npos) << rebound;
    // The refusal text shows that the request reached the server, and that the mark is not missing
    // merely because the browser failed to connect.
    EXPECT_NE(rebound.find("this server does not answer for that host name"), std::string::npos) << rebound;
}

// Sends heads that an ordinary client library would not produce. With a password set, the table
// also shows an order of checks: two equal lengths without credentials get 400, not 401, so
// framing is judged before the password.
TEST(ExportHostile, RawRequestsGetTheirStatus)
{
    Companion companion("http_user = meter\nhttp_password = s3cret\n");
    // Only tells the test what to send; it has to agree with the two config lines above.
    companion.auth = "meter:s3cret";
    ASSERT_TRUE(companion.up()) << companion.process->err();
    const std::string right = companion.basicHeader();
    std::string parameters;
    // Builds ?p0=1&p1=1 and so on up to &p225=1, 1472 bytes in all.
    for (int k = 0; k < 226; ++k)
        parameters += (k ? "&p" : "?p") + std::to_string(k) + "=1";
    // A complete request with the right password, to be hidden in the body of another. A server
    // going by the first length, 0, would take it as a second request and answer it too.
    const std::string smuggled = get("/metrics", right);
    // The strings with a NUL are built with an explicit length, 14 and 13 bytes, because the
    // constructor would otherwise stop at the NUL. A server comparing only up to the NUL would see
    // the right password in the first of them.
    const struct {
        std::string what, request;
        int status;
    } cases[] = {
        {"a right password", get("/metrics", right), 200},
        {"the scheme in lower case", get("/metrics", "Authorization: basic " + base64("meter:s3cret") + "\r\n"), 200},
        {"the scheme in capitals", get("/metrics", "Authorization: BASIC  " + base64("meter:s3cret") + "\r\n"), 200},
        {"a NUL inside the password", get("/metrics", "Authorization: Basic " + base64(std::string("meter:s3cret\0x", 14)) + "\r\n"), 401},
        {"a NUL inside the user", get("/metrics", "Authorization: Basic " + base64(std::string("meter\0:s3cret", 13)) + "\r\n"), 401},
        {"two lengths, one of them 0, and a request as body",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + right + "Content-Length: 0\r\nContent-Length: "
             + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 400},
        {"two equal lengths", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\n" + right + "\r\n", 400},
        {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n" + right + "\r\n", 200},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + right + "\r\n", 400},
        {"226 query parameters", get("/metrics" + parameters, right), 414},
        {"a few query parameters", get("/metrics?a=1&b=2", right), 200},
        {"an encoded NUL in the path", get("/metrics%00x", right), 404},
        {"an encoded NUL at the path's end", get("/metrics%00", right), 404},
        {"an encoded letter", get("/%6detrics", right), 200},
    };
    for (const auto& c : cases) {
        const std::string answer = exchangeFrom("127.0.0.1", companion.port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        // One answer alone: nothing after the request was taken as another.
        EXPECT_EQ(answer.find("\nHTTP/1."), std::string::npos) << c.what << "\n" << answer;
    }
    // A refusal must not cost the process either: it has to be alive after the whole table.
    EXPECT_TRUE(companion.process->running());
    EXPECT_EQ(companion.process->err(), "");
}

TEST(ExportHostile, WrongPasswordsFromOneAddressAreSlowedAlone)
{
    Companion companion("http_user = meter\nhttp_password = s3cret\n");
    companion.auth = "meter:s3cret";
    ASSERT_TRUE(companion.up()) << companion.process->err();
    const std::string wrong = get("/metrics", "Authorization: Basic " + base64("meter:guess") + "\r\n");
    std::vector<double> took;
    // Each exchange is finished before the next starts, so its time is the server's delay for that
    // guess. The delay must stay below the 5 s read limit, or the status would come back as 0.
    for (int k = 0; k < 10; ++k) {
        const auto start = Clock::now();
        EXPECT_EQ(statusOf(exchangeFrom("127.0.0.3", companion.port, wrong)), 401);
        took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::string times;
    for (double t : took)
        times += std::to_string(t) + " ";
    EXPECT_GE(took[9], 1.0) << times;
    // Growth is checked over four guesses, not from one to the next, so a delay that has reached
    // its ceiling or a little jitter does not fail the test.
    EXPECT_GT(took[9], took[5]) << times;
    // While the next wrong ones from there wait, others are answered at once: a right
    // password from another address, and a request without one.
    std::vector<std::thread> guessers;
    // Counts every status other than 429 as refused, even a missing answer; only tooMany is
    // checked below.
    std::atomic<int> tooMany = 0, refused = 0;
    for (int k = 0; k < 8; ++k)
        guessers.emplace_back([&] {
            const int status = statusOf(exchangeFrom("127.0.0.3", companion.port, wrong));
            (status == 429 ? tooMany : refused)++;
        });
    // Gives the eight guesses time to reach the server and start waiting; timing the right
    // password earlier might measure an idle server.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.2", companion.port, get("/metrics", companion.basicHeader()))), 200);
    const double rightTook = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.4", companion.port, get("/metrics"))), 401);
    // Joined before the counters are read, and while the locals the threads refer to still exist.
    for (std::thread& t : guessers)
        t.join();
    EXPECT_LT(rightTook, 1.0) << times; // the wrong ones now wait 4 s
    // Only a few of one address's wrong answers wait at once; the others are refused
    // unchecked.
    EXPECT_GE(tooMany, 8 - static_cast<int>(httpAuthHeld));
    std::cout << "figure: wrong guesses from one address answered after " << times << "s; a right one from another in "
              << rightTook << " s; " << tooMany << " of 8 at once refused with 429" << std::endl;
    EXPECT_EQ(companion.process->err(), "");
}

// Four streams are opened and left unread while updates go on, until the server has ended them
// all. A fifth that keeps reading comes from the same address, so a server that punished the
// address rather than the stream would fail.
TEST(ExportHostile, NeverReadStreamsAreClosed)
{
    Companion companion;
    ASSERT_TRUE(companion.up()) << companion.process->err();
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    std::vector<int> ignored;
    for (int k = 0; k < 4; ++k) {
        // The small receive buffer fills after a few updates, so the unsent data soon collects on
        // the server's side, where the limit under test is.
        ignored.push_back(connectFrom("127.0.0.2", companion.port, 2048));
        ASSERT_GE(ignored.back(), 0);
        ::send(ignored.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    const int reader = connectFrom("127.0.0.2", companion.port);
    ::send(reader, request.data(), request.size(), MSG_NOSIGNAL);
    std::string read;
    // The meter starts at 1 and the first update publishes 2, so after n updates the last value is
    // n + 1: five updates end at 6. The expected litres further down rely on this.
    int updates = 0;
    // The condition does the work itself: each try publishes an update, waits, drains the reader
    // and then looks at the four streams.
    const bool closed = eventually([&] {
        publishReading(companion.box.data, 0, std::to_string(2 + updates++), "0.5");
        std::this_thread::sleep_for(100ms);
        char buffer[65536];
        for (ssize_t n; (n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            read.append(buffer, static_cast<std::size_t>(n));
        // Only looks at the sockets; reading from them would make room and keep the streams alive.
        return std::all_of(ignored.begin(), ignored.end(), ended);
    }, 20s);
    EXPECT_TRUE(closed) << updates << " updates";
    // The stream that is read stays, and gets the last update.
    const std::string last = "\"litres\":" + std::to_string(updates + 1);
    // The last update may still be on its way when the others are closed, so reading goes on for
    // up to 5 s.
    EXPECT_TRUE(eventually([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            read.append(buffer, static_cast<std::size_t>(n));
        return read.find(last) != std::string::npos;
    }, 5s)) << last << "\n" << read.substr(read.size() > 600 ? read.size() - 600 : 0);
    EXPECT_FALSE(ended(reader));
    std::cout << "figure: 4 streams never read (2 KiB receive buffers) closed after " << updates << " updates" << std::endl;
    for (int s : ignored)
        ::close(s);
    ::close(reader);
    EXPECT_EQ(companion.process->err(), "");
}

// Several threads share one flag: one scrapes, one publishes, one reads streams and one trickles
// heads, while the main thread waits for the slow heads to be ended. The state of the sockets is
// counted before anything is stopped.
TEST(ExportHostile, MetricsAnswersThroughFloodsFromOneAddressAndMany)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit towards the hard one, to 4096 at most. This comes before the companion
    // starts, because a child process inherits its limits.
    if (files.rlim_cur < 3000 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2000)
        GTEST_SKIP() << "the test needs 2000 open files, the limit is " << files.rlim_cur;
    Companion companion;
    ASSERT_TRUE(companion.up()) << companion.process->err();
    const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    std::atomic<bool> running = true;
    std::atomic<int> scrapes = 0, failures = 0;
    std::atomic<long> worstMs = 0;
    std::string failed;
    std::mutex failedMutex;
    // Prometheus, from the flood's own address and from another, all along. (Not from
    // 127.0.0.1, whose ports the servers of tests run beside this one take.)
    std::thread scraper([&] {
        for (int k = 0; running; ++k) {
            const auto start = Clock::now();
            const std::string answer = exchangeFrom(k % 2 ? "127.0.0.7" : "127.0.0.9", companion.port, get("/metrics"));
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Only this thread writes the maximum, so a separate load and store lose nothing.
            worstMs = std::max<long>(worstMs, ms);
            ++scrapes;
            if (statusOf(answer) != 200) {
                ++failures;
                std::lock_guard lock(failedMutex);
                failed += answer.substr(0, 100) + "|";
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Updates of the daemon, one every 250 ms.
    std::thread daemon([&] {
        for (int k = 0; running; ++k) {
            publishReading(companion.box.data, 0, std::to_string(2 + k), "0.5");
            std::this_thread::sleep_for(250ms);
        }
    });
    // Opens up to n connections from one address and returns those that succeeded, each having
    // sent the given bytes. A failed connect is left out, and shows up only in the total checked
    // at the end.
    const auto open = [&](const char* source, int n, const std::string& send, int receiveBuffer = 0) {
        std::vector<int> sockets;
        for (int k = 0; k < n; ++k) {
            const int s = connectFrom(source, companion.port, receiveBuffer);
            if (s < 0)
                continue;
            if (!send.empty())
                ::send(s, send.data(), send.size(), MSG_NOSIGNAL);
            sockets.push_back(s);
        }
        return sockets;
    };
    const auto start = Clock::now();
    // Idle ones: 600 from one address, 200 from the scraper's; slow request heads, a
    // byte at a time; streams read, streams never read, streams from the scraper's
    // address.
    const std::vector<int> idle = open("127.0.0.2", 600, ""), idleHere = open("127.0.0.7", 200, "");
    // Only the first byte of "GET" goes out here; the slowloris thread sends the rest.
    const std::vector<int> slow = open("127.0.0.3", 200, "G");
    const std::vector<int> read = open("127.0.0.4", 100, events), ignored = open("127.0.0.5", 100, events, 2048);
    const std::vector<int> streamsHere = open("127.0.0.7", 64, events);
    // 600 + 200 + 200 + 100 + 100 + 64 make 1264 if all succeed, so the check for 1200 below
    // allows 64 failures.
    const std::size_t opened = idle.size() + idleHere.size() + slow.size() + read.size() + ignored.size() + streamsHere.size();
    std::thread reader([&] {
        char buffer[65536];
        while (running) {
            for (int s : read)
                while (::recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Sends one byte every 2 s on each slow connection, so the 41 bytes need 80 s from first to
    // last. A time limit renewed by each byte would never catch them; one counted over the whole
    // head does. The wait is cut into 100 ms steps so that the thread stops soon.
    std::thread slowloris([&] {
        const std::string head = "ET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (std::size_t k = 0; running && k < head.size(); ++k) {
            for (int s : slow)
                ::send(s, head.data() + k, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int t = 0; t < 20 && running; ++t)
                std::this_thread::sleep_for(100ms);
        }
    });
    long peak = 0;
    // The wait also samples memory on each try. It allows 8 s beyond the limit for a request head.
    const bool slowEnded = eventually([&] {
        peak = std::max(peak, statusKiB(companion.process->pid(), "VmRSS"));
        return std::all_of(slow.begin(), slow.end(), ended);
    }, std::chrono::seconds(httpHeadSeconds + 8));
    const double slowSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stillOpen = [](const std::vector<int>& sockets) {
        return std::count_if(sockets.begin(), sockets.end(), [](int s) { return !ended(s); });
    };
    // Counted while the threads still run and before the test closes anything, so a socket found
    // ended was ended by the server.
    const long streamsOpen = stillOpen(read) + stillOpen(ignored) + stillOpen(streamsHere);
    const long idleOpen = stillOpen(idle) + stillOpen(idleHere);
    // The threads are stopped and joined before the sockets are closed; a descriptor closed
    // earlier could be given to a new connection while a thread still used its number.
    running = false;
    for (std::thread* t : {&scraper, &daemon, &reader, &slowloris})
        t->join();
    // VmHWM is the kernel's own record of the highest RSS, so it covers peaks between the samples.
    // It must be read while the process is alive.
    peak = std::max(peak, statusKiB(companion.process->pid(), "VmHWM"));
    for (const auto* sockets : {&idle, &idleHere, &slow, &read, &ignored, &streamsHere})
        for (int s : *sockets)
            ::close(s);
    std::cout << "figure: " << opened << " connections opened; " << scrapes << " scrapes of /metrics, " << failures
              << " failed, slowest " << worstMs << " ms; slow heads all ended after " << slowSeconds << " s; "
              << streamsOpen << " streams and " << idleOpen << " idle connections open then; peak RSS " << peak
              << " KiB" << std::endl;
    EXPECT_GE(opened, 1200u);
    EXPECT_GT(scrapes, 20);
    EXPECT_EQ(failures, 0) << failed;
    EXPECT_TRUE(slowEnded);
    EXPECT_LE(streamsOpen, static_cast<long>(httpStreams));
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", companion.port, get("/metrics"))), 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own memory: RSS tells nothing there
    if (std::string_view(FLOWMETERS_EMULATOR).empty()) { // nor the emulator's, whose process is measured
        EXPECT_LT(peak, 32768) << "KiB";
    }
#endif
    EXPECT_EQ(companion.process->err(), "");
}

namespace {

// Counts the entries of /proc/<pid>/fd, one for each open descriptor, whether socket or file. The
// error code keeps a process that has gone from throwing: an unreadable directory gives 0.
std::size_t descriptorsOf(pid_t pid)
{
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator i("/proc/" + std::to_string(pid) + "/fd", error), end; !error && i != end;
         i.increment(error))
        ++n;
    return n;
}

} // namespace

// One thread drives all 600 flood connections without blocking, a second publishes updates and
// samples descriptors, and the main thread scrapes. Here connections come back, so the server must
// cope with constant turnover rather than one wave.
TEST(ExportHostile, MetricsAnswersThroughAFloodThatReconnects)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3000 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 1000)
        GTEST_SKIP() << "the test needs 1000 open files, the limit is " << files.rlim_cur;
    Companion companion;
    ASSERT_TRUE(companion.up()) << companion.process->err();
    // A quarter each: idle, a request head trickling a byte every 5 s, /events read as it
    // comes, /events never read; each made again a second after the server ends it, as
    // a browser's EventSource and reconnecting clients do. The streams, 300 for 32
    // places, close each other all along.
    enum Kind { idle, slow, read, ignored };
    // One flood connection across all its lives. The fd is -1 between them, up becomes true once
    // the connect has completed, and sent counts the bytes of the head for slow ones. due is when
    // to act next: connect again without an fd, or send the next byte.
    struct Client {
        Kind kind;
        const char* source;
        int fd = -1;
        bool up = false;
        std::size_t sent = 0;
        Clock::time_point due;
    };
    constexpr int floodSize = 600;
    static const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                          "127.0.0.6", "127.0.0.7", "127.0.0.8"};
    std::vector<Client> clients;
    for (int k = 0; k < floodSize; ++k)
        clients.push_back({static_cast<Kind>(k % 4), sources[k / 4 % 7], -1, false, 0, Clock::now()});
    const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    // 42 bytes: the first goes out on connecting and one follows every 5 s, so the head would need
    // 205 s to complete.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> running = true;
    std::atomic<long> reconnects = 0;
    std::thread flood([&] {
        // Starts a connect without waiting for it, or a full queue at the server would stall the
        // whole flood. If it cannot even start, the next try is due in 1 s.
        const auto connect = [&](Client& c, Clock::time_point now) {
            c.fd = startConnectFrom(c.source, companion.port, c.kind == ignored ? 4096 : 0);
            c.up = false;
            c.sent = 0;
            c.due = now + (c.fd < 0 ? 1s : 5s);
        };
        for (Client& c : clients)
            connect(c, Clock::now());
        std::vector<pollfd> polled;
        std::vector<Client*> of;
        char buffer[65536];
        while (running) {
            // The two lists are rebuilt each round and match by index. The pointers stay valid
            // because clients no longer changes size.
            polled.clear();
            of.clear();
            for (Client& c : clients)
                if (c.fd >= 0) {
                    // A connecting socket waits for POLLOUT, which reports the end of the connect.
                    // Ignored streams leave out POLLIN: their unread data would make every poll
                    // return at once and the loop spin.
                    polled.push_back({c.fd, static_cast<short>(c.up ? POLLRDHUP | (c.kind == ignored ? 0 : POLLIN) : POLLOUT), 0});
                    of.push_back(&c);
                }
            ::poll(polled.data(), polled.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Client& c = *of[i];
                // A connect that failed shows up here as well, as POLLERR or POLLHUP, and is tried
                // again like a connection the server ended.
                bool over = polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP);
                if (!over && !c.up && (polled[i].revents & POLLOUT)) {
                    c.up = true;
                    // The choices mix temporaries with a named string, so the result is a
                    // temporary copy whose life the reference extends to the end of this block.
                    const std::string& first = c.kind == slow ? head.substr(0, 1) : c.kind == idle ? std::string() : events;
                    ::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.sent = first.size();
                    c.due = now + 5s;
                } else if (!over && c.up && (polled[i].revents & POLLIN)) {
                    ssize_t n;
                    while ((n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    }
                    // 0 means the server closed, and EAGAIN only that everything so far is read;
                    // other errors end the connection. This is also what drains the streams that
                    // are read.
                    over = n == 0 || (n < 0 && errno != EAGAIN);
                }
                if (over) {
                    ::close(c.fd);
                    c.fd = -1;
                    c.due = now + 1s;
                }
            }
            for (Client& c : clients) {
                if (now < c.due)
                    continue;
                if (c.fd < 0) {
                    connect(c, now);
                    // Counts connects begun after the first round, including repeats of ones that
                    // could not be started.
                    ++reconnects;
                } else if (c.kind == slow && c.up && c.sent < head.size()) {
                    ::send(c.fd, head.data() + c.sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.due = now + 5s;
                } else
                    c.due = now + 5s;
            }
        }
        for (Client& c : clients)
            if (c.fd >= 0)
                ::close(c.fd);
    });
    // Updates of the daemon, and the companion's descriptors (every connection it holds,
    // ended or not).
    std::atomic<std::size_t> peakDescriptors = 0;
    std::thread daemon([&] {
        for (int k = 0; running; ++k) {
            // Publishes every fifth round, about every 500 ms, while descriptors are sampled every
            // 100 ms.
            if (k % 5 == 0)
                publishReading(companion.box.data, 0, std::to_string(2 + k), "0.5");
            peakDescriptors = std::max(peakDescriptors.load(), descriptorsOf(companion.process->pid()));
            std::this_thread::sleep_for(100ms);
        }
    });
    // Prometheus from an address of its own, through a head deadline of the flood's
    // first idle connections and their reconnects.
    int scrapes = 0, failures = 0;
    // Plain variables are enough here, as the main thread does the scraping itself.
    long worstMs = 0;
    std::string failed;
    const auto end = Clock::now() + std::chrono::seconds(httpHeadSeconds + 6);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const std::string answer = exchangeFrom("127.0.0.9", companion.port, get("/metrics"));
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        worstMs = std::max(worstMs, ms);
        ++scrapes;
        // Being late is a failure too, even with status 200. A server silent for the whole read
        // limit gives an empty answer, and so status 0.
        if (statusOf(answer) != 200 || ms > 5000) {
            ++failures;
            failed += std::to_string(ms) + " ms: " + answer.substr(0, 40) + "|";
        }
        std::this_thread::sleep_for(200ms);
    }
    // Both threads are joined before their counters are read, and the flood thread closes its own
    // sockets on the way out.
    running = false;
    flood.join();
    daemon.join();
    std::cout << "figure: " << floodSize << " connections made again a second after each end, " << reconnects
              << " reconnects; " << scrapes << " scrapes of /metrics, " << failures << " failed or later than 5 s, slowest "
              << worstMs << " ms; the companion's descriptors at most " << peakDescriptors << std::endl;
    EXPECT_GT(scrapes, 20);
    EXPECT_EQ(failures, 0) << failed;
    // More reconnects than connections shows that the flood really was renewed, so the scrapes
    // were tested under turnover.
    EXPECT_GT(reconnects, floodSize);
    // The connections it ends are let go at once: it holds no more than the flood's.
    EXPECT_LT(peakDescriptors, static_cast<std::size_t>(floodSize + 200));
    EXPECT_TRUE(companion.process->running());
    EXPECT_EQ(companion.process->err(), "");
}
