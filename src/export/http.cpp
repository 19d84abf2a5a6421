#include "export/http.h"

#include "config/message.h"
#include "config/startuperror.h"
#include "export/gzip.h"
#include "export/history.h"
#include "export/historycsv.h"
#include "export/output.h"
#include "export/page.h"
#include "export/prometheus.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An IPv4 address as ::ffff:a.b.c.d.
using Address = std::array<unsigned char, 16>;

Address addressOf(const sockaddr* address)
{
    Address a{};
    if (address->sa_family == AF_INET) {
        a[10] = a[11] = 0xff;
        std::memcpy(&a[12], &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6)
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return a;
}

bool mapped(const Address& a)
{
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), prefix, 12) == 0;
}

bool loopback(const Address& a)
{
    static constexpr Address one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == one || (mapped(a) && a[12] == 127);
}

// What a connection is doing: waiting for its request's head (line and headers), being
// answered (or held: a wrong password), or carrying an /events stream.
enum class Phase { head, answer, stream };

struct Connection {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    Address peer{};
    std::size_t slot = 0;       // its place in Table::all
    Steady::time_point since;   // when the current phase began
    Phase phase = Phase::head;
    bool shut = false;          // closed by us; libmicrohttpd has yet to notice
    // The current request.
    bool called = false;        // its headers are in
    bool manyParameters = false, nulInPath = false;
    std::string query;          // after the '?', at most httpQueryBytes
    bool held = false;          // suspended until due, for a wrong password
    bool refused = false;       // resumed: to be answered 401
    Steady::time_point due;
    // The stream: what is left of the event being sent, the last update and ping sent,
    // and updates offered so far when it last took one.
    std::string pending;
    std::size_t offset = 0;
    unsigned long long sequence = 0, pings = 0, offered = 0;
    bool first = true, suspended = false, closing = false;
    bool gzip = false; // the stream gzipped: its reader takes it
};

// What the handlers answer with; the main loop replaces it at every update. The one
// lock of the module: it also guards the connection table and the password record.
struct Served {
    std::mutex mutex;
    std::vector<MeterReading> readings;
    std::string meters;              // /api/meters, and each event's data
    unsigned long long sequence = 0; // updates so far: each event's id
    unsigned long long pings = 0;    // keepEventsAlive calls so far
    unsigned long long offered = 0;  // both
    // The event of the latest update as a deflatedPiece, made when a gzipped stream first
    // wants it (once for all of them); emptied with each update.
    std::string packedEvent;
    bool stopping = false;
};

struct Table {
    std::vector<Connection*> all;
    unsigned requests = 0, streams = 0; // not shut
};

// Wrong passwords of one address (an IPv6 /64).
struct Guesses {
    unsigned wrong = 0;       // since the last right one or the last forgetting
    unsigned held = 0;        // answers waiting
    Steady::time_point last;  // the last wrong one
};

Served served;
Table table;
std::map<Address, Guesses> guesses;
std::condition_variable wardenWake;
Steady::time_point wardenUntil = Steady::time_point::max(); // when the helper thread next looks
std::thread warden;
MHD_Daemon* server = nullptr;
PageFacts page;
double litresPerSecondRate = 1;
std::string user, password; // empty: no basic auth
std::vector<MHD_Response*> files; // one per page file, kept for the server's life
unsigned connectionCap = httpConnections; // lower when the open-file limit is

// The Host values answered: names in lower case, the listen address (all of this
// host's when it listens on every one).
struct Hosts {
    std::vector<std::string> names;
    Address listen{};
    bool anyAddress = false;
} hosts;
std::vector<MHD_Response*> gzipFiles; // the same gzipped

constexpr const char* realm = "flowmeters";

// Bytes of a query kept for the one path that takes parameters (the CSV's step, from
// and to need some 40).
constexpr std::size_t httpQueryBytes = 256;

// The value of key in a query ("step=day&from=2026-01-01"), empty when it is not there.
// The values are plain words and dates: nothing is percent-decoded, so an encoded one
// reaches the CSV's checks as it is and is refused there.
std::string queryValue(const std::string& query, std::string_view key)
{
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string_view pair(query.data() + at, end - at);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        at = end + 1;
    }
    return "";
}
constexpr const char* plain = "text/plain; charset=utf-8";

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

