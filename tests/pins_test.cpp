/*
 * Checks the way from a configured GPIO number to a counted pulse. The pin table translates GPIO
 * numbers to library pins, setupFlowPins stores the results in flowWiringPiPin and registers one
 * handler for each active meter, and the handlers add to pulseCount. The simulated library records
 * the calls made to it and fires edges on demand, so setup has to run before a test sends edges.
 */
#include "gpio/pins.h"

#include "fixture.h"
#include "gpio/pintable.h"
#include "state/state.h"
#include "wiring/simulated.h"

#include <set>
#include <thread>

TEST(PinTable, MapsBothWays)
{
    EXPECT_EQ(libraryPinOf(17), 0);
    EXPECT_EQ(libraryPinOf(27), 2);
    EXPECT_EQ(libraryPinOf(5), 21);
    EXPECT_EQ(libraryPinOf(4), -1);
    EXPECT_EQ(libraryPinOf(28), -1);
    // The set drops duplicates, so an equal size at the end shows that no two rows share a library
    // pin.
    std::set<int> pins;
    for (const PinRow& row : pinTable) {
        EXPECT_EQ(gpioOf(row.libraryPin), row.gpio);
        pins.insert(row.libraryPin);
    }
    EXPECT_EQ(pins.size(), pinTable.size());
}

class Pins : public Fresh {};

TEST_F(Pins, SetsUpTheLibraryThenEachActivePinInMeterOrder)
{
    totalFlowMeters = 2;
    flow_GPIO[0] = 27;
    flow_GPIO[1] = 5;
    flow_GPIO[2] = 17;
    setupFlowPins();
    // Meter 2 has a GPIO but lies beyond the count of 2, so no call for its pin may appear.
    EXPECT_EQ(simCalls(), (std::vector<std::string>{"wiringPiSetup", "pinMode 2 0", "wiringPiISR 2 1",
                                                    "pinMode 21 0", "wiringPiISR 21 1"}));
    EXPECT_EQ(flowWiringPiPin[0], 2);
    EXPECT_EQ(flowWiringPiPin[1], 21);
    EXPECT_EQ(flowWiringPiPin[2], 0);
    // The handler goes with the meter's index and not with the pin. Handlers take no argument, so
    // each meter needs a function of its own.
    EXPECT_EQ(simHandler(2), &flow0Interrupt);
    EXPECT_EQ(simHandler(21), &flow1Interrupt);
}

TEST_F(Pins, DebounceFromMeterOptionsComesBeforeTheHandler)
{
    totalFlowMeters = 2;
    flow_GPIO[0] = 17;
    flow_GPIO[1] = 27;
    meterOptions[1].debounceMs = 3;
    setupFlowPins();
    // Meter 0 has no debounce and gets no pinDebounce call. For meter 1 the call comes first, so
    // that the filter is in place when the handler can first run.
    EXPECT_EQ(simCalls(), (std::vector<std::string>{"wiringPiSetup", "pinMode 0 0", "wiringPiISR 0 1", "pinMode 2 0",
                                                    "pinDebounce 2 3", "wiringPiISR 2 1"}));
}

TEST_F(Pins, NoMetersStillSetsUpTheLibrary)
{
    setupFlowPins();
    EXPECT_EQ(simCalls(), std::vector<std::string>{"wiringPiSetup"});
}

TEST_F(Pins, EachHandlerCountsFallingEdgesOfItsOwnMeter)
{
    totalFlowMeters = 10;
    for (int i = 0; i < 10; ++i)
        flow_GPIO[i] = 5 + i;
    setupFlowPins();
    for (int i = 0; i < 10; ++i) {
        // Each meter gets a different number of edges, so a handler that counted for the wrong
        // meter would show.
        simEdges(flowWiringPiPin[i], i + 1);
        simEdges(flowWiringPiPin[i], 7, false); // rising edges count nothing
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(pulseCount[i], i + 1) << i;
}

TEST_F(Pins, HandlersOnManyThreadsLoseNoEdge)
{
    totalFlowMeters = 1;
    flow_GPIO[0] = 22;
    setupFlowPins();
    std::vector<std::thread> threads;
    // GPIO 22 is library pin 3. Four threads send 100000 edges each into one counter, where
    // increments that were not atomic could overwrite each other and leave less than 400000.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] { simEdges(3, 100000); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(pulseCount[0], 400000);
}
