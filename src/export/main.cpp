// flowmeters-export: hands the daemon's readings to browsers and Prometheus over HTTP,
// optionally as a textfile for the node exporter, and to an MQTT broker with Home
// Assistant discovery. It wakes on the renames that inotify reports in the data
// directory, not on a timer.
#include "config/message.h"
#include "config/metersconf.h"
#include "config/startuperror.h"
#include "export/exportconfig.h"
#include "export/history.h"
#include "export/http.h"
#include "export/leaks.h"
#include "export/meters.h"
#include "export/mqtt.h"
#include "export/names.h"
#include "export/output.h"
#include "export/prometheus.h"
#include "export/store.h"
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
// so: the readings are taken this long after a pass's first event, its other events read
// from inotify's queue all at once then (one wake, not one for each); any later event
// makes the next update.
constexpr auto settleTime = 20ms;
// The daemon writes every second; after this long without an event the directory is
// watched again by its path, in case a file system was mounted over it. A watch that
// ended is tried again this often.
constexpr auto rewatchAfter = 5s;
constexpr auto rewatchRetry = 1s;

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
            std::cout << usage << "\n       flowmeters-export --help | --version\n"
                      << "Serves the flowmeters readings over HTTP (a page, /metrics) and hands them to MQTT;\n"
                      << "CONFIG is " << defaultExportConfig << " unless given. --check checks it and the\n"
                      << "settings and starts nothing. See flowmeters-export(8).\n";
            std::exit(0);
        } else if (argument == "--version") {
            std::cout << "flowmeters-export " FLOWMETERS_VERSION "\n";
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
    if (c.historyFile.empty())
        std::cout << me << "History: in memory\n";
    else
        std::cout << me << "History: " << c.historyFile << ", written every " << c.historyInterval << " s"
                  << (c.totalsFile.empty() ? "" : " with the daemon's next save of " + c.totalsFile) << '\n';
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

// SIGTERM, SIGINT (a stop) and SIGHUP (a reload) as a descriptor; blocked first, so
// that threads started later inherit the mask and the main loop alone takes them.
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

// The outputs' setup from the config and the settings record.
OutputSetup outputSetup(const ExportConfig& c)
{
    OutputSetup setup;
    setup.config = c;
    setup.meters = meterCount();
    setup.rateUnit = rateUnit();
    setup.litresPerSecond = litresPerSecondPerRateUnit();
    setup.page = pageFacts(c, setup.meters);
    for (int i = 0; i < setup.meters; ++i)
        setup.names.push_back(meterName(i));
    return setup;
}

// In the order they are offered the readings.
const Output* const outputs[] = {&historyOutput, &httpOutput, &mqttOutput, &textfileOutput};
constexpr std::size_t outputCount = std::size(outputs);

int milliseconds(Clock::duration d)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// The data directory under inotify and the readings taken from it once its events have
// settled.
struct Watch {
    int inotify = -1;
    int wd = -1;
    std::string directory;
    Clock::time_point lastWatch;
    std::string failure; // said once until the watch is back
    std::vector<MeterReading> readings;
    std::array<bool, meterCapacity> dirty{};     // its readings to be read again
    std::array<bool, meterCapacity> dirtyMark{}; // its set-total mark to be read again
    bool pending = false;
    Clock::time_point firstEvent;

    // Every meter to be read again.
    void markAll(Clock::time_point now)
    {
        dirty.fill(true);
        dirtyMark.fill(true);
        if (!pending)
            firstEvent = now;
        pending = true;
    }

    Clock::time_point settled() const { return firstEvent + settleTime; }

    Clock::time_point wake() const
    {
        const Clock::time_point rewatch = lastWatch + (wd >= 0 ? rewatchAfter : rewatchRetry);
        return pending ? std::min(rewatch, settled()) : rewatch;
    }

    // The events that inotify has.
    void takeEvents(Clock::time_point now)
    {
        const int meters = static_cast<int>(readings.size());
        bool any = false;
        const bool watching = readEvents(inotify, wd, [&](std::string_view name) {
            const int m = name.empty() ? -2 : readingFileMeter(name);
            if (m == -2) {
                dirty.fill(true);
                dirtyMark.fill(true);
            } else if (m >= 0 && m < meters)
                (setMarkFile(name) ? dirtyMark : dirty)[static_cast<std::size_t>(m)] = true;
            any = true; // a ".new" file too: the pass has begun
        });
        lastWatch = now;
        if (any && !pending) {
            firstEvent = now;
            pending = true;
        }
        if (!watching) {
            failure = message("watch data directory", directory, "the directory went away; watching for it");
            std::cerr << failure << std::endl;
            ::inotify_rm_watch(inotify, wd); // a moved directory would keep it
            wd = -1;
        }
    }

    // Watches the directory's path again when due.
    void rewatch(Clock::time_point now)
    {
        if (now < lastWatch + (wd >= 0 ? rewatchAfter : rewatchRetry))
            return;
        lastWatch = now;
        const int again = watchDirectory(inotify, directory);
        if (again < 0) {
            const std::string said = message("watch data directory", directory, std::strerror(errno));
            if (said != failure)
                std::cerr << said << std::endl;
            failure = said;
        } else if (again != wd) {
            // Another directory under the path: read every meter from it.
            if (wd >= 0)
                ::inotify_rm_watch(inotify, wd);
            wd = again;
            failure.clear();
            expectUnitCheck();
            forgetReadingDirectory();
            markAll(now);
        }
    }

    // Reads the meters marked once the events have settled; true when there is an update.
    bool takeReadings(Clock::time_point now, const std::string& settingsFile)
    {
        if (!pending || now < settled())
            return false;
        pending = false;
        const auto marked = [](const auto& flags) { return std::find(flags.begin(), flags.end(), true) != flags.end(); };
        if (!marked(dirty) && !marked(dirtyMark))
            return false; // no file of a meter in use
        // The mark first: the daemon writes it before the readings that carry the total.
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const int m = static_cast<int>(i);
            if (dirtyMark[i])
                dirtyMark[i] = !readSetMark(directory, m, readings[i]); // a mark being written: at the next update
            if (dirty[i]) {
                MeterReading next = readMeter(directory, m);
                next.markTime = readings[i].markTime;
                next.markLitres = readings[i].markLitres;
                readings[i] = next;
                // A total of 0 tells no unit: its three files are not read for nothing
                // every second while the meter has never counted.
                if (next.litres != 0)
                    checkReadingUnits(directory, settingsFile, m);
            }
        }
        dirty.fill(false);
        std::fill(dirtyMark.begin() + static_cast<std::ptrdiff_t>(readings.size()), dirtyMark.end(), false);
        return true;
    }
};