bool sameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Standard base64 with its padding; false for anything else.
bool fromBase64(std::string_view text, std::string& out)
{
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else if (c == '=' && i + 2 >= text.size()) {
            ++padding;
            continue;
        } else
            return false;
        if (padding > 0)
            return false;
        value = (value << 6 | static_cast<unsigned>(digit)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits & 0xff);
        }
    }
    return true;
}

enum class Credentials { none, right, wrong };

// The request's basic credentials against the config's: the scheme in any case, the
// user and password split at the first ':', compared whole (a NUL within is no end).
// Another scheme counts as none.
Credentials credentials(MHD_Connection* connection)
{
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (header == nullptr)
        return Credentials::none;
    std::string_view text = header;
    const std::size_t space = text.find_first_of(" \t");
    if (space == std::string_view::npos || !sameWord(text.substr(0, space), "basic"))
        return Credentials::none;
    text.remove_prefix(space);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    std::string decoded;
    if (!fromBase64(text, decoded))
        return Credentials::wrong;
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return Credentials::wrong;
    const std::string_view both = decoded;
    return sameSecret(both.substr(0, colon), user) & sameSecret(both.substr(colon + 1), password) ? Credentials::right
                                                                                                   : Credentials::wrong;
}

// Whose guesses an address's are: an IPv6 address by its /64, which one host has.
Address guesser(Address a)
{
    if (!mapped(a))
        std::fill(a.begin() + 8, a.end(), 0);
    return a;
}

// Headers every answer carries: no browser guesses types, and nothing frames an answer.
// The rest of the policy and the referrer's concern a page alone (type text/html): the
// page loads nothing from elsewhere. Kept off the other answers, which a cold load
// fetches four of.
void addCommonHeaders(MHD_Response* response, const char* type)
{
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (std::string_view(type).starts_with("text/html")) {
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    } else
        MHD_add_response_header(response, "Content-Security-Policy", "frame-ancestors 'none'");
}

// close: the connection ends after the answer, as what follows the request cannot be
// trusted to be the next one.
MHD_Result queueText(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                     bool close = false)
{
    MHD_Response* response
        = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (status == MHD_HTTP_TOO_MANY_REQUESTS)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(httpAuthLongestMs / 1000).c_str());
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    addCommonHeaders(response, type);
    const MHD_Result queued = status == MHD_HTTP_UNAUTHORIZED
                                ? MHD_queue_basic_auth_fail_response(connection, realm, response)
                                : MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The connection table's counts, as c enters (+1) or leaves (-1) them; under the lock.
void tally(const Connection& c, int delta)
{
    if (c.shut)
        return;
    (c.phase == Phase::stream ? table.streams : table.requests) += static_cast<unsigned>(delta);
}

// The helper thread sleeps until the first deadline it knows of; one sooner wakes it.
// Under the lock.
void wardenDeadline(Steady::time_point due)
{
    if (due < wardenUntil) {
        wardenUntil = due;
        wardenWake.notify_one();
    }
}

void enter(Connection& c, Phase phase)
{
    tally(c, -1);
    c.phase = phase;
    c.since = Steady::now();
    tally(c, +1);
    if (phase == Phase::head)
        wardenDeadline(c.since + std::chrono::seconds(httpHeadSeconds));
}

