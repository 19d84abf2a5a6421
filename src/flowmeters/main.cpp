// flowmeters: counts the pulses of up to ten flow sensors and publishes rate and total
// of each in the data directory, once a second, until killed.
#include "config/settings.h"
#include "flowmeters/loop.h"

#include <iostream>
#include <thread>

int main()
{
    try {
        startUp();
    } catch (const StartupError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    for (;;) {
        pollPass(std::cout);
        std::this_thread::sleep_for(passInterval);
    }
}
