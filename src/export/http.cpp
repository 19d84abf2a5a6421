#include "export/http.h"

#include "config/message.h"
#include "config/startuperror.h"
#include "export/gzip.h"
#include "export/history.h"
#include "export/page.h"
#include "export/prometheus.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the handlers answer with; the main loop replaces it at every update.
struct Served {
    std::mutex mutex;
    std::vector<MeterReading> readings;
    std::string meters;          // /api/meters, and each event's data
    unsigned long long sequence = 0; // updates so far: each event's id
    unsigned long long pings = 0;    // keepEventsAlive calls so far
    std::vector<MHD_Connection*> waiting; // /events streams suspended until the next update
    bool stopping = false;
};

Served served;
MHD_Daemon* server = nullptr;
PageFacts page;
double litresPerSecondRate = 1;
std::string user, password; // empty: no basic auth
std::vector<MHD_Response*> files; // one per page file, kept for the server's life
std::vector<MHD_Response*> gzipFiles; // the same gzipped

constexpr const char* realm = "flowmeters";

// Equal texts, in a time that depends on their lengths only, so that the time a wrong
// password takes tells nothing of the right one.
bool sameSecret(std::string_view given, std::string_view secret)
{
    const std::size_t length = std::max(given.size(), secret.size());
    unsigned difference = given.size() != secret.size();
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        difference |= a ^ b;
    }
    return difference == 0;
}

bool authorised(MHD_Connection* connection)
{
    if (user.empty())
        return true;
    char* pass = nullptr;
    char* name = MHD_basic_auth_get_username_password(connection, &pass);
    const bool good = name != nullptr && pass != nullptr && sameSecret(name, user) & sameSecret(pass, password);
    MHD_free(name);
    MHD_free(pass);
    return good;
}

