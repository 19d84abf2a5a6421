#include "export/mqtt.h"

#include "config/message.h"
#include "config/numbers.h"
#include "config/startuperror.h"
#include "export/discovery.h"
#include "export/freshness.h"
#include "export/history.h"
#include "export/leaks.h"
#include "export/output.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto firstDelay = 1s;
constexpr auto longestDelay = 60s;
// A broker that takes the connection but sends no CONNACK within this is given up.
constexpr auto connackWait = 30s;
constexpr int qos = 1;
// Publishes handed to libmosquitto and not yet acknowledged, at most: its own default for
// QoS 1. The rest wait in the link's queue, one per topic, where a newer payload replaces
// an unsent one, so that a flood of requests never queues stale copies.
constexpr std::size_t window = 20;

struct Link {
    ExportConfig config;
    std::string broker; // host:port, for messages
    std::string rateUnit;
    int meters = 0;
    mosquitto* mosq = nullptr;
    mosquitto_property* connectProperties = nullptr; // the largest packet the broker may send
    bool connectSet = false; // libmosquitto has the broker and properties, kept for each reconnect
    int protocol = MQTT_PROTOCOL_V5; // 3.1.1 once a broker has refused 5
    std::thread thread;
    int wakeFd = -1; // an eventfd: news for the link's thread while it waits on the socket

    // Touched by the link's thread alone (libmosquitto calls back on it).
    std::string lastSaid;     // the failure said last, until a connect succeeds
    std::string lastErrorLog; // libmosquitto's last error line (OpenSSL's reasons)
    int refusal = 0;          // CONNACK code of the attempt under way, 0 when none came
    bool upThisTime = false;  // the attempt under way was accepted

    // Shared with the main thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false; // CONNACK accepted, connection up
    bool stopping = false;
    bool finished = false;
    int offlineMid = -1;
    bool offlineTaken = false;
    std::vector<MeterReading> latest;
    std::vector<std::string> sentTotal, sentRate;           // texts queued on this connection
    std::vector<std::array<std::string, leakRuleCount>> sentFlags;
    bool fresh = false;          // the daemon's readings, as offerFreshness said last
    bool wentStale = false;      // they were fresh and went stale since the start
    Clock::time_point refreshAt; // when every value goes out again
    std::vector<std::pair<std::string, std::string>> discovery; // topics and configs, made once
    std::deque<std::string> order;             // topics waiting, oldest first
    std::map<std::string, std::string> queued; // their payloads
    std::set<int> inflight;                    // message ids handed to libmosquitto, not yet acknowledged
    bool republish = false;                    // Home Assistant asked for everything again
    std::map<std::string, std::string> standing;            // failing calls, by topic: what was said
};

Link mqtt; // the one broker link

// Ends the link's wait on the socket: a publish queued from another thread has to be
// written, or a stop has come.
void wake()
{
    const std::uint64_t one = 1;
    // Fails only when the count would overflow, with a wake pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(mqtt.wakeFd, &one, sizeof one);
}

// A failing call on topic said once, until it succeeds. Called with mqtt.mutex held.
void sayFailure(const std::string& what, const std::string& topic, int rc)
{
    const std::string line = message(what, topic, mosquitto_strerror(rc));
    std::string& said = mqtt.standing[topic];
    if (said != line)
        std::cerr << line << std::endl;
    said = line;
}

// True when libmosquitto took it. It is written by the link's thread: a caller on another
// thread wakes it, once for all it handed over.
bool publish(const std::string& topic, const std::string& payload, int* mid = nullptr)
{
    const int rc
        = mosquitto_publish(mqtt.mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, true);
    // A publish refused for a connection just lost is made up for after the next
    // connect, and the loss is said by the link.
    if (rc == MOSQ_ERR_SUCCESS)
        mqtt.standing.erase(topic);
    else if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
        sayFailure("publish to MQTT topic", topic, rc);
    return rc == MOSQ_ERR_SUCCESS;
}

