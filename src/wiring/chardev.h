// The parts of our GPIO library for real boards, on the kernel's GPIO character device
// (uapi version 2): finding the chip that drives the board's header, requesting a line
// for edge events, and the reader that turns edge events into handler calls.
#pragma once

#include <linux/gpio.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// What a chip reports of itself; label empty with error set when it could not be asked.
struct ChipInfo {
    std::string path; // /dev/gpiochipN
    std::string label;
    unsigned lines = 0;
    int error = 0; // errno of open or the chip-info ioctl
};

// The labels of the chips that drive a Raspberry Pi's header: Pi 1 to 3 and Zero, Pi 4,
// 400 and CM4, Pi 5.
inline constexpr const char* headerChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// Every /dev/gpiochip* in directory, in name order, asked for its label.
std::vector<ChipInfo> listChips(const std::string& directory = "/dev/");

// The index of the header chip among chips, or -1.
int headerChip(const std::vector<ChipInfo>& chips);

// The one-line message for a board without a header chip: what was looked for, what
// was found.
std::string noHeaderChipMessage(const std::vector<ChipInfo>& chips);

// Consumer name shown by gpioinfo and in /sys/kernel/debug/gpio.
inline constexpr const char* lineConsumer = "flowmeters";
// The largest event buffer the kernel accepts: 16 events for each of its 64 lines.
inline constexpr std::uint32_t eventBufferSize = GPIO_V2_LINES_MAX * 16;

// The request for one line as an input with edge detection (GPIO_V2_LINE_FLAG_EDGE_*
// bits in edges), no bias, the largest event buffer, and the kernel's debounce of
// debounceUs microseconds when that is above 0 (done by the chip where it can, emulated
// by the kernel where it cannot).
gpio_v2_line_request lineRequest(unsigned offset, std::uint64_t edges, std::uint32_t debounceUs = 0);

// One requested line and where its edges go.
struct EdgeLine {
    int fd;
    void (*handler)();
    std::uint32_t lastSeqno = 0; // line_seqno of the last event taken; the kernel starts at 1
    std::string name = {};       // for messages: "/dev/gpiochip0 line 17"
    std::uint64_t unreported = 0; // events the kernel dropped since the last message
    std::chrono::steady_clock::time_point reportedAt{};
};

// Between two messages about the same line's dropped events.
inline constexpr std::chrono::seconds droppedReportInterval{60};
// Between two looks at whether a watched line still works: a kernel before 6.4 does
// not wake a line's waiters when its chip is removed, so epoll alone never hears of it.
inline constexpr std::chrono::seconds lineCheckInterval{1};

// Takes the events that line.fd has ready, in one read, and calls the handler once for
// each falling edge and once for each event the kernel dropped when its buffer was full
// (a gap in line_seqno; only falling edges are requested, so the dropped ones were
// falling edges too). Rising-edge events call nothing. Dropped events are reported on
// standard error, with their number, at most once a droppedReportInterval per line.
// Returns the events read; 0 at end of file or when nothing is ready on a non-blocking
// fd; -1 with errno on error.
ssize_t takeEdges(EdgeLine& line);

// A thread that waits on every watched line at once and takes their edges as they come.
// Handlers run on it. The only lock it takes, once a lineCheckInterval, is one that only
// watch() also takes.
class EdgeReader {
public:
    EdgeReader();  // starts the thread
    ~EdgeReader(); // stop()
    EdgeReader(const EdgeReader&) = delete;
    EdgeReader& operator=(const EdgeReader&) = delete;

    // Adds a line, from any thread; line must outlive the reader. A line whose fd fails
    // or ends (its chip removed, say) is reported once on standard error, within a
    // lineCheckInterval, and dropped. Returns 0 or an errno.
    int watch(EdgeLine* line);
    // Wakes the thread and waits for it to end; edges still unread stay unread.
    void stop();

private:
    void run();
    void serve(EdgeLine* line, std::uint32_t events);
    void checkLines();
    std::mutex linesMutex_;
    std::vector<EdgeLine*> lines_; // watched and not dropped
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
};
