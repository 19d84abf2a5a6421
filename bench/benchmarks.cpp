// Benchmarks of the capture path, the meter update and a whole pass, each beside the
// simple design we chose not to build. bench/run turns their output into one table.
#include "files/readings.h"
#include "flow/rate.h"
#include "flow/units.h"
#include "flowmeters/loop.h"
#include "config/numbers.h"
#include "state/state.h"
#include "wiring/chardev.h"
#include "wiring/simulated.h"
#include "wiring/wiring.h"

#ifdef FLOWMETERS_BENCH_EXPORT
#include "export/gzip.h"
#include "export/history.h"
#include "export/json.h"
#include "export/meters.h"
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// Every heap allocation of the process, to show that a pass makes none.
static std::atomic<long long> allocations{0};
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- Capture: edge events through a socket, drained by a reader on this thread. ----

long long handled = 0;
void countEdge() { ++handled; }

constexpr int burst = 1024; // events queued before the reader wakes

// A pipe with room for a burst; each iteration queues one, untimed, as a line fd would
// hold them when the reader wakes.
struct EventPipe {
    EventPipe()
    {
        if (::pipe2(fds, O_NONBLOCK) != 0)
            throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        handled = 0;
    }
    ~EventPipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void queueBurst()
    {
        for (auto& e : events) {
            e.id = GPIO_V2_LINE_EVENT_FALLING_EDGE;
            e.line_seqno = ++seqno;
        }
        const auto size = static_cast<ssize_t>(events.size() * sizeof events[0]);
        if (::write(fds[1], events.data(), static_cast<std::size_t>(size)) != size)
            throw std::runtime_error("write");
        edges += burst;
    }
    void report(benchmark::State& state, long long syscalls) const
    {
        if (handled != edges)
            state.SkipWithError("edges lost");
        state.SetItemsProcessed(edges);
        state.counters["syscalls_per_edge"] = static_cast<double>(syscalls) / static_cast<double>(edges);
    }
    int fds[2];
    std::vector<gpio_v2_line_event> events = std::vector<gpio_v2_line_event>(burst);
    std::uint32_t seqno = 0;
    long long edges = 0;
};

// Times drain, which takes a burst from the pipe and returns the system calls it made.
template <typename Drain>
void capture(benchmark::State& state, EventPipe& pipe, Drain drain)
{
    long long syscalls = 0;
    for (auto _ : state) {
        pipe.queueBurst();
        const auto begin = std::chrono::steady_clock::now();
        syscalls += drain();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    pipe.report(state, syscalls);
}

// Ours: wait on epoll, then take what is ready in one read.
void captureOurs(benchmark::State& state)
{
    EventPipe pipe;
    const int epoll = ::epoll_create1(0);
    epoll_event watch{};
    watch.events = EPOLLIN;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, pipe.fds[0], &watch);
    EdgeLine line{pipe.fds[0], countEdge};
    capture(state, pipe, [&] {
        long long calls = 0;
        for (int taken = 0; taken < burst; calls += 2) {
            epoll_event ready;
            ::epoll_wait(epoll, &ready, 1, -1);
            taken += static_cast<int>(takeEdges(line));
        }
        return calls;
    });
    ::close(epoll);
}

// The simple design: wake up for every event and read it alone.
void captureOneEventPerRead(benchmark::State& state)
{
    EventPipe pipe;
    const int fd = pipe.fds[0];
    capture(state, pipe, [fd] {
        for (int taken = 0; taken < burst; ++taken) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            gpio_v2_line_event e;
            if (::read(fd, &e, sizeof e) == sizeof e && e.id == GPIO_V2_LINE_EVENT_FALLING_EDGE)
                countEdge();
        }
        return 2LL * burst;
    });
}

// ---- Update and pass: reading files on tmpfs. ----

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};
NullBuffer nullBuffer;
std::ostream nullStream(&nullBuffer);

// One scratch directory at a time, removed when the next is made and at exit: Google
// Benchmark calls a benchmark several times, and /dev/shm is memory.
struct Scratch {
    std::string path;
    ~Scratch() { drop(); }
    void drop()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
        path.clear();
    }
} lastScratch;