// Every value goes out with the next publishChangedValues.
void forgetSentValues()
{
    std::fill(mqtt.sentTotal.begin(), mqtt.sentTotal.end(), std::string());
    std::fill(mqtt.sentRate.begin(), mqtt.sentRate.end(), std::string());
    std::fill(mqtt.sentFlags.begin(), mqtt.sentFlags.end(), std::array<std::string, leakRuleCount>());
    mqtt.refreshAt = Clock::now() + std::chrono::seconds(valueRefreshSeconds);
}

// Puts topic's payload in the queue, in the place of one waiting there. Called with
// mqtt.mutex held.
void enqueue(const std::string& topic, std::string payload)
{
    const auto [at, added] = mqtt.queued.try_emplace(topic, std::move(payload));
    if (added)
        mqtt.order.push_back(topic);
    else
        at->second = std::move(payload);
}

void publishEverything();

// Hands waiting publishes to libmosquitto while the window has room; a republish asked
// for once the queue has emptied. True when it handed any. Called with mqtt.mutex held.
bool pump()
{
    if (!mqtt.connected || mqtt.stopping)
        return false;
    bool handed = false;
    if (mqtt.republish && mqtt.order.empty()) {
        mqtt.republish = false;
        publishEverything();
    }
    while (mqtt.inflight.size() < window && !mqtt.order.empty()) {
        const std::string topic = std::move(mqtt.order.front());
        mqtt.order.pop_front();
        const auto at = mqtt.queued.find(topic);
        const std::string payload = std::move(at->second);
        mqtt.queued.erase(at);
        int mid = 0;
        if (publish(topic, payload, &mid)) {
            mqtt.inflight.insert(mid);
            handed = true;
        }
    }
    return handed;
}

// Values that differ from those queued on this connection, and all of them once a
// refresh is due. Called with mqtt.mutex held.
void publishChangedValues()
{
    if (mqtt.fresh && Clock::now() >= mqtt.refreshAt)
        forgetSentValues();
    for (int i = 0; i < mqtt.meters && i < static_cast<int>(mqtt.latest.size()); ++i) {
        const MeterReading& m = mqtt.latest[i];
        if (!m.present)
            continue;
        const std::string total = numberText(m.litres, storedTotalDigits);
        const std::string rate = numberText(m.rate, 6);
        if (total != mqtt.sentTotal[i]) {
            enqueue(stateTopic(mqtt.config, i, Quantity::total), total);
            mqtt.sentTotal[i] = total;
        }
        if (rate != mqtt.sentRate[i]) {
            enqueue(stateTopic(mqtt.config, i, Quantity::rate), rate);
            mqtt.sentRate[i] = rate;
        }
        for (int rule = 0; rule < leakRuleCount; ++rule) {
            const std::string flag = m.leaks[static_cast<std::size_t>(rule)].on ? "ON" : "OFF";
            std::string& sent = mqtt.sentFlags[static_cast<std::size_t>(i)][static_cast<std::size_t>(rule)];
            if (leakRuleOn(rule) && flag != sent) {
                enqueue(stateTopic(mqtt.config, i, ruleQuantity(rule)), flag);
                sent = flag;
            }
        }
    }
}

// Queues the discovery configs, availability and every value. Called with mqtt.mutex held.
void publishEverything()
{
    for (const auto& [topic, payload] : mqtt.discovery)
        enqueue(topic, payload);
    enqueue(availabilityTopic(mqtt.config), "online");
    enqueue(readingsAvailabilityTopic(mqtt.config), mqtt.fresh ? "online" : "offline");
    forgetSentValues();
    publishChangedValues();
}

// A CONNACK's refusal: MQTT 5's reason codes, and 3.1.1's that a broker of that version
// answers an MQTT 5 connect with.
std::string refusalWords(int code)
{
    switch (code) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return "unacceptable protocol version";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID: return "client id rejected (mqtt_client_id)";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE: return "server unavailable";
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "bad user name or password (mqtt_user, mqtt_password)";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED: return "not authorised (check mqtt_user and mqtt_password)";
    default: return mosquitto_reason_string(code);
    }
}

