// The lines of a "key = value" config file (export.conf, meters.conf): one reader for
// every such file of both programs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

struct KeyValue {
    std::string key;
    std::string value;
    std::string where; // "<file> line N", for messages
};

// The setting lines of in, a file named `name` for messages, in file order. A UTF-8 byte
// order mark at the start, blank lines and lines whose first non-blank character is '#'
// are skipped; blanks around key and value are dropped; the value is the rest of the
// line, '#' included. Throws StartupError naming the line for a line without '=' and
// for a key given again (naming the line of the first).
std::vector<KeyValue> readKeyValues(std::istream& in, const std::string& name);
