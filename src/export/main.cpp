// flowmeters-export: hands the daemon's readings to browsers and Prometheus over HTTP,
// optionally as a textfile for the node exporter, and to an MQTT broker with Home
// Assistant discovery. It wakes on the renames that inotify reports in the data
// directory, not on a timer.
#include "config/message.h"
#include "config/startuperror.h"
#include "export/exportconfig.h"
#include "export/history.h"
#include "export/http.h"
#include "export/meters.h"
#include "export/mqtt.h"
#include "export/prometheus.h"
#include "export/watch.h"
#include "state/state.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's pass renames three files per meter, all meters within a millisecond or
// so: the readings are taken once the events have been quiet this long, and at most
// this long after the first.
constexpr auto settleTime = 20ms;
constexpr auto longestSettle = 200ms;
// The daemon writes every second; after this long without an event the directory is
// watched again by its path, in case a file system was mounted over it. A watch that
// ended is tried again this often.
constexpr auto rewatchAfter = 5s;
constexpr auto rewatchRetry = 1s;
// How often an /events stream gets a comment while the daemon is quiet.
constexpr auto eventsKeepalive = 15s;
// How long a stop waits for the broker to take "offline".
constexpr auto stopWait = 3s;

const char* const usage = "usage: flowmeters-export [--check] [CONFIG]";

struct Arguments {
    bool check = false;
    std::string config = defaultExportConfig;
};

Arguments parseArguments(int argc, char** argv)
{
    Arguments arguments;
    bool named = false;
    for (int a = 1; a < argc; ++a) {
        const std::string argument = argv[a];
        if (argument == "--check")
            arguments.check = true;
        else if (argument == "--help" || argument == "-h") {
            std::cout << usage << '\n';
            std::exit(0);
        } else if (argument.empty() || argument[0] == '-' || named)
            throw StartupError(message("argument", argument, usage));
        else {
            arguments.config = argument;
            named = true;
        }
    }
    return arguments;
}

void printSetup(const ExportConfig& c, int meters, const std::string& unit)
{
    const std::string me = messageProgram + ": ";
    std::cout << me << meters << (meters == 1 ? " meter" : " meters") << " from " << c.settingsFile << ", rate in "
              << unit << "; readings in " << c.dataDirectory << '\n';
    if (c.httpAddress.empty())
        std::cout << me << "HTTP: off\n";
    else
        std::cout << me << "HTTP: " << httpUrl(c) << (c.httpUser.empty() ? "" : " (basic auth)")
                  << ", Prometheus at " << httpUrl(c) << "metrics\n";
    if (c.prometheusDirectory.empty())
        std::cout << me << "Prometheus file: off\n";
    else
        std::cout << me << "Prometheus file: " << c.prometheusDirectory << '/' << metricsFileName
                  << ", rewritten at most every " << c.prometheusInterval << " s\n";
    if (c.mqttHost.empty())
        std::cout << me << "MQTT: off\n";
    else
        std::cout << me << "MQTT: broker " << c.mqttHost << ':' << c.mqttPort
                  << (c.mqttTlsCaFile.empty() ? "" : " (TLS)") << ", client " << c.mqttClientId << ", topics "
                  << c.mqttTopicPrefix << '/' << c.deviceId << "/..."
                  << (c.mqttDiscoveryPrefix.empty() ? ", no discovery" : ", discovery under " + c.mqttDiscoveryPrefix)
                  << '\n';
    std::cout.flush();
}

// SIGTERM, SIGINT and SIGHUP as a descriptor; blocked first, so that threads started
// later inherit the mask and the main loop alone takes them.
int stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A broker that closes a TLS connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

struct Metrics {
    bool dirty = false;
    bool failing = false;
    Clock::time_point written;
};

void writeMetrics(const ExportConfig& c, Metrics& metrics, const std::vector<MeterReading>& readings, double factor)
{
    const int error = writeMetricsFile(c.prometheusDirectory, metricsText(readings, factor));
    if (error != 0 && !metrics.failing) {
        std::string why = std::strerror(error);
        if (error == EACCES)
            why += " (the user running flowmeters-export needs write access to the directory)";
        std::cerr << message("write metrics file", c.prometheusDirectory + "/" + metricsFileName, why) << std::endl;
    }
    metrics.failing = error != 0;
    metrics.dirty = false;
}

// What the page says besides the readings.
PageFacts pageFacts(const ExportConfig& c, int meters)
{
    PageFacts facts;
    facts.deviceName = c.deviceName;
    facts.rateUnit = rateUnit();
    facts.volumeUnit = volumeUnit();
    facts.litresPerVolume = litresPerVolumeUnit();
    facts.gpio.assign(flow_GPIO, flow_GPIO + meters);
    facts.continuousFlowSeconds = c.continuousFlowSeconds;
    return facts;
}

int milliseconds(Clock::duration d)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