std::string reason(int rc, int error)
{
    switch (rc) {
    case MOSQ_ERR_EAI: // libmosquitto leaves getaddrinfo's code in errno
        return std::string(error == EAI_NONAME || error == EAI_NODATA ? "unknown host (" : "host name look-up failed (")
            + gai_strerror(error) + ")";
    // errno as it was when the call returned; a close in libmosquitto's clean-up can
    // leave none, or EBADF, which would say nothing true of the connection.
    case MOSQ_ERR_ERRNO: return error != 0 && error != EBADF ? std::strerror(error) : "the connection failed";
    case MOSQ_ERR_TLS:
        return "TLS failed" + (mqtt.lastErrorLog.empty() ? std::string(" (check mqtt_tls_ca_file and the host name)")
                                                         : ": " + mqtt.lastErrorLog);
    case MOSQ_ERR_KEEPALIVE: return "no answer within the keepalive";
    case MOSQ_ERR_CONN_LOST: return "closed by the broker";
    default: return mosquitto_strerror(rc);
    }
}

void sayOnce(const std::string& line)
{
    if (line == mqtt.lastSaid)
        return;
    std::cerr << line << std::endl;
    mqtt.lastSaid = line;
}

void onConnect(mosquitto*, void*, int rc)
{
    if (rc != 0) {
        mqtt.refusal = rc;
        return;
    }
    mqtt.upThisTime = true;
    std::cout << messageProgram << ": connected to MQTT broker '" << mqtt.broker << "'" << std::endl;
    mqtt.lastSaid.clear();
    mqtt.lastErrorLog.clear();
    std::lock_guard lock(mqtt.mutex);
    if (!mqtt.config.mqttDiscoveryPrefix.empty()) {
        const std::string status = homeAssistantStatusTopic(mqtt.config);
        const int subscribed = mosquitto_subscribe(mqtt.mosq, nullptr, status.c_str(), qos);
        if (subscribed != MOSQ_ERR_SUCCESS && subscribed != MOSQ_ERR_NO_CONN)
            sayFailure("subscribe to MQTT topic", status, subscribed);
    }
    mqtt.connected = true;
    // What waited for the last connection goes again, whole.
    mqtt.order.clear();
    mqtt.queued.clear();
    mqtt.inflight.clear();
    mqtt.republish = false;
    publishEverything();
    pump();
}

void onDisconnect(mosquitto*, void*, int)
{
    std::lock_guard lock(mqtt.mutex);
    mqtt.connected = false;
}

void onPublish(mosquitto*, void*, int mid)
{
    std::lock_guard lock(mqtt.mutex);
    if (mid == mqtt.offlineMid) {
        mqtt.offlineTaken = true;
        mqtt.changed.notify_all();
    }
    mqtt.inflight.erase(mid);
    pump();
}

void onMessage(mosquitto*, void*, const mosquitto_message* m)
{
    // Home Assistant's birth message; any other topic is no news of Home Assistant.
    const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(std::max(m->payloadlen, 0)));
    if (payload != "online" || m->topic == nullptr || m->topic != homeAssistantStatusTopic(mqtt.config))
        return;
    // Asked for once however often it comes: the link's loop queues it when the queue
    // has emptied.
    std::lock_guard lock(mqtt.mutex);
    mqtt.republish = true;
}

void onLog(mosquitto*, void*, int level, const char* text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    std::string line = text;
    if (line.rfind("OpenSSL Error[", 0) == 0 && line.find("]: ") != std::string::npos)
        line = line.substr(line.find("]: ") + 3);
    mqtt.lastErrorLog = line;
}