// Headers every answer carries: the page loads nothing from elsewhere and is framed by
// nothing; no browser guesses types.
void addCommonHeaders(MHD_Response* response)
{
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

MHD_Result queueText(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response
        = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    addCommonHeaders(response);
    const MHD_Result queued = status == MHD_HTTP_UNAUTHORIZED
                                ? MHD_queue_basic_auth_fail_response(connection, realm, response)
                                : MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// body gzipped when the request takes it (the page's history, a day of minutes, shrinks
// to about a third).
MHD_Result queueMaybeGzipped(MHD_Connection* connection, const std::string& body, const char* type)
{
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const std::string packed = accept != nullptr && takesGzip(accept) ? gzipped(body) : "";
    if (packed.empty())
        return queueText(connection, MHD_HTTP_OK, body, type);
    MHD_Response* response
        = MHD_create_response_from_buffer(packed.size(), const_cast<char*>(packed.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    addCommonHeaders(response);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// One /events stream: what is left of the event being sent, and the last update and
// ping it was sent.
struct Stream {
    MHD_Connection* connection = nullptr;
    std::string pending;
    std::size_t offset = 0;
    unsigned long long sequence = 0, pings = 0;
    bool first = true;
};

ssize_t nextEvents(void* cls, uint64_t, char* buffer, size_t max)
{
    Stream& stream = *static_cast<Stream*>(cls);
    if (stream.offset == stream.pending.size()) {
        std::lock_guard lock(served.mutex);
        if (served.stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        stream.pending.clear();
        stream.offset = 0;
        if (stream.first) // the browser comes back a second after the companion restarts
            stream.pending = "retry: 1000\n\n";
        stream.first = false;
        if (served.sequence != stream.sequence) {
            stream.pending += "id: " + std::to_string(served.sequence) + "\ndata: " + served.meters + "\n\n";
            stream.sequence = served.sequence;
        } else if (served.pings != stream.pings)
            stream.pending += ":\n\n";
        stream.pings = served.pings;
        if (stream.pending.empty()) {
            // Checked and suspended under the lock that offerHttp resumes under: no update
            // is missed in between.
            served.waiting.push_back(stream.connection);
            MHD_suspend_connection(stream.connection);
            return 0;
        }
    }
    const std::size_t length = std::min(max, stream.pending.size() - stream.offset);
    std::memcpy(buffer, stream.pending.data() + stream.offset, length);
    stream.offset += length;
    return static_cast<ssize_t>(length);
}

// Wakes the suspended /events streams; under served.mutex.
void resumeWaiting()
{
    for (MHD_Connection* connection : served.waiting)
        MHD_resume_connection(connection);
    served.waiting.clear();
}

void endStream(void* cls)
{
    delete static_cast<Stream*>(cls);
}

MHD_Result queueEvents(MHD_Connection* connection)
{
    auto* stream = new Stream;
    stream->connection = connection;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, nextEvents, stream, endStream);
    if (response == nullptr) {
        delete stream;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    addCommonHeaders(response);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t* uploadSize, void** state)
{
    // Other methods are answered as soon as their headers are in: their body is never
    // read, and the connection is closed after the answer.
    const std::string_view verb = method;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
        return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain; charset=utf-8");
    // A GET with a body is refused before the body is read; one without is answered
    // once the request is complete, so that the connection can be kept alive.
    static int headersIn;
    if (*state == nullptr) {
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if ((length != nullptr && std::string_view(length) != "0")
            || MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
            return queueText(connection, MHD_HTTP_BAD_REQUEST, "a GET has no body\n", "text/plain; charset=utf-8");
        *state = &headersIn;
        return MHD_YES;
    }
    *uploadSize = 0;
    if (!authorised(connection))
        return queueText(connection, MHD_HTTP_UNAUTHORIZED, "user and password needed\n", "text/plain; charset=utf-8");
    // Paths are matched whole: nothing maps them to files, so ".." reaches nothing.
    const std::string_view path = url;
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    for (std::size_t f = 0; f < pageFileCount; ++f)
        if (path == pageFiles[f].path)
            return MHD_queue_response(connection, MHD_HTTP_OK,
                                      gzipFiles[f] != nullptr && accept != nullptr && takesGzip(accept) ? gzipFiles[f] : files[f]);
    if (path == "/events")
        return queueEvents(connection);
    if (path == "/metrics" || path == "/api/meters") {
        std::string body;
        {
            std::lock_guard lock(served.mutex);
            body = path == "/metrics" ? metricsText(served.readings, litresPerSecondRate) : served.meters;
        }
        return path == "/metrics" ? queueText(connection, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8")
                                  : queueText(connection, MHD_HTTP_OK, body, "application/json");
    }
    if (path == "/api/history.csv") {
        const auto argument = [connection](const char* key) {
            const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
            return std::string(value ? value : "");
        };
        const std::string step = argument("step");
        std::string error;
        const std::string csv = historyCsv(static_cast<int>(page.gpio.size()), step.empty() ? "hour" : step,
                                           argument("from"), argument("to"), error);
        if (!error.empty())
            return queueText(connection, MHD_HTTP_BAD_REQUEST, error + "\n", "text/plain; charset=utf-8");
        return queueText(connection, MHD_HTTP_OK, csv, "text/csv; charset=utf-8; header=present");
    }
    if (path == "/api/history") {
        const HistorySnapshot history = historySnapshot(static_cast<int>(page.gpio.size()), wallClock(), true);
        return queueMaybeGzipped(connection, historyJson(page, history), "application/json");
    }
    return queueText(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
}

// A listening socket on the config's address, or a StartupError that says why not.
int listenOn(const ExportConfig& config, bool& v6)
{
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    v6 = false;
    if (::inet_pton(AF_INET, config.httpAddress.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<uint16_t>(config.httpPort));
        size = sizeof *four;
    } else if (::inet_pton(AF_INET6, config.httpAddress.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(config.httpPort));
        size = sizeof *six;
        v6 = true;
    } else
        throw StartupError(message("http_address", config.httpAddress, "not a numeric IPv4 or IPv6 address"));
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw StartupError(message("listen for HTTP on", httpUrl(config), std::strerror(error)));
    }
    return fd;
}

} // namespace

std::string httpUrl(const ExportConfig& config)
{
    const bool v6 = config.httpAddress.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + config.httpAddress + "]" : config.httpAddress) + ":" + std::to_string(config.httpPort)
         + "/";
}

void startHttp(const ExportConfig& config, const PageFacts& facts, double litresPerSecond)
{
    page = facts;
    litresPerSecondRate = litresPerSecond;
    user = config.httpUser;
    password = config.httpPassword;
    served.readings.assign(facts.gpio.size(), MeterReading());
    // Until the first update: every meter without readings.
    const double now = wallClock();
    served.meters = metersJson(page, served.readings, historySnapshot(static_cast<int>(facts.gpio.size()), now, false), now);
    bool v6 = false;
    const int fd = listenOn(config, v6);
    for (std::size_t f = 0; f < pageFileCount; ++f) {
        MHD_Response* response = MHD_create_response_from_buffer(
            pageFiles[f].size, const_cast<unsigned char*>(pageFiles[f].body), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, pageFiles[f].type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
        addCommonHeaders(response);
        files.push_back(response);
        const std::string packed
            = gzipped(std::string_view(reinterpret_cast<const char*>(pageFiles[f].body), pageFiles[f].size));
        MHD_Response* gzip = packed.empty() ? nullptr
                                            : MHD_create_response_from_buffer(packed.size(), const_cast<char*>(packed.data()),
                                                                              MHD_RESPMEM_MUST_COPY);
        if (gzip != nullptr) {
            MHD_add_response_header(gzip, MHD_HTTP_HEADER_CONTENT_TYPE, pageFiles[f].type);
            MHD_add_response_header(gzip, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
            MHD_add_response_header(gzip, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
            MHD_add_response_header(gzip, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
            addCommonHeaders(gzip);
        }
        gzipFiles.push_back(gzip);
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (v6)
        flags |= MHD_USE_IPv6;
    // libmicrohttpd's own messages stay off: a flood of refused connections would fill
    // the journal.
    server = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
                              MHD_OPTION_CONNECTION_LIMIT, httpConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                              httpConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, httpIdleSeconds,
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT, httpConnectionMemory, MHD_OPTION_END);
    if (server == nullptr) {
        ::close(fd);
        throw StartupError(message("start HTTP server on", httpUrl(config), std::strerror(errno)));
    }
}

void offerHttp(const std::vector<MeterReading>& readings, double now)
{
    const HistorySnapshot history = historySnapshot(static_cast<int>(page.gpio.size()), now, false);
    std::string meters = metersJson(page, readings, history, now);
    std::lock_guard lock(served.mutex);
    served.readings = readings;
    served.meters = std::move(meters);
    ++served.sequence;
    resumeWaiting();
}

void keepEventsAlive()
{
    std::lock_guard lock(served.mutex);
    ++served.pings;
    resumeWaiting();
}

void stopHttp()
{
    if (server == nullptr)
        return;
    {
        std::lock_guard lock(served.mutex);
        served.stopping = true;
        resumeWaiting();
    }
    MHD_stop_daemon(server);
    server = nullptr;
    for (MHD_Response* response : files)
        MHD_destroy_response(response);
    files.clear();
    for (MHD_Response* response : gzipFiles)
        if (response != nullptr)
            MHD_destroy_response(response);
    gzipFiles.clear();
}