// The outputs as they run: each one's setup, the one it last started with (even when
// that turned it off), and whether it is on.
struct Running {
    std::array<OutputSetup, outputCount> setup;
    std::array<bool, outputCount> on{};
};

// Stops the outputs that run; false when one could not end (see Output::stop).
bool stopOutputs(Running& running)
{
    bool ended = true;
    for (std::size_t o = 0; o < outputCount; ++o)
        if (running.on[o]) {
            ended = outputs[o]->stop() && ended;
            running.on[o] = false;
        }
    return ended;
}

char** programArguments = nullptr; // for a start over, as main had them

// A start over with the new config, for a reload that cannot stop an output (an MQTT
// link held in a connect): the program is exec'd again with its own arguments.
[[noreturn]] void startOver()
{
    std::cout.flush();
    std::cerr << message("reload", "MQTT", "the broker link is held in a connect; starting over") << std::endl;
    ::execv("/proc/self/exe", programArguments);
    std::cerr << message("start over", "/proc/self/exe", std::strerror(errno)) << std::endl;
    std::_Exit(1);
}

// Starts output o with setup, or says why not; false when it failed.
bool startOutput(Running& running, std::size_t o, const OutputSetup& setup)
{
    running.setup[o] = setup;
    try {
        running.on[o] = outputs[o]->start(setup);
        return true;
    } catch (const StartupError& e) {
        running.on[o] = false;
        std::cerr << e.what() << std::endl;
        return false;
    }
}

// SIGHUP: reads the config file at path and the settings file it names again. A config
// that fails is said in one line and the running one stays; a good one restarts the
// outputs whose setup it changes. An output that cannot start with it is said, and
// started again with what it had.
void reload(const std::string& path, ExportConfig& config, Running& running, Watch& watch)
{
    ExportConfig next;
    MeterTable names;
    int wd = -1;
    try {
        next = loadExportConfig(path);
        completeIdentity(next);
        wd = watchDirectory(watch.inotify, next.dataDirectory);
        if (wd < 0)
            throw StartupError(message("watch data directory", next.dataDirectory, std::strerror(errno)));
        names = loadMetersConf(metersConfBeside(next.settingsFile), next.dataDirectory);
        readDaemonSettings(next.settingsFile); // last: the settings record stays as it was when this throws
    } catch (const StartupError& e) {
        if (wd >= 0 && wd != watch.wd)
            ::inotify_rm_watch(watch.inotify, wd);
        std::cerr << e.what() << "; the running configuration stays" << std::endl;
        return;
    }
    if (wd != watch.wd && watch.wd >= 0)
        ::inotify_rm_watch(watch.inotify, watch.wd);
    if (wd != watch.wd)
        forgetReadingDirectory(); // another directory, perhaps under the same path
    watch.wd = wd;
    watch.directory = next.dataDirectory;
    watch.failure.clear();
    config = next;
    for (int i = 0; i < meterCapacity; ++i)
        meterOptions[i] = names[static_cast<std::size_t>(i)];
    const OutputSetup setup = outputSetup(config);
    for (std::size_t o = 0; o < outputCount; ++o) {
        if (!outputs[o]->differs(running.setup[o], setup))
            continue;
        const OutputSetup before = running.setup[o];
        if (running.on[o] && !outputs[o]->stop())
            startOver();
        running.on[o] = false;
        if (!startOutput(running, o, setup))
            startOutput(running, o, before);
    }
    std::cout << messageProgram << ": configuration read again from " << path << '\n';
    printSetup(config, setup.meters, setup.rateUnit);
    // Every meter read again and handed to every output, the restarted ones included.
    watch.readings.resize(static_cast<std::size_t>(setup.meters));
    expectUnitCheck();
    watch.markAll(Clock::now() - settleTime);
}

