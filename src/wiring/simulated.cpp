#include "wiring/simulated.h"

#include "config/message.h"
#include "gpio/pintable.h"
#include "wiring/wiring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int pinSlots = 64;
std::atomic<void (*)()> handlers[pinSlots];
std::atomic<int> edgeTypes[pinSlots];

std::mutex callsMutex;
std::vector<std::string> calls;

std::atomic<bool> testClock{false};
std::atomic<std::uint32_t> testMillis{0};
std::atomic<std::uint32_t> testStep{0};
std::atomic<bool> readInput{true};
Clock::time_point start = Clock::now();
// Input is read from set-up on, but the program registers its handlers after set-up:
// a line for a pin without a handler waits until the loop runs (the program's first
// clock reading) or a second has passed.
std::atomic<bool> loopRunning{false};

// Debounce by pin (pinDebounce), by the kernel's rule: an edge is taken once the line
// has been stable for the period after it, so edges closer than the period are one.
// Edges carry the time they are due, not the time a batch delivers them.
struct Bounce {
    Clock::duration period{};
    bool pending = false;   // an edge waits for the line to be stable
    Clock::time_point last; // the time of the latest edge
};
// Made once and never destroyed: the thread waits on them for the rest of the process's
// life, and exit must not wait for it.
struct Debouncer {
    std::mutex mutex;
    std::condition_variable wake;
    Bounce bounces[pinSlots];
    bool running = false; // the thread that takes the edges once stable
};
Debouncer& debouncer()
{
    static Debouncer* const one = new Debouncer;
    return *one;
}

// Takes every waiting edge whose line has been stable for its period, for good.
void takeStableEdges()
{
    Debouncer& d = debouncer();
    std::unique_lock lock(d.mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        bool stable[pinSlots] = {};
        bool any = false;
        for (int pin = 0; pin < pinSlots; ++pin) {
            Bounce& bounce = d.bounces[pin];
            if (!bounce.pending)
                continue;
            if (now - bounce.last >= bounce.period) {
                bounce.pending = false;
                stable[pin] = any = true;
            } else {
                next = std::min(next, bounce.last + bounce.period);
            }
        }
        if (any) {
            lock.unlock();
            for (int pin = 0; pin < pinSlots; ++pin)
                if (stable[pin])
                    simEdges(pin, 1);
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max())
            d.wake.wait(lock);
        else
            d.wake.wait_until(lock, next);
    }
}

// count edges of the input, all due at the time at.
void inputEdges(int pin, int count, Clock::time_point at)
{
    if (count <= 0)
        return;
    Debouncer& d = debouncer();
    std::unique_lock lock(d.mutex);
    Bounce& bounce = d.bounces[pin];
    if (bounce.period == Clock::duration::zero()) {
        lock.unlock();
        simEdges(pin, count);
        return;
    }
    // The waiting edge was stable for its period before this one: it counts.
    const bool stable = bounce.pending && at - bounce.last >= bounce.period;
    bounce.pending = true;
    bounce.last = std::max(bounce.last, at);
    lock.unlock();
    d.wake.notify_one();
    if (stable)
        simEdges(pin, 1);
}

void awaitRegistrations()
{
    const Clock::time_point deadline = start + std::chrono::seconds(1);
    while (!loopRunning && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(call);
}

bool validPin(int pin)
{
    return pin >= 0 && pin < pinSlots;
}

// Edge k of count is due k/count of the way through the span.
void deliverSpread(int pin, int count, int ms)
{
    const Clock::time_point begin = Clock::now();
    const std::chrono::duration<double, std::milli> span(ms);
    bool debounced;
    {
        std::lock_guard lock(debouncer().mutex);
        debounced = debouncer().bounces[pin].period != Clock::duration::zero();
    }
    int sent = 0;
    while (sent < count) {
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - begin;
        const int due = elapsed >= span ? count : static_cast<int>(count * (elapsed / span));
        if (!debounced)
            simEdges(pin, due - sent);
        else // each edge at its own time, for the debounce
            for (int k = sent; k < due; ++k)
                inputEdges(pin, 1, begin + std::chrono::duration_cast<Clock::duration>(span * (k + 1) / count));
        sent = due;
        // At least a millisecond between wake-ups, so dense trains go in batches.
        const auto next = begin + std::chrono::duration_cast<Clock::duration>(span * (sent + 1) / count);
        std::this_thread::sleep_until(std::max(next, Clock::now() + std::chrono::milliseconds(1)));
    }
}

// Splits a line into whole, non-negative numbers; false for anything else.
bool numbers(const std::string& line, std::vector<long long>& out)
{
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 9)
            return false;
        out.push_back(std::stoll(word));
    }
    return true;
}