int run(const ExportConfig& c)
{
    const int meters = meterCount();
    const double factor = litresPerSecondPerRateUnit();
    const int signals = stopSignals();
    const int inotify = openWatch();
    if (signals < 0 || inotify < 0)
        throw StartupError(message("inotify", c.dataDirectory, std::strerror(errno)));
    int wd = watchDirectory(inotify, c.dataDirectory);
    if (wd < 0)
        throw StartupError(message("watch data directory", c.dataDirectory, std::strerror(errno)));
    startHistory(wallClock(), c.continuousFlowSeconds);
    startHistoryStore(c, wallClock());
    const bool http = !c.httpAddress.empty();
    if (http)
        startHttp(c, pageFacts(c, meters), factor);
    const bool mqtt = !c.mqttHost.empty();
    if (mqtt)
        startMqtt(c, meters, rateUnit());

    std::vector<MeterReading> readings(static_cast<std::size_t>(meters));
    std::array<bool, meterCapacity> dirty{};
    dirty.fill(true);
    bool pending = true;
    auto now = Clock::now();
    Clock::time_point firstEvent = now - longestSettle, lastEvent = firstEvent, lastWatch = now, lastPing = now;
    Metrics metrics;
    metrics.written = now - std::chrono::seconds(c.prometheusInterval) - 1s; // the first write at once
    std::string watchFailure; // said once until the watch is back

    for (;;) {
        now = Clock::now();
        Clock::time_point wake = lastWatch + (wd >= 0 ? rewatchAfter : rewatchRetry);
        if (pending)
            wake = std::min(wake, std::min(lastEvent + settleTime, firstEvent + longestSettle));
        if (metrics.dirty)
            wake = std::min(wake, metrics.written + std::chrono::seconds(c.prometheusInterval));
        if (http)
            wake = std::min(wake, lastPing + eventsKeepalive);
        pollfd fds[2] = {{signals, POLLIN, 0}, {inotify, POLLIN, 0}};
        if (::poll(fds, 2, milliseconds(wake - now)) < 0 && errno != EINTR) {
            std::cerr << message("poll", c.dataDirectory, std::strerror(errno)) << std::endl;
            break;
        }
        if (fds[0].revents & POLLIN)
            break;
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            bool any = false;
            const bool watching = readEvents(inotify, wd, [&](std::string_view name) {
                const int m = name.empty() ? -2 : readingFileMeter(name);
                if (m == -2)
                    dirty.fill(true);
                else if (m >= 0 && m < meters)
                    dirty[static_cast<std::size_t>(m)] = true;
                else
                    return;
                any = true;
            });
            lastWatch = now;
            if (any) {
                if (!pending)
                    firstEvent = now;
                pending = true;
                lastEvent = now;
            }
            if (!watching) {
                watchFailure = message("watch data directory", c.dataDirectory, "the directory went away; watching for it");
                std::cerr << watchFailure << std::endl;
                ::inotify_rm_watch(inotify, wd); // a moved directory would keep it
                wd = -1;
            }
        }
        if (pending && now >= std::min(lastEvent + settleTime, firstEvent + longestSettle)) {
            for (int i = 0; i < meters; ++i)
                if (dirty[static_cast<std::size_t>(i)]) {
                    readings[static_cast<std::size_t>(i)] = readMeter(c.dataDirectory, i);
                    checkReadingUnits(c.dataDirectory, c.settingsFile, i);
                }
            dirty.fill(false);
            pending = false;
            const double at = wallClock();
            recordReadings(readings, at);
            if (http) {
                offerHttp(readings, at);
                lastPing = now;
            }
            if (mqtt)
                offerReadings(readings);
            metrics.dirty = !c.prometheusDirectory.empty();
        }
        if (metrics.dirty && now >= metrics.written + std::chrono::seconds(c.prometheusInterval)) {
            writeMetrics(c, metrics, readings, factor);
            metrics.written = now;
        }
        if (http && now >= lastPing + eventsKeepalive) {
            keepEventsAlive();
            lastPing = now;
        }
        if (now >= lastWatch + (wd >= 0 ? rewatchAfter : rewatchRetry)) {
            lastWatch = now;
            const int again = watchDirectory(inotify, c.dataDirectory);
            if (again < 0) {
                const std::string said = message("watch data directory", c.dataDirectory, std::strerror(errno));
                if (said != watchFailure)
                    std::cerr << said << std::endl;
                watchFailure = said;
            } else if (again != wd) {
                // Another directory under the path: read every meter from it.
                if (wd >= 0)
                    ::inotify_rm_watch(inotify, wd);
                wd = again;
                watchFailure.clear();
                expectUnitCheck();
                dirty.fill(true);
                if (!pending)
                    firstEvent = now;
                pending = true;
                lastEvent = now;
            }
        }
    }

    stopHistoryStore(wallClock());
    if (http)
        stopHttp();
    if (mqtt && !stopMqtt(stopWait)) {
        // The link's thread is held in a connect; nothing of it needs finishing.
        std::cout.flush();
        std::_Exit(0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    messageProgram = "flowmeters-export";
    try {
        const Arguments arguments = parseArguments(argc, argv);
        ExportConfig config = loadExportConfig(arguments.config);
        completeIdentity(config);
        readDaemonSettings(config.settingsFile);
        if (arguments.check) {
            if (!config.mqttHost.empty())
                checkMqtt(config);
            const int inotify = openWatch();
            if (inotify < 0 || watchDirectory(inotify, config.dataDirectory) < 0)
                throw StartupError(message("watch data directory", config.dataDirectory, std::strerror(errno)));
            printSetup(config, meterCount(), rateUnit());
            return 0;
        }
        printSetup(config, meterCount(), rateUnit());
        return run(config);
    } catch (const StartupError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
