// What the companion's tests start and watch: the built flowmeters-export, a real
// mosquitto broker, a libmosquitto subscriber and the readings as the daemon writes
// them, all on 127.0.0.1 and in the test's own temporary directory.
#pragma once

#include "fixture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;

using namespace std::chrono_literals;

// Ends the test with a skip when a tool was not found at configure time.
#define NEED(tool)                                                                                                     \
    if (std::string(tool).empty())                                                                                     \
    GTEST_SKIP() << #tool " was not found at configure time"

// A TCP port on 127.0.0.1 that nothing listens on just now.
int freePort();

// Polls done() every 20 ms until it holds or the time is up; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The whole answer (status line, headers, body) to request, sent as it is to
// 127.0.0.1:port, read until the server closes; empty when nothing answers.
std::string httpExchange(int port, const std::string& request);

// The body of an HTTP/1.0 GET from 127.0.0.1:port; empty when nothing answers.
std::string httpGet(int port, const std::string& path);

// A program started with its standard output and error in files; killed (SIGKILL) at
// the end unless it has ended. Whatever a test starts, by this or another way, that
// still runs when the test binary ends fails the run, and is killed.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& logStem,
            const std::vector<std::string>& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    void signal(int number);
    // The exit status (128 + signal for a signal) once ended within timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string stem_;
    std::optional<int> status_;
};

// The child of parent that runs program (the same file as /proc/PID/exe), once it has
// exec'd it within timeout; 0 when none does. A tracer's other children (strace forks
// probes of its own at start) are never taken for it.
pid_t childRunning(pid_t parent, const std::string& program, std::chrono::milliseconds timeout);

// Whether pid is a live process running program (natively, or in a cross build's
// qemu user emulator, which has it among its arguments): a number taken earlier may be
// another process's by now.
bool runs(pid_t pid, const std::string& program);

// flowmeters-export on a config file of the test's.
std::unique_ptr<Process> startExport(const std::string& config, const std::string& logStem,
                                     const std::vector<std::string>& environment = {});

// A mosquitto broker on 127.0.0.1 with a config file of its own, no persistence (a
// restart loses its retained messages). With a user, anonymous clients are refused;
// with TLS files, the listener speaks TLS alone.
struct BrokerOptions {
    std::string user, password;
    std::string caFile, certFile, keyFile;
};

class Broker {
public:
    Broker(const std::string& directory, BrokerOptions options = {});
    void start(); // returns once the port takes connections
    void stop();  // SIGTERM, then waits
    int port() const { return port_; }
    std::string log() const;

private:
    std::string directory_;
    int port_;
    std::unique_ptr<Process> process_;
    int starts_ = 0;
};

// A libmosquitto client subscribed to a topic filter, keeping every message it gets.
struct Received {
    std::string topic, payload;
    bool retained;
    std::chrono::steady_clock::time_point at;
};

class Subscriber {
public:
    Subscriber(int port, const std::string& filter, const std::string& user = "", const std::string& password = "",
               const std::string& caFile = "");
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    std::vector<Received> messages();
    // The payloads received on topic, in order.
    std::vector<std::string> payloads(const std::string& topic);
    // Waits until topic's latest payload is the one given; when it came.
    std::optional<std::chrono::steady_clock::time_point> waitFor(const std::string& topic, const std::string& payload,
                                                                 std::chrono::milliseconds timeout);
    void publish(const std::string& topic, const std::string& payload);

private:
    static void onMessage(mosquitto*, void* self, const struct mosquitto_message* m);
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::vector<Received> messages_;
};

// A settings file in the daemon's format with n meters and slots 12 to 14 (measSystem,
// measType, viewFormat).
std::string daemonSettings(int meters, int system, int type, int view);

// A meter's reading files as the daemon replaces them: written beside, renamed over;
// totalFlow_N.txt holds the litres in the published unit, unitsPerLitre of them.
inline constexpr double gallonsPerLitre = 1 / 3.785; // the daemon's US gallon
void publishReading(const std::string& directory, int meter, const std::string& litres, const std::string& rate,
                    double unitsPerLitre = 1);

// A sandbox with the daemon's settings, a data directory, a Prometheus directory and
// an export.conf that names them, with HTTP off (more lines after them).
struct Sandbox {
    TempDir dir;
    std::string data = dir.path + "data/", prom = dir.path + "prom/", config = dir.path + "export.conf";
    Sandbox(const std::string& settings, const std::string& lines, mode_t mode = 0600);
    void writeConfig(const std::string& lines, mode_t mode = 0600);
};

// An export.conf at path for a run beside a daemon: its settings in work, its readings
// in data, HTTP on 127.0.0.1:httpPort, MQTT (mqttPort > 0) to 127.0.0.1:mqttPort as
// device pi, then more; mode 0600. Its path.
std::string writeExportConfig(const std::string& path, const std::string& work, const std::string& data, int httpPort,
                              int mqttPort, const std::string& more = "");

// Runs a shell command; its exit status, with its output in `output`.
int shell(const std::string& command, std::string* output = nullptr);

// text with every from replaced by to.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// Local time as seconds since the epoch, in the time zone TZ sets.
double localAt(int year, int month, int day, int hour, int minute, int second);

// TZ set to zone while it lives, then back as it was.
class TimeZone {
public:
    explicit TimeZone(const char* zone);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::string saved;
    bool had = false;
};

// An hour east of UTC with summer time from the last Sunday of March, as a rule that
// needs no time zone files.
inline constexpr const char* centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// A TCP connection from source (an address on the loopback) to 127.0.0.1:port, with a
// receive buffer of that many bytes when given; -1 when refused.
int connectFrom(const char* source, int port, int receiveBuffer = 0);

// The same, non-blocking and under way (-1 when it cannot be started), closed with a
// reset: no TIME_WAIT left for each reconnect.
int startConnectFrom(const char* source, int port, int receiveBuffer = 0);

// The sample lines of an exposition text: name{labels} -> value.
std::map<std::string, std::string> samplesOf(const std::string& text);

// Every key of export.conf, as the shipped example must show them.
inline const std::vector<std::string> exportConfigKeys = {
    "settings_file", "data_directory", "prometheus_directory", "prometheus_interval", "mqtt_host", "mqtt_port",
    "mqtt_topic_prefix", "mqtt_discovery_prefix", "device_id", "device_name", "mqtt_client_id", "mqtt_tls_ca_file",
    "mqtt_user", "mqtt_password", "mqtt_keepalive", "http_address", "http_port", "http_user", "http_password",
    "http_hosts", "continuous_flow_seconds", "continuous_flow_pause_seconds", "large_draw_litres",
    "large_draw_pause_seconds", "night_hours", "night_litres", "history_interval",
    "totals_file"};