// One turn of the connection as mosquitto_loop(mosq, timeout, 1) takes it, waiting with
// poll() in the place of its select(), which refuses a socket numbered from FD_SETSIZE
// (1024) on: where the link's lands while HTTP connections hold that many. Waits up to
// timeout for the socket or a wake(); a MOSQ_ERR_* code, with errno as the failing call
// left it.
int service(std::chrono::milliseconds timeout)
{
    const int fd = mosquitto_socket(mqtt.mosq);
    if (fd < 0)
        return MOSQ_ERR_NO_CONN;
    const short events = static_cast<short>(POLLIN | (mosquitto_want_write(mqtt.mosq) ? POLLOUT : 0));
    pollfd waits[] = {{fd, events, 0}, {mqtt.wakeFd, POLLIN, 0}};
    if (::poll(waits, 2, static_cast<int>(timeout.count())) < 0)
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    const bool woken = (waits[1].revents & POLLIN) != 0;
    if (woken) {
        std::uint64_t count = 0; // wakes since the last read, all taken at once
        [[maybe_unused]] const ssize_t taken = ::read(mqtt.wakeFd, &count, sizeof count);
    }
    // An error or hang-up counts as readable, as select has it: the read says which.
    const bool readable = (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (waits[0].revents & POLLOUT) != 0;
    // Until the CONNACK a writable socket gets a read turn too, as libmosquitto steps its
    // TLS handshake in the read: one that waits to write goes on (select's loop does it
    // there). Without TLS, or past the handshake, that read finds nothing to take.
    if (readable || (writable && !mqtt.upThisTime)) {
        const int rc = mosquitto_loop_read(mqtt.mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mqtt.mosq) < 0)
            return rc;
    }
    // A publish queued while the wait began is written at once, as select's fake write.
    if (writable || (woken && mosquitto_want_write(mqtt.mosq))) {
        const int rc = mosquitto_loop_write(mqtt.mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mqtt.mosq) < 0)
            return rc;
    }
    return mosquitto_loop_misc(mqtt.mosq);
}

bool stopRequested()
{
    std::lock_guard lock(mqtt.mutex);
    return mqtt.stopping;
}

// After a stop request: lets the "offline" that stopMqtt queued reach the broker, then
// disconnects cleanly, so that the broker sends no last will.
void leave()
{
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
        {
            std::lock_guard lock(mqtt.mutex);
            if (!mqtt.connected || mqtt.offlineTaken)
                break;
        }
        if (service(100ms) != MOSQ_ERR_SUCCESS)
            break;
    }
    // A connection already gone has nothing to close.
    if (mosquitto_disconnect(mqtt.mosq) != MOSQ_ERR_SUCCESS)
        return;
    for (int i = 0; i < 5 && mosquitto_socket(mqtt.mosq) >= 0; ++i)
        if (service(100ms) != MOSQ_ERR_SUCCESS)
            break;
}

enum class Ending { stopped, lost, failed };

void makeClient(const ExportConfig& config, int protocol);

// libmosquitto's TLS handshake takes a socket error for "try again", and would spin on
// the dead socket until the keepalive ends it: a socket closed before the CONNACK ends
// the attempt. Its pending error when there is one (errno meant), else 0.
bool closedEarly(int& error)
{
    const int fd = mosquitto_socket(mqtt.mosq);
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_CLOSE)
        return false;
    length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = 0;
    return true;
}

