/*
 * Ties each active meter's input to its own counter, so that a falling edge adds one to the
 * meter's pulseCount. The library's handlers take no argument, so the meter number is a template
 * argument, with one function per meter that setupFlowPins picks by index.
 */
#include "gpio/pins.h"

#include "gpio/pintable.h"
#include "state/state.h"
#include "wiring/wiring.h"

namespace {

// A handler runs once per pulse, on the library's thread: nothing but the increment.
template <int meter>
void countPulse()
{
    pulseCount[meter].fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void flow0Interrupt() { countPulse<0>(); }
void flow1Interrupt() { countPulse<1>(); }
void flow2Interrupt() { countPulse<2>(); }
void flow3Interrupt() { countPulse<3>(); }
void flow4Interrupt() { countPulse<4>(); }
void flow5Interrupt() { countPulse<5>(); }
void flow6Interrupt() { countPulse<6>(); }
void flow7Interrupt() { countPulse<7>(); }
void flow8Interrupt() { countPulse<8>(); }
void flow9Interrupt() { countPulse<9>(); }

void (*const flowInterrupts[10])() = {
    flow0Interrupt, flow1Interrupt, flow2Interrupt, flow3Interrupt, flow4Interrupt,
    flow5Interrupt, flow6Interrupt, flow7Interrupt, flow8Interrupt, flow9Interrupt,
};

void setupFlowPins()
{
    for (std::int16_t i = 0; i < totalFlowMeters; ++i) {
        const int pin = libraryPinOf(flow_GPIO[i]);
        if (pin >= 0)
            flowWiringPiPin[i] = pin;
    }
    wiringPiSetup();
    // Only after wiringPiSetup, which finds the chip that pinMode and the calls below check their
    // pins against.
    for (std::int16_t i = 0; i < meterCapacity && i < totalFlowMeters; ++i) {
        pinMode(flowWiringPiPin[i], INPUT);
        // Before wiringPiISR, which puts the period into its line request.
        if (meterOptions[i].debounceMs > 0)
            pinDebounce(flowWiringPiPin[i], meterOptions[i].debounceMs);
        wiringPiISR(flowWiringPiPin[i], INT_EDGE_FALLING, flowInterrupts[i]);
    }
}