std::string scratch()
{
    lastScratch.drop();
    const char* base = std::getenv("BENCH_DIR");
    std::string pattern = std::string(base ? base : "/dev/shm") + "/flowmeters-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp in " + pattern);
    lastScratch.path = pattern;
    return pattern + "/";
}

void setUpMeters(int meters)
{
    resetState();
    resetReadingFileWarnings();
    simReset();
    totalFlowMeters = static_cast<float>(meters);
    dataDirectory = scratch();
}

// The simple design: truncate each file and write it where it is.
void rewriteInPlace(std::int16_t i)
{
    const char* stems[3] = {"totalFlow", "totalFlowS", "flowRate"};
    const double values[3] = {totalFlow[i], totalFlowS[i], flowRate[i]};
    const int digits[3] = {6, storedTotalDigits, 6};
    for (int f = 0; f < 3; ++f) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s%s_%d.txt", dataDirectory.c_str(), stems[f], i);
        NumberBuffer text;
        const std::size_t length = formatNumber(text, values[f], digits[f]);
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (::write(fd, text, length) < 0)
                std::perror("write");
            ::close(fd);
        }
    }
}

void updateInPlace(std::int16_t i)
{
    const std::uint32_t now = millis();
    computeRateAndVolume(i, now);
    convertUnits(i);
    applyRateView(i);
    rewriteInPlace(i);
    oldTime[i] = now;
}

template <bool atomic>
void meterUpdateBench(benchmark::State& state)
{
    setUpMeters(1);
    std::uint32_t clock = 0;
    for (auto _ : state) {
        pulseCount[0] = 45;
        simSetClock(clock += 1001);
        if (atomic)
            meterUpdate(0, nullStream);
        else
            updateInPlace(0);
    }
    state.SetItemsProcessed(state.iterations());
}

// ratePeriod: every meter with its own factor and a 60 s rate period (meters.conf).
template <bool atomic, bool ratePeriod = false>
void passBench(benchmark::State& state)
{
    setUpMeters(10);
    for (int i = 0; ratePeriod && i < 10; ++i) {
        meterOptions[i].calibration = 7.5;
        meterOptions[i].rateSeconds = 60;
    }
    std::uint32_t clock = 0;
    simSetClock(clock += 1001);
    pollPass(nullStream); // first files made: the steady state is a rewrite
    const long long before = allocations.load();
    rusage start;
    ::getrusage(RUSAGE_SELF, &start);
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i)
            pulseCount[i] = 45;
        simSetClock(clock += 1001);
        if (atomic) {
            pollPass(nullStream);
        } else {
            for (std::int16_t i = 0; i < 10; ++i)
                updateInPlace(i);
        }
    }
    state.counters["allocations_per_pass"]
        = static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    // How much of a pass runs outside the kernel, over thousands of passes: the kernel
    // samples the split at each tick.
    rusage end;
    ::getrusage(RUSAGE_SELF, &end);
    const auto seconds = [](const timeval& a, const timeval& b) {
        return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
    };
    const double user = seconds(start.ru_utime, end.ru_utime), system = seconds(start.ru_stime, end.ru_stime);
    state.counters["user_share"] = user / (user + system);
}

#ifdef FLOWMETERS_BENCH_EXPORT
// What the companion's history adds to one update of ten flowing meters: the readings
// taken into the minutes, hours and days (with the set-total marks looked up, none
// there), and the snapshot and JSON the page's event carries. Each iteration is a
// second later, so an hour boundary (and its write into the SQLite file) comes every
// 3600 of them.
void historyUpdateBench(benchmark::State& state)
{
    char dir[] = "/tmp/flowmeters-bench-history-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp");
    ExportConfig config;
    config.dataDirectory = dir;
    config.historyFile = std::string(dir) + "/history.sqlite";
    double now = wallClock();
    startHistory(now);
    startHistoryStore(config, now);
    PageFacts facts;
    facts.rateUnit.assign("L/min");
    facts.volumeUnit.assign(1, 'L');
    facts.gpio.assign(10, 5);
    std::vector<MeterReading> readings(10);
    for (MeterReading& r : readings) {
        r.present = true;
        r.rate = 10;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        now += 1;
        for (MeterReading& r : readings) {
            r.litres += 0.1667;
            r.updated = now;
        }
        recordReadings(readings, now);
        const HistorySnapshot s = historySnapshot(10, now, false);
        bytes += metersJson(facts, readings, s, now).size();
    }
    benchmark::DoNotOptimize(bytes);
    stopHistoryStore(now);
    std::filesystem::remove_all(dir);
}