// One connection from the connect to its end.
Ending runConnection()
{
    const auto attempt = Clock::now();
    mqtt.refusal = 0;
    mqtt.lastErrorLog.clear();
    mqtt.upThisTime = false;
    const ExportConfig& c = mqtt.config;
    // With TLS the handshake starts in the connect and would take a refusal for its own
    // failure: the TCP connect is waited for, so that its errno is the one said. The
    // first connect, which hands libmosquitto the broker and the CONNECT's properties
    // for every later one, waits for it too (libmosquitto has no other call that takes
    // them).
    const bool tls = !c.mqttTlsCaFile.empty();
    int rc;
    if (!mqtt.connectSet) {
        rc = mosquitto_connect_bind_v5(mqtt.mosq, c.mqttHost.c_str(), c.mqttPort, c.mqttKeepalive, nullptr,
                                       mqtt.connectProperties);
        mqtt.connectSet = rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM;
    } else
        rc = tls ? mosquitto_reconnect(mqtt.mosq) : mosquitto_reconnect_async(mqtt.mosq);
    int error = errno;
    bool timedOut = false, closed = false;
    while (rc == MOSQ_ERR_SUCCESS) {
        if (stopRequested()) {
            leave();
            return Ending::stopped;
        }
        rc = service(1000ms);
        error = errno;
        {
            std::lock_guard lock(mqtt.mutex);
            pump();
        }
        if (rc == MOSQ_ERR_SUCCESS && !mqtt.upThisTime && (closed = closedEarly(error)))
            break; // the next connect closes the socket
        if (rc == MOSQ_ERR_SUCCESS && !mqtt.upThisTime && Clock::now() - attempt > connackWait) {
            timedOut = true;
            break;
        }
    }
    {
        std::lock_guard lock(mqtt.mutex);
        mqtt.connected = false;
    }
    if (mqtt.upThisTime) {
        sayOnce(message("connection to MQTT broker", mqtt.broker, "lost: " + reason(rc, error) + "; reconnecting"));
        return Ending::lost;
    }
    if ((mqtt.refusal == 1 || mqtt.refusal == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) && mqtt.protocol == MQTT_PROTOCOL_V5) {
        // A broker of MQTT 3.1.1 alone: served on that, said once, without the cap.
        sayOnce(message("connect to MQTT broker", mqtt.broker,
                        "MQTT 5 refused; going on with MQTT 3.1.1, on which the broker may send messages of any size"));
        // Without mqtt.mutex, which libmosquitto's callbacks take under its own locks:
        // no other thread touches the client while the link is down.
        mosquitto_destroy(mqtt.mosq);
        try {
            makeClient(mqtt.config, MQTT_PROTOCOL_V311);
        } catch (const StartupError& e) {
            sayOnce(e.what());
        }
        return Ending::lost; // tried again in a second
    }
    std::string why;
    if (mqtt.refusal != 0)
        why = "refused by the broker: " + refusalWords(mqtt.refusal);
    else if (closed)
        why = error != 0 ? std::strerror(error) : "closed by the broker";
    else if (timedOut)
        why = "no answer from the broker within " + std::to_string(connackWait.count()) + " s";
    else
        why = reason(rc, error);
    sayOnce(message("connect to MQTT broker", mqtt.broker, why + "; retrying"));
    return Ending::failed;
}

void run()
{
    const auto first = std::chrono::duration_cast<Clock::duration>(firstDelay);
    auto delay = first;
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mqtt.mutex);
            mqtt.changed.wait_until(lock, next, [] { return mqtt.stopping; });
            if (mqtt.stopping)
                break;
        }
        const Ending ending = runConnection();
        if (ending == Ending::stopped)
            break;
        // A connection that was up is tried again soon, as after a broker restart.
        if (ending == Ending::lost)
            delay = first;
        next = Clock::now() + delay;
        delay = std::min<Clock::duration>(delay * 2, longestDelay);
    }
    std::lock_guard lock(mqtt.mutex);
    mqtt.finished = true;
    mqtt.changed.notify_all();
}

} // namespace

