// Our GPIO library for real boards: wiring.h on the kernel's GPIO character device. A
// board it cannot use ends the program, as the library it replaces does: a meter that
// silently reads 0 for ever is worse.
#include "config/message.h"
#include "gpio/pintable.h"
#include "wiring/chardev.h"
#include "wiring/wiring.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point start = Clock::now();
int chipFd = -1;
ChipInfo chip;
// Made at the first registration and never destroyed: handlers run on it for the rest
// of the process's life, and exit must not wait for it.
EdgeReader* reader = nullptr;
// pinDebounce's periods by library pin, in microseconds; and each requested line's
// descriptor and edges, for a period changed while it runs.
constexpr int pinSlots = 64;
std::uint32_t debounceUs[pinSlots];
int lineFds[pinSlots];
std::uint64_t lineEdges[pinSlots];

[[noreturn]] void fail(const std::string& text)
{
    std::cerr << text << std::endl;
    std::exit(1);
}

// The chip line of a library pin: its Broadcom number, which is the line offset on every
// header chip.
unsigned lineOf(int pin)
{
    const int gpio = gpioOf(pin);
    if (gpio < 0 || static_cast<unsigned>(gpio) >= chip.lines)
        fail(message("map library pin to a GPIO line of " + chip.path, std::to_string(pin),
                     "no such line"));
    return static_cast<unsigned>(gpio);
}

std::uint64_t edgeFlags(int edgeType)
{
    std::uint64_t flags = 0;
    if (edgeType & INT_EDGE_FALLING)
        flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if (edgeType & INT_EDGE_RISING)
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    return flags;
}

} // namespace

int wiringPiSetup()
{
    const std::vector<ChipInfo> chips = listChips();
    const int k = headerChip(chips);
    if (k < 0)
        fail(noHeaderChipMessage(chips));
    chip = chips[static_cast<std::size_t>(k)];
    chipFd = ::open(chip.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (chipFd < 0)
        fail(message("open GPIO chip", chip.path, std::strerror(errno)));
    start = Clock::now();
    return 0;
}

void pinMode(int pin, int)
{
    // The line is requested as an input together with its edge detection, by
    // wiringPiISR; here only the pin is checked.
    lineOf(pin);
}

void pinDebounce(int pin, int ms)
{
    const unsigned line = lineOf(pin);
    if (pin < 0 || pin >= pinSlots)
        return;
    debounceUs[pin] = static_cast<std::uint32_t>(ms) * 1000;
    if (lineFds[pin] <= 0)
        return;
    // A line already requested keeps its edges and takes the new period at once.
    gpio_v2_line_config config = lineRequest(line, lineEdges[pin], debounceUs[pin]).config;
    if (::ioctl(lineFds[pin], GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0)
        std::cerr << message("set debounce of GPIO line", chip.path + " line " + std::to_string(line),
                             std::strerror(errno))
                  << std::endl;
}

int wiringPiISR(int pin, int edgeType, void (*handler)())
{
    const unsigned line = lineOf(pin);
    const std::string name = chip.path + " line " + std::to_string(line);
    gpio_v2_line_request request
        = lineRequest(line, edgeFlags(edgeType), pin >= 0 && pin < pinSlots ? debounceUs[pin] : 0);
    if (::ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) != 0)
        fail(message("request GPIO line", name, std::strerror(errno)));
    if (pin >= 0 && pin < pinSlots) {
        lineFds[pin] = request.fd;
        lineEdges[pin] = edgeFlags(edgeType);
    }
    if (reader == nullptr)
        reader = new EdgeReader;
    if (int error = reader->watch(new EdgeLine{request.fd, handler, 0, name}))
        fail(message("watch GPIO line", name, std::strerror(error)));
    return 0;
}

std::uint32_t millis()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint32_t>(ms.count());
}
