/*
 * Finds the chip behind the header, builds the request for one of its lines and turns the kernel's
 * edge events into handler calls. watch() gives a line to epoll; run() waits there on the reader's
 * thread and passes each ready line to serve(), which reads it through takeEdges() and drops it
 * once it has failed or ended. checkLines() is a second, timed way into serve(), for lines that
 * epoll does not report.
 */
#include "wiring/chardev.h"

#include "config/message.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

std::vector<ChipInfo> listChips(const std::string& directory)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as one without chips.
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, "gpiochip", 8) == 0)
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    // gpiochip2 before gpiochip10.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<ChipInfo> chips;
    for (const std::string& name : names) {
        ChipInfo chip;
        chip.path = directory + name;
        int fd = ::open(chip.path.c_str(), O_RDONLY | O_CLOEXEC);
        gpiochip_info info{};
        if (fd < 0 || ::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
            // Taken before close, which may change errno. The chip stays in the list, so that
            // noHeaderChipMessage can give the reason.
            chip.error = errno;
        } else {
            chip.label.assign(info.label, strnlen(info.label, sizeof info.label));
            chip.lines = info.lines;
        }
        if (fd >= 0)
            ::close(fd);
        chips.push_back(chip);
    }
    return chips;
}

int headerChip(const std::vector<ChipInfo>& chips)
{
    // Chips are the outer loop: with several matches the first chip in the list wins, whatever the
    // order of the labels.
    for (std::size_t k = 0; k < chips.size(); ++k)
        for (const char* label : headerChipLabels)
            if (chips[k].label == label)
                return static_cast<int>(k);
    return -1;
}

std::string noHeaderChipMessage(const std::vector<ChipInfo>& chips)
{
    std::string wanted;
    for (const char* label : headerChipLabels)
        wanted += (wanted.empty() ? "" : " or ") + std::string(label);
    std::string found;
    for (const ChipInfo& chip : chips)
        found += (found.empty() ? "" : ", ") + chip.path + " ("
                 + (chip.error ? std::strerror(chip.error) : chip.label) + ")";
    return message("find the GPIO header chip", wanted,
                   "no such chip; found " + (found.empty() ? std::string("no GPIO chip") : found));
}

gpio_v2_line_request lineRequest(unsigned offset, std::uint64_t edges, std::uint32_t debounceUs)
{
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    // The request starts as zeros, so leaving out the last byte keeps the name terminated.
    std::strncpy(request.consumer, lineConsumer, sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | edges;
    request.num_lines = 1;
    request.event_buffer_size = eventBufferSize;
    if (debounceUs > 0) {
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        request.config.attrs[0].attr.debounce_period_us = debounceUs;
        request.config.attrs[0].mask = 1; // the request's first (only) line
    }
    return request;
}

ssize_t takeEdges(EdgeLine& line)
{
    // One call takes at most 256 events. The rest keep the line readable, and the next epoll_wait
    // returns it again.
    gpio_v2_line_event events[256];
    ssize_t n = ::read(line.fd, events, sizeof events);
    if (n < 0)
        return errno == EAGAIN ? 0 : -1;
    const ssize_t count = n / static_cast<ssize_t>(sizeof events[0]);
    for (ssize_t k = 0; k < count; ++k) {
        const gpio_v2_line_event& event = events[k];
        // Modulo 2^32; a number that did not move on, or moved back, is no gap.
        std::uint32_t step = event.line_seqno - line.lastSeqno;
        if (step == 0 || step > 0x80000000u)
            step = 1;
        line.lastSeqno = event.line_seqno;
        // With lastSeqno 10 and line_seqno 13, step is 3: 2 events were dropped, and a falling
        // edge makes 3 calls, a rising one 2.
        line.unreported += step - 1;
        std::uint32_t calls = step - 1 + (event.id == GPIO_V2_LINE_EVENT_FALLING_EDGE ? 1 : 0);
        while (calls-- > 0)
            line.handler();
    }
    if (line.unreported > 0) {
        const auto now = std::chrono::steady_clock::now();
        // A default reportedAt means no message so far, so the first gap is reported at once.
        // Later ones add up in unreported until a call finds the interval over.
        if (line.reportedAt == std::chrono::steady_clock::time_point{} || now - line.reportedAt >= droppedReportInterval) {
            const std::string text = message("count GPIO edges", line.name,
                                             "the kernel's event buffer overflowed and dropped "
                                                 + std::to_string(line.unreported)
                                                 + " events; counted from their sequence numbers")
                + "\n";
            std::fputs(text.c_str(), stderr);
            line.unreported = 0;
            line.reportedAt = now;
        }
    }
    return count;
}

EdgeReader::EdgeReader()
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake-up
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    // Last, because run() uses epoll_ and needs the wake-up in place.
    thread_ = std::thread(&EdgeReader::run, this);
}