// Ends a connection from here: its socket is shut down and reset (no lingering
// buffers), so that libmicrohttpd sees it end and closes it. Under the lock, which
// libmicrohttpd's close notice takes before it closes the descriptor.
void shut(Connection& c)
{
    if (c.shut)
        return;
    tally(c, -1);
    c.shut = true;
    const linger reset{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(c.fd, SHUT_RDWR);
    c.closing = true;
    if (c.suspended) { // a suspended connection is not watched: it is woken to end
        // Woken, it ends at its next event, but nothing will come: libmicrohttpd reaps an
        // ended connection of the common timeout only once all older ones of that
        // timeout have ended (say idle ones, 10 s on), while it looks at one with a
        // timeout of its own at every turn. Set while suspended, when libmicrohttpd's
        // thread does not touch it.
        MHD_set_connection_option(c.connection, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
        c.suspended = false;
        MHD_resume_connection(c.connection);
    }
}

// The connection to end for a new one of its kind (waiting for a request's head, or a
// stream): the oldest of those from the address that holds most of them.
Connection* victim(Phase kind)
{
    std::map<Address, unsigned> counts;
    for (const Connection* c : table.all)
        if (!c->shut && c->phase == kind)
            ++counts[c->peer];
    Connection* oldest = nullptr;
    unsigned most = 0;
    for (Connection* c : table.all) {
        if (c->shut || c->phase != kind)
            continue;
        const unsigned n = counts[c->peer];
        if (oldest == nullptr || n > most || (n == most && c->since < oldest->since)) {
            oldest = c;
            most = n;
        }
    }
    return oldest;
}

void onConnection(void*, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code)
{
    std::lock_guard lock(served.mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        c->connection = connection;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            c->fd = info->connect_fd;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            c->peer = addressOf(info->client_addr);
        c->since = Steady::now();
        wardenDeadline(c->since + std::chrono::seconds(httpHeadSeconds));
        c->slot = table.all.size();
        table.all.push_back(c);
        tally(*c, +1);
        *context = c;
        if (table.requests > connectionCap)
            if (Connection* old = victim(Phase::head))
                shut(*old);
        return;
    }
    auto* c = static_cast<Connection*>(*context);
    if (c == nullptr)
        return;
    if (c->held)
        --guesses[guesser(c->peer)].held;
    tally(*c, -1);
    table.all[c->slot] = table.all.back();
    table.all[c->slot]->slot = c->slot;
    table.all.pop_back();
    *context = nullptr;
    delete c;
}

// Called with the request line's target before libmicrohttpd takes it apart: the query
// is cut off here (no path takes one), so that parameters cannot fill the
// connection's memory, and what is wrong with the target is noted for the answer.
void* onRequestLine(void*, const char* uri, MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* c = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (c == nullptr)
        return nullptr;
    c->called = c->manyParameters = c->nulInPath = false;
    c->query.clear();
    {
        std::lock_guard lock(served.mutex);
        c->refused = false;
    }
    if (uri == nullptr)
        return c;
    const std::string_view target = uri;
    const std::size_t query = target.find('?');
    const std::string_view path = target.substr(0, query);
    for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1))
        c->nulInPath = c->nulInPath || (path.substr(at + 1, 2) == "00");
    if (query != std::string_view::npos) {
        c->manyParameters = std::count(target.begin() + static_cast<std::ptrdiff_t>(query), target.end(), '&')
                          >= static_cast<std::ptrdiff_t>(httpParameters);
        // The CSV's few parameters are kept here, bounded, and read by queryValue.
        c->query = std::string(target.substr(query + 1, httpQueryBytes));
        // The target lies in the connection's own buffer: libmicrohttpd parses the
        // query from the byte after the '?', which ends it now.
        const_cast<char*>(uri)[query + 1] = '\0';
    }
    return c;
}

void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    auto* c = static_cast<Connection*>(*state);
    if (c == nullptr)
        return;
    std::lock_guard lock(served.mutex);
    enter(*c, Phase::head); // a keep-alive connection waits for its next request from now
    c->called = false;
}

// An address of this host: loopback, the one the connection came to, or one of the
// interfaces'.
bool ownAddress(const Address& a, const Connection& c)
{
    if (loopback(a))
        return true;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &size) == 0
        && addressOf(reinterpret_cast<sockaddr*>(&local)) == a)
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
        found = i->ifa_addr != nullptr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)
             && addressOf(i->ifa_addr) == a;
    ::freeifaddrs(list);
    return found;
}