namespace {

// A client on protocol with the config's identity, last will, credentials and TLS, into
// mqtt.mosq.
void makeClient(const ExportConfig& config, int protocol)
{
    mqtt.mosq = mosquitto_new(config.mqttClientId.c_str(), true, nullptr);
    if (mqtt.mosq == nullptr) // errno: ENOMEM, or EINVAL for an id it refuses
        throw StartupError(message("mqtt_client_id", config.mqttClientId, std::strerror(errno)));
    mosquitto_connect_callback_set(mqtt.mosq, onConnect);
    mosquitto_disconnect_callback_set(mqtt.mosq, onDisconnect);
    mosquitto_publish_callback_set(mqtt.mosq, onPublish);
    mosquitto_message_callback_set(mqtt.mosq, onMessage);
    mosquitto_log_callback_set(mqtt.mosq, onLog);
    int rc = mosquitto_threaded_set(mqtt.mosq, true);
    mqtt.protocol = protocol;
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_int_option(mqtt.mosq, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    // The broker drops what would exceed it (a client of MQTT 3.1.1 takes any size, and
    // libmosquitto holds a message whole).
    mqtt.connectSet = false;
    mosquitto_property_free_all(&mqtt.connectProperties);
    if (rc == MOSQ_ERR_SUCCESS && protocol == MQTT_PROTOCOL_V5)
        rc = mosquitto_property_add_int32(&mqtt.connectProperties, MQTT_PROP_MAXIMUM_PACKET_SIZE, mqttPacketBytes);
    if (rc != MOSQ_ERR_SUCCESS)
        throw StartupError(message("libmosquitto", "options", mosquitto_strerror(rc)));
    const std::string will = availabilityTopic(config);
    rc = mosquitto_will_set(mqtt.mosq, will.c_str(), 7, "offline", qos, true);
    if (rc != MOSQ_ERR_SUCCESS)
        throw StartupError(message("last will on", will, mosquitto_strerror(rc)));
    if (!config.mqttUser.empty()) {
        rc = mosquitto_username_pw_set(mqtt.mosq, config.mqttUser.c_str(),
                                       config.mqttPassword.empty() ? nullptr : config.mqttPassword.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            throw StartupError(message("mqtt_user", config.mqttUser, mosquitto_strerror(rc)));
    }
    if (!config.mqttTlsCaFile.empty()) {
        const int fd = ::open(config.mqttTlsCaFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw StartupError(message("mqtt_tls_ca_file", config.mqttTlsCaFile, std::strerror(errno)));
        ::close(fd);
        rc = mosquitto_tls_set(mqtt.mosq, config.mqttTlsCaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw StartupError(message("mqtt_tls_ca_file", config.mqttTlsCaFile, mosquitto_strerror(rc)));
    }
}

void prepare(const ExportConfig& config)
{
    const int rc = mosquitto_lib_init();
    if (rc != MOSQ_ERR_SUCCESS)
        throw StartupError(message("libmosquitto", "init", mosquitto_strerror(rc)));
    makeClient(config, MQTT_PROTOCOL_V5);
}

} // namespace

void checkMqtt(const ExportConfig& config)
{
    prepare(config);
    mosquitto_destroy(mqtt.mosq);
    mqtt.mosq = nullptr;
    mosquitto_property_free_all(&mqtt.connectProperties);
    mosquitto_lib_cleanup(); // always MOSQ_ERR_SUCCESS
}

void startMqtt(const ExportConfig& config, int meters, const std::string& rateUnit)
{
    mqtt.config = config;
    const bool v6 = config.mqttHost.find(':') != std::string::npos;
    mqtt.broker = (v6 ? "[" + config.mqttHost + "]" : config.mqttHost) + ":" + std::to_string(config.mqttPort);
    mqtt.rateUnit = rateUnit;
    mqtt.meters = meters;
    // A start after a stop, on a reload: the link as new.
    mqtt.lastSaid.clear();
    mqtt.standing.clear();
    mqtt.connected = mqtt.stopping = mqtt.finished = mqtt.offlineTaken = mqtt.fresh = mqtt.republish = mqtt.wentStale = false;
    mqtt.offlineMid = -1;
    mqtt.discovery.clear();
    if (!config.mqttDiscoveryPrefix.empty())
        for (int i = 0; i < meters; ++i)
        {
            for (Quantity q : {Quantity::total, Quantity::rate})
                mqtt.discovery.emplace_back(discoveryTopic(config, i, q), discoveryPayload(config, i, q, rateUnit));
            // A rule that is off has no sensor: an empty config removes one made before.
            for (int rule = 0; rule < leakRuleCount; ++rule)
                mqtt.discovery.emplace_back(discoveryTopic(config, i, ruleQuantity(rule)),
                                            leakRuleOn(rule) ? discoveryPayload(config, i, ruleQuantity(rule), rateUnit)
                                                             : "");
        }
    mqtt.latest.assign(static_cast<std::size_t>(meters), MeterReading());
    mqtt.sentTotal.assign(static_cast<std::size_t>(meters), std::string());
    mqtt.sentRate.assign(static_cast<std::size_t>(meters), std::string());
    mqtt.sentFlags.assign(static_cast<std::size_t>(meters), std::array<std::string, leakRuleCount>());
    prepare(config);
    mqtt.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mqtt.wakeFd < 0)
        throw StartupError(message("MQTT link", "eventfd", std::strerror(errno)));
    mqtt.thread = std::thread(run);
}

void offerReadings(const std::vector<MeterReading>& meters)
{
    std::lock_guard lock(mqtt.mutex);
    mqtt.latest = meters;
    mqtt.latest.resize(static_cast<std::size_t>(mqtt.meters));
    if (mqtt.connected && !mqtt.stopping) {
        publishChangedValues();
        if (pump())
            wake();
    }
}

void offerFreshness(bool fresh)
{
    std::lock_guard lock(mqtt.mutex);
    if (fresh == mqtt.fresh)
        return;
    mqtt.fresh = fresh;
    // Back from stale: values Home Assistant may have let expire go out again. Not at
    // the first fresh readings: the connect sent them all just now.
    const bool back = fresh && mqtt.wentStale;
    if (back)
        forgetSentValues();
    mqtt.wentStale = mqtt.wentStale || !fresh;
    if (mqtt.connected && !mqtt.stopping) {
        if (back) // the values first: Home Assistant shows them as they are when they come back
            publishChangedValues();
        enqueue(readingsAvailabilityTopic(mqtt.config), fresh ? "online" : "offline");
        if (pump())
            wake();
    }
}

bool stopMqtt(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mqtt.mutex);
    mqtt.stopping = true;
    if (mqtt.connected)
        publish(availabilityTopic(mqtt.config), "offline", &mqtt.offlineMid);
    mqtt.changed.notify_all();
    wake();
    if (!mqtt.changed.wait_for(lock, timeout, [] { return mqtt.finished; }))
        return false;
    lock.unlock();
    mqtt.thread.join();
    ::close(mqtt.wakeFd);
    mqtt.wakeFd = -1;
    mosquitto_destroy(mqtt.mosq);
    mosquitto_property_free_all(&mqtt.connectProperties);
    mosquitto_lib_cleanup(); // always MOSQ_ERR_SUCCESS
    return true;
}

namespace {

// How long a stop waits for the broker to take "offline".
constexpr auto stopWait = std::chrono::seconds(3);

bool startMqttOutput(const OutputSetup& setup)
{
    if (setup.config.mqttHost.empty())
        return false;
    startMqtt(setup.config, setup.meters, setup.rateUnit);
    return true;
}

void offerMqtt(std::vector<MeterReading>& readings, double)
{
    offerReadings(readings);
}

// The link's thread keeps its own time; the loop's wakes it when the readings go stale,
// since a daemon that stops writes nothing that would.
OutputClock::time_point tickMqtt(OutputClock::time_point now)
{
    std::vector<MeterReading> latest;
    {
        std::lock_guard lock(mqtt.mutex);
        latest = mqtt.latest;
    }
    const double clock = wallClock();
    const bool fresh = readingsFresh(latest, clock);
    offerFreshness(fresh);
    if (!fresh)
        return OutputClock::time_point::max();
    const double left = std::max(0.0, newestUpdate(latest) + staleAfterSeconds - clock);
    return now + std::chrono::milliseconds(static_cast<long long>(left * 1000) + 50);
}

bool stopMqttOutput()
{
    return stopMqtt(stopWait);
}

bool mqttDiffers(const OutputSetup& before, const OutputSetup& after)
{
    const ExportConfig &b = before.config, &a = after.config;
    return b.mqttHost != a.mqttHost || b.mqttPort != a.mqttPort || b.mqttTopicPrefix != a.mqttTopicPrefix
        || b.mqttDiscoveryPrefix != a.mqttDiscoveryPrefix || b.deviceId != a.deviceId || b.deviceName != a.deviceName
        || b.mqttClientId != a.mqttClientId || b.mqttTlsCaFile != a.mqttTlsCaFile || b.mqttUser != a.mqttUser
        || b.mqttPassword != a.mqttPassword || b.mqttKeepalive != a.mqttKeepalive || before.meters != after.meters
        || before.rateUnit != after.rateUnit || before.names != after.names
        || leakSettingsDiffer(b, a); // the discovery configs carry names and the rules that are on
}

} // namespace

const Output mqttOutput = {"MQTT", startMqttOutput, offerMqtt, tickMqtt, stopMqttOutput, mqttDiffers};