// /api/history with a full day of minutes for ten meters, every minute's volume drawn at
// random (the worst case for its levels), as sent and gzipped: counters json_bytes and
// gzip_bytes.
void historyDayJsonBench(benchmark::State& state)
{
    double now = std::floor(wallClock() / 60) * 60 - 1440 * 60;
    startHistory(now);
    std::vector<MeterReading> readings(10);
    unsigned seed = 1;
    for (int minute = 0; minute <= 1440; ++minute) {
        for (MeterReading& r : readings) {
            seed = seed * 1103515245 + 12345;
            r.present = true;
            r.rate = 1;
            r.litres += (seed >> 16) % 1000 / 100.0;
            r.updated = now;
        }
        recordReadings(readings, now);
        now += 60;
    }
    PageFacts facts;
    facts.volumeUnit.assign(1, 'L');
    std::size_t json = 0, packed = 0;
    for (auto _ : state) {
        const std::string text = historyJson(facts, historySnapshot(10, now - 60, true));
        json = text.size();
        packed = gzipped(text).size();
    }
    state.counters["json_bytes"] = static_cast<double>(json);
    state.counters["gzip_bytes"] = static_cast<double>(packed);
}
// The companion's reading of one update: ten meters' two files each, read back as the
// main loop does (readMeter), from a directory in /dev/shm (tmpfs, as the service has it).
void readMetersBench(benchmark::State& state)
{
    char dir[] = "/dev/shm/flowmeters-bench-read-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp");
    for (int m = 0; m < 10; ++m)
        for (const char* stem : {"totalFlowS_", "flowRate_"}) {
            const std::string path = std::string(dir) + "/" + stem + std::to_string(m) + ".txt";
            if (replaceFile(path.c_str(), "1234.56789012345") != 0)
                throw std::runtime_error("write " + path);
        }
    const std::string directory = dir;
    double sum = 0;
    for (auto _ : state)
        for (int m = 0; m < 10; ++m)
            sum += readMeter(directory, m).litres;
    benchmark::DoNotOptimize(sum);
    std::filesystem::remove_all(dir);
}

#endif

} // namespace

#ifdef FLOWMETERS_BENCH_EXPORT
BENCHMARK(historyUpdateBench)->Name("history/update_10_meters");
BENCHMARK(readMetersBench)->Name("export/read_10_meters");
BENCHMARK(historyDayJsonBench)->Name("history/day_of_minutes_json");
#endif
BENCHMARK(captureOurs)->Name("capture/ours")->UseManualTime();
BENCHMARK(captureOneEventPerRead)->Name("capture/one_event_per_read")->UseManualTime();
BENCHMARK(meterUpdateBench<true>)->Name("update/ours");
BENCHMARK(meterUpdateBench<false>)->Name("update/in_place");
BENCHMARK(passBench<true>)->Name("pass/ours");
BENCHMARK(passBench<false>)->Name("pass/in_place");
BENCHMARK(passBench<true, true>)->Name("pass/rate_period");
// Fixed counts, for counting system calls with strace: bench/run subtracts two runs.
BENCHMARK(meterUpdateBench<true>)->Name("syscalls/update/ours")->Iterations(1000);
BENCHMARK(meterUpdateBench<true>)->Name("syscalls/update/ours2")->Iterations(2000);
BENCHMARK(meterUpdateBench<false>)->Name("syscalls/update/in_place")->Iterations(1000);
BENCHMARK(meterUpdateBench<false>)->Name("syscalls/update/in_place2")->Iterations(2000);

BENCHMARK_MAIN();