// Whether the Host header names this server: one of the names (this host's, localhost,
// http_hosts), or the listen address, any of this host's when it listens on all. The
// port is not checked: a tunnel or proxy may forward another. No Host (HTTP/1.0: the
// caller refuses HTTP/1.1 without one) is taken: a browser always sends one.
bool hostAllowed(MHD_Connection* connection, const Connection& c)
{
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (header == nullptr)
        return true;
    const std::string_view host = header;
    std::string_view name = host, port;
    const bool bracketed = host.starts_with('[');
    if (bracketed) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::string lower(name);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.size() > 1 && lower.back() == '.' && !bracketed)
        lower.pop_back();
    if (lower.empty())
        return false;
    if (std::find(hosts.names.begin(), hosts.names.end(), lower) != hosts.names.end())
        return true;
    unsigned char bytes[16];
    Address a{};
    if (bracketed && ::inet_pton(AF_INET6, lower.c_str(), bytes) == 1)
        std::memcpy(a.data(), bytes, 16);
    else if (!bracketed && ::inet_pton(AF_INET, lower.c_str(), bytes) == 1) {
        a[10] = a[11] = 0xff;
        std::memcpy(&a[12], bytes, 4);
    } else
        return false;
    return a == hosts.listen || (hosts.anyAddress && ownAddress(a, c));
}

// Under served.mutex: sends a suspended stream on, or closes it when its reader has
// left more than httpStreamBacklog events in the socket's queue (or so many were offered
// while it took none).
void wakeStream(Connection& c)
{
    int queued = 0;
    const std::size_t event = served.meters.size() + 32;
    if (served.offered - c.offered > 2 * httpStreamBacklog
        || (::ioctl(c.fd, SIOCOUTQ, &queued) == 0 && static_cast<std::size_t>(queued) > httpStreamBacklog * event)) {
        shut(c);
        return;
    }
    if (c.suspended) {
        c.suspended = false;
        MHD_resume_connection(c.connection);
    }
}

// Under served.mutex.
void wakeStreams()
{
    for (Connection* c : table.all)
        if (c->phase == Phase::stream && !c->shut)
            wakeStream(*c);
}

// True when the request's Accept-Encoding takes gzip.
bool acceptsGzip(MHD_Connection* connection)
{
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return accept != nullptr && takesGzip(accept);
}

