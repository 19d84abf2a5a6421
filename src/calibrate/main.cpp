// flowmeters-calibrate METER LITRES: a meter's calibration factor from a known volume,
// measured on the running daemon's published total (calibrate/calibrate.h).
#include "calibrate/calibrate.h"

#include "config/message.h"

#include <cstdlib>
#include <iostream>

#ifndef FLOWMETERS_VERSION
#define FLOWMETERS_VERSION "unknown"
#endif

int main(int argc, char** argv)
{
    // Set before the parse, since message() puts this name at the head of its text, which would
    // otherwise begin with the daemon's name.
    messageProgram = "flowmeters-calibrate";
    try {
        // Parsed inside the try, so a bad argument ends like a failed calibration: one line on
        // standard error and exit status 1.
        const CalibrateOptions options = parseCalibrateArguments(argc, argv);
        if (options.help) {
            std::cout << calibrateUsage << "\n"
                      << "Let exactly LITRES litres flow through meter METER (0 to 9) while flowmeters runs;\n"
                         "prints the litres it counted, the corrected factor and the meters.conf line.\n"
                         "  --write          put the line into meters.conf and reload the daemon\n"
                         "  --settings PATH  the daemon's settings file (settings.txt here)\n"
                         "  --data DIR       the readings (/var/lib/morvane/flowmeters)\n"
                         "  --help, --version\n"
                         "See flowmeters-calibrate(1).\n";
            return 0;
        }
        if (options.version) {
            std::cout << "flowmeters-calibrate " FLOWMETERS_VERSION "\n";
            return 0;
        }
        const char* systemctl = std::getenv("FLOWMETERS_SYSTEMCTL");
        // The pointer is tested before the character, as getenv gives null for an unset variable;
        // unset and empty both fall back to "systemctl".
        calibrate(options, std::cout, systemctl && *systemctl ? systemctl : "systemctl");
    } catch (const CalibrateError& error) {
        // Instructions already printed go out ahead of the error, so the two read in order on a
        // shared terminal.
        std::cout.flush();
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
