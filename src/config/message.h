// The one formula for a message a user can meet.
#pragma once

#include <string>

// "flowmeters: <what>: '<value>': <why>", one line, without the newline.
inline std::string message(const std::string& what, const std::string& value, const std::string& why)
{
    return "flowmeters: " + what + ": '" + value + "': " + why;
}