// Queues response, its headers all set, as 200 OK, and lets go of it.
MHD_Result queueOk(MHD_Connection* connection, MHD_Response* response)
{
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// The next bytes of pending from offset into a content reader's buffer (max bytes at
// most); their count.
ssize_t sendPending(const std::string& pending, std::size_t& offset, char* buffer, std::size_t max)
{
    const std::size_t length = std::min(max, pending.size() - offset);
    std::memcpy(buffer, pending.data() + offset, length);
    offset += length;
    return static_cast<ssize_t>(length);
}

// body gzipped when the request takes it (the page's history, a day of minutes, shrinks
// to about a third).
MHD_Result queueMaybeGzipped(MHD_Connection* connection, const std::string& body, const char* type)
{
    const std::string packed = acceptsGzip(connection) ? gzipped(body) : "";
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
    addCommonHeaders(response, type);
    return queueOk(connection, response);
}

ssize_t nextEvents(void* cls, uint64_t, char* buffer, size_t max)
{
    Connection& c = *static_cast<Connection*>(cls);
    if (c.offset == c.pending.size()) {
        std::lock_guard lock(served.mutex);
        if (c.closing)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (served.stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        c.pending.clear();
        c.offset = 0;
        // A gzipped stream: its head, then each piece compressed alone (deflatedPiece).
        const auto piece = [&c](std::string_view text) { c.pending += c.gzip ? deflatedPiece(text) : std::string(text); };
        if (c.first) { // the browser comes back a second after the companion restarts
            if (c.gzip)
                c.pending = gzipHead;
            piece("retry: 1000\n\n");
        }
        c.first = false;
        if (served.sequence != c.sequence) {
            const std::string event = "id: " + std::to_string(served.sequence) + "\ndata: " + served.meters + "\n\n";
            if (c.gzip && served.packedEvent.empty())
                served.packedEvent = deflatedPiece(event);
            c.pending += c.gzip ? served.packedEvent : event;
            c.sequence = served.sequence;
        } else if (served.pings != c.pings)
            piece(":\n\n");
        c.pings = served.pings;
        c.offered = served.offered;
        if (c.pending.empty()) {
            // Checked and suspended under the lock that offerHttp resumes under: no update
            // is missed in between.
            c.suspended = true;
            MHD_suspend_connection(c.connection);
            return 0;
        }
    }
    return sendPending(c.pending, c.offset, buffer, max);
}

MHD_Result queueEvents(MHD_Connection* connection, Connection& c)
{
    {
        std::lock_guard lock(served.mutex);
        enter(c, Phase::stream);
        c.offered = served.offered;
        c.gzip = acceptsGzip(connection);
        if (table.streams > httpStreams)
            if (Connection* old = victim(Phase::stream))
                shut(*old);
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, nextEvents, &c, nullptr);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (c.gzip) { // an event of ten meters shrinks from 5 KB to about 1
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    }
    addCommonHeaders(response, "text/event-stream");
    return queueOk(connection, response);
}

// /api/history.csv as it is made (historycsv.h): a piece of the history read at each
// call, so that a download of years holds a few pieces and the other answers go on in
// between; gzipped as it goes when the request takes it.
struct CsvDownload {
    CsvReader reader;
    std::unique_ptr<GzipStream> gzip; // none: plain
    std::string pending;              // what is still to be sent of the last pieces
    std::size_t offset = 0;
    bool ended = false;
};

// Text taken from the CSV per call, and the pieces (each a query of the history) at
// most: the bound of one call's work.
constexpr std::size_t csvCallBytes = 16384;
constexpr int csvCallPieces = 16;

ssize_t nextCsvBytes(void* cls, uint64_t, char* buffer, size_t max)
{
    auto& d = *static_cast<CsvDownload*>(cls);
    std::string text;
    std::size_t fed = 0;
    while (d.offset == d.pending.size()) {
        if (d.ended)
            return MHD_CONTENT_READER_END_OF_STREAM;
        d.pending.clear();
        d.offset = 0;
        text.clear();
        bool more = true;
        for (int pieces = 0; more && pieces < csvCallPieces && text.size() < csvCallBytes; ++pieces)
            more = nextCsv(d.reader, text);
        d.ended = !more;
        if (!d.gzip)
            d.pending = std::move(text);
        else {
            // zlib may keep back what it takes: once a call has fed it this much, flush,
            // so that no call packs the whole of a quiet history.
            fed += text.size();
            if (!d.gzip->add(text, d.pending, fed >= 4 * csvCallBytes, d.ended))
                return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }
    return sendPending(d.pending, d.offset, buffer, max);
}

MHD_Result queueHistoryCsv(MHD_Connection* connection, const Connection& c)
{
    const auto argument = [&c](const char* key) { return queryValue(c.query, key); };
    const std::string step = argument("step");
    auto download = std::make_unique<CsvDownload>();
    std::string error;
    if (!startCsv(download->reader, static_cast<int>(page.gpio.size()), step.empty() ? "hour" : step, argument("from"),
                  argument("to"), wallClock(), error))
        return queueText(connection, MHD_HTTP_BAD_REQUEST, error + "\n", plain);
    if (acceptsGzip(connection)) {
        download->gzip = std::make_unique<GzipStream>();
        if (!download->gzip->ready())
            download->gzip.reset();
    }
    const bool gzip = download->gzip != nullptr;
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, csvCallBytes, nextCsvBytes, download.get(),
        [](void* cls) { delete static_cast<CsvDownload*>(cls); });
    if (response == nullptr)
        return MHD_NO;
    download.release(); // the response's now
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/csv; charset=utf-8; header=present");
    if (gzip)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    addCommonHeaders(response, "text/csv");
    return queueOk(connection, response);
}

// How many of a header the request carries.
unsigned headerCount(MHD_Connection* connection, const char* name)
{
    struct Count {
        const char* name;
        unsigned n;
    } count{name, 0};
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) {
            auto* counted = static_cast<Count*>(cls);
            counted->n += key != nullptr && sameWord(key, counted->name);
            return MHD_YES;
        },
        &count);
    return count.n;
}