void readPulses()
{
    char* line = nullptr;
    std::size_t size = 0;
    ssize_t n;
    while ((n = ::getline(&line, &size, stdin)) >= 0) {
        std::string text(line, static_cast<std::size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        simPulseLine(text);
    }
    std::free(line);
}

} // namespace

int wiringPiSetup()
{
    record("wiringPiSetup");
    start = Clock::now();
    if (readInput)
        std::thread(readPulses).detach();
    return 0;
}

void pinMode(int pin, int mode)
{
    record("pinMode " + std::to_string(pin) + " " + std::to_string(mode));
}

int wiringPiISR(int pin, int edgeType, void (*handler)())
{
    record("wiringPiISR " + std::to_string(pin) + " " + std::to_string(edgeType));
    if (validPin(pin)) {
        edgeTypes[pin] = edgeType;
        handlers[pin] = handler;
    }
    return 0;
}

void pinDebounce(int pin, int ms)
{
    record("pinDebounce " + std::to_string(pin) + " " + std::to_string(ms));
    if (!validPin(pin))
        return;
    Debouncer& d = debouncer();
    std::lock_guard lock(d.mutex);
    d.bounces[pin].period = std::chrono::milliseconds(ms);
    if (ms > 0 && !d.running) {
        d.running = true;
        std::thread(takeStableEdges).detach();
    }
}

std::uint32_t millis()
{
    if (testClock)
        return testMillis.fetch_add(testStep);
    if (!loopRunning)
        loopRunning = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint32_t>(ms.count());
}

std::string simPulseLine(const std::string& line)
{
    std::vector<long long> words;
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return "";
    std::string problem;
    int pin = -1;
    if (!numbers(line, words) || words.size() < 2 || words.size() > 3) {
        problem = "expected GPIO COUNT or GPIO COUNT MS, whole numbers";
    } else {
        pin = libraryPinOf(static_cast<int>(words[0]));
        if (pin >= 0 && handlers[pin].load() == nullptr)
            awaitRegistrations();
        if (pin < 0 || handlers[pin].load() == nullptr)
            problem = "no active meter on GPIO " + std::to_string(words[0]);
    }
    if (!problem.empty()) {
        const std::string text = message("pulse input", line, problem);
        std::cerr << text << std::endl;
        return text;
    }
    const int count = static_cast<int>(words[1]);
    if (words.size() == 3 && words[2] > 0 && count > 0)
        std::thread(deliverSpread, pin, count, static_cast<int>(words[2])).detach();
    else
        inputEdges(pin, count, Clock::now());
    return "";
}

void simReset()
{
    {
        std::lock_guard lock(debouncer().mutex);
        for (Bounce& bounce : debouncer().bounces)
            bounce = Bounce();
    }
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.clear();
    for (int pin = 0; pin < pinSlots; ++pin) {
        handlers[pin] = nullptr;
        edgeTypes[pin] = 0;
    }
    testClock = true;
    testMillis = 0;
    testStep = 0;
    readInput = false;
    loopRunning = true;
}

void simSetClock(std::uint32_t ms)
{
    testMillis = ms;
}

void simAdvanceClock(std::uint32_t ms)
{
    testMillis += ms;
}

void simClockStepPerReading(std::uint32_t ms)
{
    testStep = ms;
}

void simEdges(int pin, int count, bool falling)
{
    if (!validPin(pin))
        return;
    void (*handler)() = handlers[pin];
    const int wanted = falling ? INT_EDGE_FALLING : INT_EDGE_RISING;
    if (handler == nullptr || (edgeTypes[pin] & wanted) == 0)
        return;
    for (int k = 0; k < count; ++k)
        handler();
}

std::vector<std::string> simCalls()
{
    std::lock_guard<std::mutex> lock(callsMutex);
    return calls;
}

void (*simHandler(int pin))()
{
    return validPin(pin) ? handlers[pin].load() : nullptr;
}