EdgeReader::~EdgeReader()
{
    // The thread has to end before the descriptors it waits on are closed.
    stop();
    ::close(epoll_);
    ::close(wake_);
}

// The fd becomes non-blocking, so that a read with nothing ready cannot hold up the other lines.
int EdgeReader::watch(EdgeLine* line)
{
    ::fcntl(line->fd, F_SETFL, ::fcntl(line->fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = line;
    // Held over both steps: the thread can serve the line as soon as epoll has it, and if it
    // dropped the line before the push_back, a dead line would stay in lines_.
    std::lock_guard lock(linesMutex_);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, line->fd, &event) != 0)
        return errno;
    lines_.push_back(line);
    return 0;
}

void EdgeReader::stop()
{
    // A second call, such as the destructor's after an explicit stop(), ends here.
    if (!thread_.joinable())
        return;
    // An eventfd takes 8 bytes. Nothing reads it back, so it stays readable and a busy thread
    // still finds the wake-up later.
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one)
        std::cerr << message("stop the GPIO reader", "eventfd", std::strerror(errno)) << std::endl;
    thread_.join();
}

void EdgeReader::serve(EdgeLine* line, std::uint32_t events)
{
    const ssize_t taken = takeEdges(*line);
    // A hang-up does not drop a line that still gave events: what is left is read on later passes,
    // and the line goes once a read brings none.
    if (taken > 0 || (taken == 0 && !(events & (EPOLLHUP | EPOLLERR))))
        return;
    // The line is gone (chip removed, fd closed): say so once and stop waiting on it.
    std::cerr << message("read GPIO edge events", line->name, taken < 0 ? std::strerror(errno) : "end of file")
              << std::endl;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, line->fd, nullptr);
    std::lock_guard lock(linesMutex_);
    // Only the pointer is removed; the EdgeLine is not freed and its fd is not closed here.
    std::erase(lines_, line);
}

void EdgeReader::checkLines()
{
    std::vector<EdgeLine*> lines;
    {
        // Works on a copy, because serve() takes the same mutex and may erase from lines_.
        std::lock_guard lock(linesMutex_);
        lines = lines_;
    }
    for (EdgeLine* line : lines) {
        // poll asks the line itself, where epoll waits to be woken.
        pollfd asked{line->fd, POLLIN, 0};
        // A timeout of 0 makes this a look without waiting. A line that is merely readable is left
        // to epoll.
        if (::poll(&asked, 1, 0) == 1 && (asked.revents & (POLLHUP | POLLERR | POLLNVAL)))
            serve(line, EPOLLHUP);
    }
}

void EdgeReader::run()
{
    using Clock = std::chrono::steady_clock;
    constexpr int waitMs = std::chrono::milliseconds(lineCheckInterval).count();
    epoll_event ready[16];
    auto checked = Clock::now();
    for (;;) {
        // Returns after waitMs even with no edges, so that idle lines get checked too. On an error
        // n is -1, the loop below does nothing and the wait starts again.
        const int n = ::epoll_wait(epoll_, ready, 16, waitMs);
        for (int k = 0; k < n; ++k) {
            auto* line = static_cast<EdgeLine*>(ready[k].data.ptr);
            // Ends at once; lines later in ready are not served.
            if (line == nullptr)
                return;
            serve(line, ready[k].events);
        }
        // Goes by the clock and not by a timeout of epoll_wait, which steady pulses on one line
        // could keep from ever happening.
        if (Clock::now() - checked >= lineCheckInterval) {
            checkLines();
            checked = Clock::now();
        }
    }
}