// A wrong password: the answer waits, longer with each from the address. Under the lock.
void hold(Connection& c, Guesses& g)
{
    const unsigned doublings = std::min(g.wrong, 20u);
    g.wrong += 1;
    g.last = Steady::now();
    const auto delay = std::min<std::chrono::milliseconds::rep>(
        static_cast<std::chrono::milliseconds::rep>(httpAuthFirstMs) << doublings, httpAuthLongestMs);
    ++g.held;
    c.held = true;
    c.due = g.last + std::chrono::milliseconds(delay);
    MHD_suspend_connection(c.connection);
    wardenDeadline(c.due);
}

// The record of address a's guesses, made when missing: nullptr when it is full of
// addresses with answers waiting. Under the lock.
Guesses* guessesOf(const Address& a)
{
    const auto now = Steady::now();
    auto found = guesses.find(a);
    if (found == guesses.end()) {
        if (guesses.size() >= httpAuthAddresses) {
            auto quietest = guesses.end();
            for (auto g = guesses.begin(); g != guesses.end(); ++g)
                if (g->second.held == 0 && (quietest == guesses.end() || g->second.last < quietest->second.last))
                    quietest = g;
            if (quietest == guesses.end())
                return nullptr;
            guesses.erase(quietest);
        }
        found = guesses.emplace(a, Guesses{}).first;
    }
    Guesses& g = found->second;
    if (g.held == 0 && now - g.last > std::chrono::seconds(httpAuthForgetSeconds))
        g.wrong = 0;
    return &g;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method, const char* version,
                  const char*, size_t* uploadSize, void** state)
{
    auto* c = static_cast<Connection*>(*state);
    if (c == nullptr)
        return MHD_NO;
    // Once the headers are in: who the request is for, its framing and its method. The
    // body of other methods is never read, and the connection is closed after the
    // answer; a GET with a body is refused before the body is read; one without is
    // answered once the request is complete, so that the connection can be kept alive.
    if (!c->called) {
        c->called = true;
        {
            std::lock_guard lock(served.mutex);
            enter(*c, Phase::answer);
        }
        if (!hostAllowed(connection, *c))
            return queueText(connection, MHD_HTTP_MISDIRECTED_REQUEST, "this server does not answer for that host name\n",
                             plain, true);
        if (std::string_view(version) != MHD_HTTP_VERSION_1_0 && headerCount(connection, MHD_HTTP_HEADER_HOST) == 0)
            return queueText(connection, MHD_HTTP_BAD_REQUEST, "an HTTP/1.1 request needs a Host header\n", plain, true);
        if (headerCount(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) > 1 || headerCount(connection, MHD_HTTP_HEADER_HOST) > 1)
            return queueText(connection, MHD_HTTP_BAD_REQUEST, "a header that may come once came twice\n", plain, true);
        const std::string_view verb = method;
        if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
            return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", plain);
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if ((length != nullptr && std::string_view(length) != "0")
            || MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
            return queueText(connection, MHD_HTTP_BAD_REQUEST, "a GET has no body\n", plain, true);
        return MHD_YES;
    }
    *uploadSize = 0;
    bool refused;
    {
        std::lock_guard lock(served.mutex);
        refused = std::exchange(c->refused, false);
    }
    if (refused) // a wrong password, held until now
        return queueText(connection, MHD_HTTP_UNAUTHORIZED, "user and password needed\n", plain);
    if (c->manyParameters)
        return queueText(connection, MHD_HTTP_URI_TOO_LONG, "too many query parameters\n", plain, true);
    if (!user.empty()) {
        if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION) == nullptr)
            return queueText(connection, MHD_HTTP_UNAUTHORIZED, "user and password needed\n", plain);
        std::lock_guard lock(served.mutex);
        Guesses* g = guessesOf(guesser(c->peer));
        // Checked only while few of the address's wrong answers wait: a guess whose
        // answer is not awaited still costs its wait.
        if (g == nullptr || g->held >= httpAuthHeld)
            return queueText(connection, MHD_HTTP_TOO_MANY_REQUESTS, "too many wrong passwords from here; try later\n",
                             plain);
        switch (credentials(connection)) {
        case Credentials::right:
            g->wrong = 0;
            break;
        case Credentials::none:
            return queueText(connection, MHD_HTTP_UNAUTHORIZED, "user and password needed\n", plain);
        case Credentials::wrong:
            hold(*c, *g);
            return MHD_YES;
        }
    }
    // Paths are matched whole: nothing maps them to files, so ".." reaches nothing.
    const std::string_view path = c->nulInPath ? std::string_view() : std::string_view(url);
    for (std::size_t f = 0; f < pageFileCount; ++f)
        if (path == pageFiles[f].path)
            return MHD_queue_response(connection, MHD_HTTP_OK,
                                      gzipFiles[f] != nullptr && acceptsGzip(connection) ? gzipFiles[f] : files[f]);
    if (path == "/events")
        return queueEvents(connection, *c);
    if (path == "/metrics" || path == "/api/meters") {
        std::string body;
        {
            std::lock_guard lock(served.mutex);
            body = path == "/metrics" ? metricsText(served.readings, litresPerSecondRate) : served.meters;
        }
        // /api/meters gzipped to about a seventh with ten meters, as a page's cold load takes it.
        return path == "/metrics" ? queueText(connection, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8")
                                  : queueMaybeGzipped(connection, body, "application/json");
    }
    if (path == "/api/history.csv")
        return queueHistoryCsv(connection, *c);
    if (path == "/api/history") {
        const HistorySnapshot history = historySnapshot(static_cast<int>(page.gpio.size()), wallClock(), true);
        return queueMaybeGzipped(connection, historyJson(page, history), "application/json");
    }
    return queueText(connection, MHD_HTTP_NOT_FOUND, "not found\n", plain);
}

