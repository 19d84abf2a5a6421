// The one error type of start-up, shared by the settings reader and the stored-total
// loader.
#pragma once

#include <stdexcept>

// A fault that must end start-up; what() is the complete one-line message.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
