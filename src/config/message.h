// The one formula for a message a user can meet.
#pragma once

#include <string>

// The program named at the head of every message: the daemon's name; the export
// companion sets its own at start-up, before anything can fail.
inline std::string messageProgram = "flowmeters";

// "<program>: <what>: '<value>': <why>", one line, without the newline.
inline std::string message(const std::string& what, const std::string& value, const std::string& why)
{
    return messageProgram + ": " + what + ": '" + value + "': " + why;
}
