/*
 * Turns a stream into key and value entries in file order, each carrying its file name and line
 * number so that later checks can say where a bad value stands. Every line is trimmed as a whole,
 * then split at its first equals sign, and the two halves are trimmed again. The first bad line
 * throws, so a caller gets the complete list or none of it.
 */
#include "config/keyvalue.h"

#include "config/message.h"
#include "config/startuperror.h"
#include "config/text.h"

#include <istream>
#include <map>

namespace {

std::string trimmed(const std::string& text)
{
    // The carriage return is in the set because getline removes only the newline, and a CRLF file
    // would otherwise keep it at the end of each value.
    const char* blanks = " \t\r";
    const std::size_t start = text.find_first_not_of(blanks);
    // Without this return an all-blank text would call substr with npos and throw
    // std::out_of_range.
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

} // namespace

std::vector<KeyValue> readKeyValues(std::istream& in, const std::string& name)
{
    std::vector<KeyValue> lines;
    std::map<std::string, int> firstLine;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Editors on other systems write one; left in, it would glue itself to the key.
        if (number == 1 && line.starts_with("\xef\xbb\xbf"))
            line.erase(0, 3);
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::string where = name + " line " + std::to_string(number);
        // Only the first equals sign splits, so "meter_0_name = a=b" gives the value "a=b".
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            throw StartupError(message(where, shown(text), "not a key = value line"));
        KeyValue entry{trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)), where};
        // Silently taking the last of two would hide which one the program runs with.
        const auto [first, added] = firstLine.emplace(entry.key, number);
        // emplace leaves an existing entry alone, so first->second is still the line of the first
        // use. Keys are compared exactly, case included.
        if (!added)
            throw StartupError(
                message(where, shown(entry.key), "given again; first given on line " + std::to_string(first->second)));
        lines.push_back(std::move(entry));
    }
    return lines;
}