// What the signals that came ask for: a stop wins over a reload.
enum class Asked { nothing, reload, stop };

Asked readSignals(int signals)
{
    Asked asked = Asked::nothing;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGHUP) {
            if (asked == Asked::nothing)
                asked = Asked::reload;
        } else
            asked = Asked::stop;
    return asked;
}

int run(ExportConfig c, const std::string& path)
{
    const int signals = stopSignals();
    Watch watch;
    watch.directory = c.dataDirectory;
    watch.inotify = openWatch();
    if (signals < 0 || watch.inotify < 0)
        throw StartupError(message("inotify", c.dataDirectory, std::strerror(errno)));
    watch.wd = watchDirectory(watch.inotify, c.dataDirectory);
    if (watch.wd < 0)
        throw StartupError(message("watch data directory", c.dataDirectory, std::strerror(errno)));
    const OutputSetup setup = outputSetup(c);
    Running running;
    for (std::size_t o = 0; o < outputCount; ++o) {
        running.setup[o] = setup;
        running.on[o] = outputs[o]->start(setup); // a failure ends the start
    }

    watch.readings.assign(static_cast<std::size_t>(setup.meters), MeterReading());
    auto now = Clock::now();
    watch.lastWatch = now;
    watch.markAll(now - settleTime); // the first readings at once
    Clock::time_point wake = now;

    for (;;) {
        now = Clock::now();
        // While a pass's events settle they are left in inotify's queue and read once at
        // the end: one wake for the pass's sixty events, not one for each.
        pollfd fds[2] = {{signals, POLLIN, 0}, {watch.pending ? -1 : watch.inotify, POLLIN, 0}};
        if (::poll(fds, 2, milliseconds(std::min(wake, watch.wake()) - now)) < 0 && errno != EINTR) {
            std::cerr << message("poll", c.dataDirectory, std::strerror(errno)) << std::endl;
            break;
        }
        if (fds[0].revents & POLLIN) {
            const Asked asked = readSignals(signals);
            if (asked == Asked::stop)
                break;
            if (asked == Asked::reload)
                reload(path, c, running, watch);
        }
        now = Clock::now();
        if ((fds[1].revents & POLLIN) || (watch.pending && now >= watch.settled()))
            watch.takeEvents(now);
        if (watch.takeReadings(now, c.settingsFile)) {
            const double at = wallClock();
            for (std::size_t o = 0; o < outputCount; ++o)
                if (running.on[o])
                    outputs[o]->offer(watch.readings, at);
        }
        wake = Clock::time_point::max();
        for (std::size_t o = 0; o < outputCount; ++o)
            if (running.on[o])
                wake = std::min(wake, outputs[o]->tick(now));
        watch.rewatch(now);
    }

    if (!stopOutputs(running)) {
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
        loadMeterNames(config.settingsFile, config.dataDirectory);
        if (arguments.check) {
            if (!config.mqttHost.empty())
                checkMqtt(config);
            const int inotify = openWatch();
            if (inotify < 0 || watchDirectory(inotify, config.dataDirectory) < 0)
                throw StartupError(message("watch data directory", config.dataDirectory, std::strerror(errno)));
            // A start would keep the history in memory, lost at each restart.
            if (const std::string fault = storeFileFault(config.historyFile); !fault.empty())
                throw StartupError(message("history file", config.historyFile,
                                           fault + "; a start would keep the history in memory"));
            printSetup(config, meterCount(), rateUnit());
            return 0;
        }
        printSetup(config, meterCount(), rateUnit());
        programArguments = argv;
        return run(config, arguments.config);
    } catch (const StartupError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