// The helper thread: ends connections whose request head is late, and lets held wrong
// passwords be answered when due. It wakes only when one of those is due (or one sooner
// comes, wardenDeadline): with nothing waiting it sleeps.
void watchConnections()
{
    std::unique_lock lock(served.mutex);
    while (!served.stopping) {
        const auto now = Steady::now();
        auto next = Steady::time_point::max();
        for (Connection* c : table.all) {
            if (c->shut)
                continue;
            const auto late = c->since + std::chrono::seconds(httpHeadSeconds);
            if (c->phase == Phase::head && now >= late)
                shut(*c);
            else if (c->held && c->due <= now) {
                c->held = false;
                c->refused = true;
                --guesses[guesser(c->peer)].held;
                MHD_resume_connection(c->connection);
            } else if (c->held)
                next = std::min(next, c->due);
            else if (c->phase == Phase::head)
                next = std::min(next, late);
        }
        wardenUntil = next;
        if (next == Steady::time_point::max())
            wardenWake.wait(lock);
        else
            wardenWake.wait_until(lock, next);
    }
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
    hosts.listen = addressOf(reinterpret_cast<sockaddr*>(&address));
    hosts.anyAddress = v6 ? IN6_IS_ADDR_UNSPECIFIED(&six->sin6_addr) : four->sin_addr.s_addr == htonl(INADDR_ANY);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 256) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw StartupError(message("listen for HTTP on", httpUrl(config), std::strerror(error)));
    }
    return fd;
}

// Descriptors besides the connections': the program's own, and connections closed by
// us that libmicrohttpd has yet to reap.
constexpr unsigned spareFiles = 64 + 256;

