// Our GPIO library for real boards, on real file descriptors: edge events go through a
// pipe into the reader exactly as the kernel hands them out.
#include "wiring/chardev.h"

#include "fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Atomic because the reader's thread adds to it while the test reads it. It is global because the
// handler is a plain function pointer and can't carry state of its own.
std::atomic<long long> calls{0};
void countCall()
{
    // Relaxed order is enough: only the number matters, and no other data is published through it.
    calls.fetch_add(1, std::memory_order_relaxed);
}

// An event as the kernel lays it out, with the fields not set here zero. Both sequence numbers are
// the same, as when a request holds a single line.
gpio_v2_line_event event(std::uint32_t id, std::uint32_t lineSeqno)
{
    gpio_v2_line_event e{};
    e.id = id;
    e.offset = 17;
    e.line_seqno = lineSeqno;
    e.seqno = lineSeqno;
    return e;
}

constexpr std::uint32_t falling = GPIO_V2_LINE_EVENT_FALLING_EDGE;
constexpr std::uint32_t rising = GPIO_V2_LINE_EVENT_RISING_EDGE;

// The read end stands in for the descriptor of a requested line. A test must keep the Pipe alive
// for as long as something reads from it.
struct Pipe {
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
    }
    ~Pipe()
    {
        closeWriter();
        ::close(fds[0]);
    }
    // Writes all the events in one call, so the reader gets whole records. The pipe blocks when
    // full, so a large batch with nobody reading would hang the test.
    void send(const std::vector<gpio_v2_line_event>& events)
    {
        const auto size = static_cast<ssize_t>(events.size() * sizeof events[0]);
        ASSERT_EQ(::write(fds[1], events.data(), static_cast<std::size_t>(size)), size);
    }
    // The reader sees end of file once this end is closed and the pipe is drained. The -1 keeps
    // the destructor from closing the number again, which might by then belong to another file.
    void closeWriter()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2];
};

} // namespace

// The counter is shared by the whole program, so each test starts it at 0.
class EdgeEvents : public ::testing::Test {
protected:
    void SetUp() override { calls = 0; }
};

