/*
 * Decodes UTF-8 by hand to decide whether a text may go out, and uses the same verdict to decide
 * whether a message can quote it unchanged. Bad encoding outranks the other faults: it ends the
 * scan at once, while a control character or noncharacter is only remembered until the rest has
 * proved valid. Empty text has no fault.
 */
#include "config/text.h"

#include <cstdio>

std::string textFault(std::string_view text)
{
    const char* const invalid = "not valid UTF-8";
    std::string fault;
    // The step is at the bottom of the loop, since a character takes one to four bytes.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t code = lead;
        if (lead >= 0x80) {
            // Leads 0xc0 and 0xc1 are left out because they could only begin overlong forms. The
            // mask keeps the lead's own bits of the code point.
            if (lead >= 0xc2 && lead <= 0xdf)
                length = 2, code = lead & 0x1f;
            else if (lead >= 0xe0 && lead <= 0xef)
                length = 3, code = lead & 0x0f;
            else if (lead >= 0xf0 && lead <= 0xf4)
                length = 4, code = lead & 0x07;
            else
                return invalid;
            if (i + length > text.size())
                return invalid;
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xc0) != 0x80)
                    return invalid;
                // Each following byte adds six bits: 0xc3 0xa9 gives 0x03 shifted to 0xc0, plus
                // 0x29, which is U+00E9.
                code = code << 6 | (next & 0x3f);
            }
            // Overlong forms, surrogates, beyond U+10FFFF.
            if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))
                || (code >= 0xd800 && code <= 0xdfff))
                return invalid;
        }
        // The first fault found is kept. The mask in the second test matches the last two code
        // points of every plane, such as U+FFFE and U+1FFFF.
        if (fault.empty() && (code < 0x20 || (code >= 0x7f && code <= 0x9f)))
            fault = "holds a control character";
        else if (fault.empty() && ((code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe))
            fault = "holds a Unicode noncharacter";
        i += length;
    }
    return fault;
}

std::string shown(std::string_view value)
{
    if (textFault(value).empty())
        return std::string(value);
    std::string text;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so that a typed "\x00" cannot be mistaken for an escaped
        // NUL byte.
        if (byte >= 0x20 && byte < 0x7f && c != '\\')
            text += c;
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

