// Text from config files as it may go out (MQTT, JSON, the page) and as messages quote it.
#pragma once

#include <string>
#include <string_view>

// Why text cannot go out in an MQTT topic or string, or in a JSON payload, by the rules
// of libmosquitto's UTF-8 check: "not valid UTF-8", "holds a control character"
// (U+0000 to U+001F, U+007F to U+009F) or "holds a Unicode noncharacter"; empty when
// it can.
std::string textFault(std::string_view text);

// value as a message shows it: unchanged when textFault passes it, else every byte that
// is no printable ASCII (a NUL among them) as \xNN, so that nothing cuts or hides it.
std::string shown(std::string_view value);