// A line asked only for falling edges can have lost only falling ones, so each missing sequence
// number is one call. Events 1 and 5: two received plus 2, 3 and 4 dropped make 5. Events 1 and a
// rising 4: one received plus 2 and 3 dropped make 3.
TEST_F(EdgeEvents, OneCallPerFallingEdgeAndPerDroppedEvent)
{
    const struct {
        const char* what;
        std::vector<gpio_v2_line_event> events;
        long long calls;
    } cases[] = {
        {"in order", {event(falling, 1), event(falling, 2), event(falling, 3)}, 3},
        {"rising edges count nothing", {event(falling, 1), event(rising, 2), event(falling, 3)}, 2},
        {"a gap counts the dropped events", {event(falling, 1), event(falling, 5)}, 5},
        {"a gap before the first event", {event(falling, 10)}, 10},
        {"a gap before a rising edge", {event(falling, 1), event(rising, 4)}, 3},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not per row of the table.
        calls = 0;
        Pipe pipe;
        pipe.send(c.events);
        // The last sequence number starts at 0, so a first event numbered 10 means that 1 to 9
        // were dropped.
        EdgeLine line{pipe.fds[0], countCall};
        // The result is the number of events read, not of handler calls: two events with a gap
        // return 2 but make 5 calls.
        EXPECT_EQ(takeEdges(line), static_cast<ssize_t>(c.events.size())) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

// An overflow is said once, with the number of events the kernel dropped; a burst of
// overflows within a minute does not flood the journal, and its count is said later.
TEST_F(EdgeEvents, DroppedEventsAreReportedWithTheirNumberOncePerInterval)
{
    Pipe pipe;
    EdgeLine line{pipe.fds[0], countCall};
    line.name = "/dev/gpiochip0 line 17";
    const std::string said = "flowmeters: count GPIO edges: '/dev/gpiochip0 line 17': the kernel's event buffer "
                             "overflowed and dropped ";
    testing::internal::CaptureStderr();
    pipe.send({event(falling, 1), event(falling, 2)});
    takeEdges(line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // After 2 comes 1978: 3 to 1977 are missing, 1975 events. The 1990 sent next leaves out 1980
    // to 1989, ten more, which are counted at once but not yet reported.
    pipe.send({event(falling, 1978), event(falling, 1979)});
    takeEdges(line);
    pipe.send({event(falling, 1990)});
    takeEdges(line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "1975 events; counted from their sequence numbers\n");
    EXPECT_EQ(calls, 1990);

    // Moves the last report one interval back instead of waiting for it. Event 1991 has no gap
    // before it, so the 10 reported can only be those held back.
    line.reportedAt -= droppedReportInterval;
    testing::internal::CaptureStderr();
    pipe.send({event(falling, 1991)});
    takeEdges(line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "10 events; counted from their sequence numbers\n");
}

TEST_F(EdgeEvents, SequenceNumbersWrapWithoutAGap)
{
    Pipe pipe;
    pipe.send({event(falling, 0xFFFFFFFFu), event(falling, 0), event(falling, 1)});
    // Starts one before the first event. The difference has to be taken in 32 unsigned bits, where
    // 0 follows 0xFFFFFFFF by 1; in a wider type the wrap would look like a huge gap or a step
    // back.
    EdgeLine line{pipe.fds[0], countCall, 0xFFFFFFFEu};
    takeEdges(line);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(line.lastSeqno, 1u);
}

TEST_F(EdgeEvents, TakesABatchInOneRead)
{
    Pipe pipe;
    std::vector<gpio_v2_line_event> burst;
    // 80 events of 48 bytes are 3840 bytes, which fit into the pipe in one piece with no reader
    // yet.
    for (std::uint32_t k = 1; k <= 80; ++k)
        burst.push_back(event(falling, k));
    pipe.send(burst);
    EdgeLine line{pipe.fds[0], countCall};
    EXPECT_EQ(takeEdges(line), 80);
    EXPECT_EQ(calls, 80);
    ::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK);
    // Without O_NONBLOCK this read would wait forever on the empty pipe. Nothing ready is 0, not
    // an error.
    EXPECT_EQ(takeEdges(line), 0); // nothing ready
}

TEST(LineRequest, AsksForAnInputWithFallingEdgesAndNothingElse)
{
    const gpio_v2_line_request request = lineRequest(17, GPIO_V2_LINE_FLAG_EDGE_FALLING);
    EXPECT_EQ(request.num_lines, 1u);
    EXPECT_EQ(request.offsets[0], 17u);
    EXPECT_STREQ(request.consumer, "flowmeters");
    EXPECT_EQ(request.config.flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    EXPECT_EQ(request.config.num_attrs, 0u); // no debounce, no output values
    EXPECT_EQ(request.event_buffer_size, 1024u);
}

// The kernel takes the debounce as an attribute of the lines in its mask; the VM tests
// (tests/kernel_test.sh, tests/arm_kernel_test.sh) show that it counts a bounce once.
TEST(LineRequest, DebounceIsAnAttributeOfTheOneLine)
{
    // The period is in microseconds: 2000 is a debounce of 2 ms.
    const gpio_v2_line_request request = lineRequest(22, GPIO_V2_LINE_FLAG_EDGE_FALLING, 2000);
    EXPECT_EQ(request.config.flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    ASSERT_EQ(request.config.num_attrs, 1u);
    EXPECT_EQ(request.config.attrs[0].attr.id, static_cast<std::uint32_t>(GPIO_V2_LINE_ATTR_ID_DEBOUNCE));
    EXPECT_EQ(request.config.attrs[0].attr.debounce_period_us, 2000u);
    // Bit 0 of the mask stands for offsets[0], the one line requested; with a mask of 0 the
    // debounce would apply to no line.
    EXPECT_EQ(request.config.attrs[0].mask, 1u);
}

TEST(HeaderChip, FoundByLabelWhateverItsNumber)
{
    const struct {
        const char* board;
        std::vector<ChipInfo> chips;
        // The index in chips of the header's chip, or -1 when no label matches. A chip that could
        // not be opened has an empty label and its errno, so it never matches.
        int header;
    } cases[] = {
        {"Pi 3", {{"/dev/gpiochip0", "pinctrl-bcm2835", 54, 0}, {"/dev/gpiochip1", "raspberrypi-exp-gpio", 8, 0}}, 0},
        {"Pi 4", {{"/dev/gpiochip0", "pinctrl-bcm2711", 58, 0}, {"/dev/gpiochip1", "raspberrypi-exp-gpio", 8, 0}}, 0},
        {"Pi 5, older kernel",
         {{"/dev/gpiochip0", "gpio-brcmstb@107d508500", 32, 0},
          {"/dev/gpiochip1", "gpio-brcmstb@107d508520", 4, 0},
          {"/dev/gpiochip2", "gpio-brcmstb@107d517c00", 17, 0},
          {"/dev/gpiochip3", "gpio-brcmstb@107d517c20", 6, 0},
          {"/dev/gpiochip4", "pinctrl-rp1", 54, 0}},
         4},
        {"no rights", {{"/dev/gpiochip0", "", 0, EACCES}}, -1},
        {"a PC", {}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(headerChip(c.chips), c.header) << c.board;
}

TEST(HeaderChip, MessageSaysWhatWasLookedForAndFound)
{
    EXPECT_EQ(noHeaderChipMessage({}),
              "flowmeters: find the GPIO header chip: 'pinctrl-bcm2835 or pinctrl-bcm2711 or pinctrl-rp1': "
              "no such chip; found no GPIO chip");
    // A chip that could not be read shows its error where the label would be, so missing rights
    // can be told from a wrong board.
    EXPECT_EQ(noHeaderChipMessage({{"/dev/gpiochip0", "gpio-mockup-A", 8, 0}, {"/dev/gpiochip1", "", 0, EACCES}}),
              "flowmeters: find the GPIO header chip: 'pinctrl-bcm2835 or pinctrl-bcm2711 or pinctrl-rp1': "
              "no such chip; found /dev/gpiochip0 (gpio-mockup-A), /dev/gpiochip1 (Permission denied)");
}

TEST(HeaderChip, ListsChipDevicesInNumberOrder)
{
    TempDir dir;
    // Plain text order would put gpiochip10 before gpiochip2. tty0 must be left out.
    for (const char* name : {"gpiochip10", "gpiochip2", "tty0", "gpiochip0"})
        writeFile(dir.path + name, "");
    const std::vector<ChipInfo> chips = listChips(dir.path);
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_EQ(chips[0].path, dir.path + "gpiochip0");
    EXPECT_EQ(chips[1].path, dir.path + "gpiochip2");
    EXPECT_EQ(chips[2].path, dir.path + "gpiochip10");
    EXPECT_NE(chips[0].error, 0); // a plain file answers no chip-info request
    EXPECT_EQ(chips[0].label, "");
}

// The reader thread on several lines at once, fed in bursts from other threads; it
// counts every edge, then stops cleanly.
TEST_F(EdgeEvents, ReaderCountsEveryEdgeOfEveryLine)
{
    constexpr int lines = 4;
    // A burst of 64 events is 3072 bytes, below the 4096 that Linux writes to a pipe in one piece,
    // so a read can't meet half an event.
    constexpr std::uint32_t perLine = 200000, burst = 64;
    Pipe pipes[lines];
    EdgeLine edgeLines[lines] = {
        {pipes[0].fds[0], countCall}, {pipes[1].fds[0], countCall},
        {pipes[2].fds[0], countCall}, {pipes[3].fds[0], countCall}};
    // Declared after the pipes and the lines, so it is destroyed before them, also when an
    // assertion ends the test early.
    EdgeReader reader;
    for (EdgeLine& line : edgeLines)
        ASSERT_EQ(reader.watch(&line), 0);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    // l is captured by value because it changes while the threads run; each thread writes to a
    // pipe of its own.
    for (int l = 0; l < lines; ++l)
        writers.emplace_back([&pipes, l] {
            std::vector<gpio_v2_line_event> events;
            for (std::uint32_t seq = 1; seq <= perLine; ++seq) {
                // Every 1000th event the kernel's buffer overflowed: it is missing.
                if (seq % 1000 != 500)
                    events.push_back(event(falling, seq));
                // The last, shorter burst goes out too. Event 200000 is not one of those left out,
                // so every gap is followed by an event that reveals it and the full count can be
                // reached.
                if (events.size() == burst || seq == perLine) {
                    pipes[l].send(events);
                    events.clear();
                }
            }
        });
    for (auto& w : writers)
        w.join();
    // Joined writers only mean that the events are in the pipes; the reader may still be behind.
    // The deadline turns a lost edge into a failed comparison instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls < lines * perLine && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    reader.stop();
    // 4 × 200000 = 800000 calls, though each line left out 200 events: the reader makes those up
    // from the gaps.
    EXPECT_EQ(calls, lines * static_cast<long long>(perLine));
    std::cout << "reader: " << calls << " edges in " << seconds << " s, "
              << static_cast<long long>(calls / seconds) << " edges/s\n";
}

TEST_F(EdgeEvents, ALineThatEndsIsReportedAndDropped)
{
    Pipe pipe;
    EdgeLine line{pipe.fds[0], countCall, 0, "/dev/gpiochip9 line 17"};
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the reader before the captured output is read, and before the
        // line and pipe it uses go away.
        EdgeReader reader;
        reader.watch(&line);
        pipe.send({event(falling, 1)});
        // What was written stays readable after the close, so the event must still be counted
        // before the end of file is reported.
        pipe.closeWriter();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (calls < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gives the reader time to meet the end of file. A closed pipe stays ready, so a line
        // still being watched would report again and again, and the exact comparison below would
        // fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "flowmeters: read GPIO edge events: '/dev/gpiochip9 line 17': end of file\n");
    EXPECT_EQ(calls, 1);
}
