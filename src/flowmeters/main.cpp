// flowmeters: counts the pulses of up to ten flow sensors and publishes rate and total
// of each in the data directory, once a second, until SIGTERM or SIGINT, on which it
// saves the totals and exits 0; SIGHUP reads meters.conf again. flowmeters-sim, the same program on simulated pulses,
// also answers --help and --version; the daemon has no command line.
#include "config/message.h"
#include "config/startuperror.h"
#include "files/saver.h"
#include "flowmeters/loop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

#ifdef FLOWMETERS_SIM_OPTIONS
const char* const usage = "usage: flowmeters-sim [--help | --version] < pulses";

// Answers --help and --version and exits 0; any other argument stops the start-up, as a
// mistyped option that started a simulator would be silently taken.
void answerArguments(int argc, char** argv)
{
    if (argc < 2)
        return;
    const std::string argument = argv[1];
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
        std::cout << usage << "\n"
                  << "Runs flowmeters on simulated GPIO: each line of standard input, \"GPIO COUNT [MILLISECONDS]\",\n"
                  << "gives COUNT falling edges on that GPIO, at once or spread over that time. The settings\n"
                  << "come from settings.txt in the working directory; see flowmeters-sim(1).\n";
        std::exit(0);
    }
    if (argc == 2 && argument == "--version") {
        std::cout << "flowmeters-sim " FLOWMETERS_VERSION "\n";
        std::exit(0);
    }
    const bool known = argument == "--help" || argument == "-h" || argument == "--version";
    throw StartupError(message("argument", known ? argv[2] : argument, usage));
}
#endif

// Sleeps for the pass interval; the signal that came instead (SIGTERM, SIGINT, SIGHUP),
// or 0. The signals stay blocked and are taken here, between passes, so that neither a
// stop nor a reload ever cuts an update short.
int signalWithin(const sigset_t& signals, std::chrono::milliseconds interval)
{
    timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += interval.count() / 1000;
    until.tv_nsec += (interval.count() % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec now, left;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = until.tv_sec - now.tv_sec;
        left.tv_nsec = until.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            return 0;
        if (const int taken = ::sigtimedwait(&signals, nullptr, &left); taken >= 0)
            return taken;
        if (errno == EAGAIN)
            return 0;
        // EINTR: another signal, a SIGSTOP and SIGCONT; sleep out the rest.
    }
}

} // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals wait for the loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
#ifdef FLOWMETERS_SIM_OPTIONS
        answerArguments(argc, argv);
#endif
        startUp();
    } catch (const StartupError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    for (;;) {
        pollPass(std::cout);
        saveTotalsIfDue();
        const int signal = signalWithin(signals, passInterval);
        if (signal == SIGHUP)
            reloadMeterOptions(std::cout, std::cerr);
        else if (signal != 0)
            break;
    }
    stopCleanly(std::cout);
    return 0;
}
