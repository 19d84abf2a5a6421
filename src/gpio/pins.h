// Pulse capture: each active meter's input becomes a GPIO library pin with a
// falling-edge handler that counts into the meter's pulseCount.
#pragma once

// Maps flow_GPIO of the active meters to flowWiringPiPin, sets the GPIO library up (also
// with no meters), then makes each active pin an input, sets its debounce when
// meterOptions has one and registers its meter's handler, in meter order. A GPIO
// without a library pin keeps flowWiringPiPin as it was.
void setupFlowPins();

// The pulse handlers, one per meter table slot: each adds 1 to its meter's pulseCount.
void flow0Interrupt();
void flow1Interrupt();
void flow2Interrupt();
void flow3Interrupt();
void flow4Interrupt();
void flow5Interrupt();
void flow6Interrupt();
void flow7Interrupt();
void flow8Interrupt();
void flow9Interrupt();

// flowInterrupts[i] is flow<i>Interrupt.
extern void (*const flowInterrupts[10])();
