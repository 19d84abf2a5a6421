// flowmeters: counts the pulses of up to ten flow sensors and publishes rate and total
// of each in the data directory, once a second, until SIGTERM or SIGINT, on which it
// saves the totals and exits 0.
#include "config/startuperror.h"
#include "files/saver.h"
#include "flowmeters/loop.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>

namespace {

// Sleeps for the pass interval; true when a stop signal came instead. The signals stay
// blocked and are taken here, between passes, so that a stop never cuts an update short.
bool stopRequestedWithin(const sigset_t& stops, std::chrono::milliseconds interval)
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
            return false;
        if (::sigtimedwait(&stops, nullptr, &left) >= 0)
            return true;
        if (errno == EAGAIN)
            return false;
        // EINTR: another signal, a SIGSTOP and SIGCONT; sleep out the rest.
    }
}

} // namespace

int main()
{
    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals wait for the loop.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        startUp();
    } catch (const StartupError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    do {
        pollPass(std::cout);
        saveTotalsIfDue();
    } while (!stopRequestedWithin(stops, passInterval));
    stopCleanly(std::cout);
    return 0;
}