// Raises the soft limit of open files to the hard one when the connections need more;
// lowers connectionCap to what the limit allows.
unsigned openFileRoom()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = httpConnections + httpStreams + spareFiles;
    if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::prlimit(0, RLIMIT_NOFILE, &raised, nullptr) == 0)
            limit = raised;
    }
    const rlim_t room = limit.rlim_cur > spareFiles + httpStreams + 16 ? limit.rlim_cur - spareFiles - httpStreams : 16;
    return static_cast<unsigned>(std::min<rlim_t>(room, httpConnections));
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
    served.stopping = false; // a start after a stop, on a reload
    user = config.httpUser;
    password = config.httpPassword;
    served.readings.assign(facts.gpio.size(), MeterReading());
    // Until the first update: every meter without readings.
    const double now = wallClock();
    served.packedEvent.clear();
    served.meters = metersJson(page, served.readings, historySnapshot(static_cast<int>(facts.gpio.size()), now, false), now);
    hosts.names = config.httpHosts;
    hosts.names.push_back("localhost");
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        std::string own = name;
        for (char& ch : own)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        hosts.names.push_back(own);
        hosts.names.push_back(own.substr(0, own.find('.')) + ".local");
    }
    bool v6 = false;
    const int fd = listenOn(config, v6);
    connectionCap = openFileRoom();
    for (std::size_t f = 0; f < pageFileCount; ++f) {
        MHD_Response* response = MHD_create_response_from_buffer(
            pageFiles[f].size, const_cast<unsigned char*>(pageFiles[f].body), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, pageFiles[f].type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
        addCommonHeaders(response, pageFiles[f].type);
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
            addCommonHeaders(gzip, pageFiles[f].type);
        }
        gzipFiles.push_back(gzip);
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (v6)
        flags |= MHD_USE_IPv6;
    // libmicrohttpd's own limit lies above ours, which closes old connections for new
    // ones: it is reached only while those closed are being reaped. Its messages stay
    // off: a flood of refused connections would fill the journal.
    server = MHD_start_daemon(
        flags, 0, nullptr, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        connectionCap + httpStreams + spareFiles - 64, MHD_OPTION_CONNECTION_TIMEOUT, httpIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, httpConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, onConnection, nullptr,
        MHD_OPTION_URI_LOG_CALLBACK, onRequestLine, nullptr, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr,
        MHD_OPTION_END);
    if (server == nullptr) {
        ::close(fd);
        throw StartupError(message("start HTTP server on", httpUrl(config), std::strerror(errno)));
    }
    served.stopping = false;
    warden = std::thread(watchConnections);
}

void offerHttp(const std::vector<MeterReading>& readings, double now)
{
    const HistorySnapshot history = historySnapshot(static_cast<int>(page.gpio.size()), now, false);
    std::string meters = metersJson(page, readings, history, now);
    std::lock_guard lock(served.mutex);
    served.readings = readings;
    served.meters = std::move(meters);
    served.packedEvent.clear();
    ++served.sequence;
    ++served.offered;
    wakeStreams();
}

void keepEventsAlive()
{
    std::lock_guard lock(served.mutex);
    ++served.pings;
    ++served.offered;
    wakeStreams();
}

void stopHttp()
{
    if (server == nullptr)
        return;
    {
        std::lock_guard lock(served.mutex);
        served.stopping = true;
        for (Connection* c : table.all) {
            if (c->held) {
                c->held = false;
                c->refused = true;
                --guesses[guesser(c->peer)].held;
                MHD_resume_connection(c->connection);
            }
            if (c->suspended) {
                c->suspended = false;
                MHD_resume_connection(c->connection);
            }
        }
    }
    wardenWake.notify_one();
    warden.join();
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

namespace {

// How often an /events stream gets a comment while the daemon is quiet.
constexpr auto eventsKeepalive = std::chrono::seconds(15);
OutputClock::time_point lastPing; // the last update or comment down the streams

bool startHttpOutput(const OutputSetup& setup)
{
    if (setup.config.httpAddress.empty())
        return false;
    startHttp(setup.config, setup.page, setup.litresPerSecond);
    lastPing = OutputClock::now();
    return true;
}

void offerHttpOutput(std::vector<MeterReading>& readings, double now)
{
    offerHttp(readings, now);
    lastPing = OutputClock::now();
}

OutputClock::time_point tickHttp(OutputClock::time_point now)
{
    if (now >= lastPing + eventsKeepalive) {
        keepEventsAlive();
        lastPing = now;
    }
    return lastPing + eventsKeepalive;
}

bool stopHttpOutput()
{
    stopHttp();
    return true;
}

bool httpDiffers(const OutputSetup& before, const OutputSetup& after)
{
    return !(before == after); // cheap to restart: the page's streams come back within a second
}

} // namespace

const Output httpOutput = {"HTTP", startHttpOutput, offerHttpOutput, tickHttp, stopHttpOutput, httpDiffers};
