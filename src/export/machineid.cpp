/*
 * Derives the companion's id: reads the machine id file, has idBytes decode it, keys an HMAC with
 * the result and writes half of the digest in hex. Each failure returns an empty string with the
 * reason in why.
 */
#include "export/machineid.h"

#include "export/sha256.h"
#include "files/fileio.h"

#include <optional>

std::string machineIdFile = "/etc/machine-id";

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 16 bytes of 32 hex digits, or of a UUID's 36 characters with its four dashes, as
// systemd reads the file; nothing for any other text or the null id.
std::optional<std::string> idBytes(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Erased from the last dash to the first, so that the positions still to come do not shift.
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-')
        for (std::size_t at : {23, 18, 13, 8})
            text.erase(at, 1);
    if (text.size() != 32)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < 32; i += 2) {
        const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    if (bytes == std::string(16, '\0'))
        return std::nullopt;
    return bytes;
}

} // namespace

std::string appSpecificMachineId(std::string& why)
{
    std::string text;
    struct stat st;
    if (const int error = readRegularFile(machineIdFile, text, st)) {
        why = errorText(error, st.st_mode);
        return "";
    }
    const std::optional<std::string> machine = idBytes(text);
    if (!machine) {
        why = "holds no machine id (32 hex digits)";
        return "";
    }
    // The machine id is the key and the application id the message; swapped, they would give
    // another id. The second idBytes cannot fail, as exportAppId is a constant of 32 hex digits.
    Digest digest = hmacSha256(*machine, *idBytes(exportAppId));
    // Only the upper half of the byte changes: 0xd7 becomes 0x47.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x40); // version 4
    // Replaces the top two bits: 0xd7 becomes 0x97.
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80); // RFC 4122 variant
    const char* const digits = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        id += digits[digest[i] >> 4];
        id += digits[digest[i] & 0x0f];
    }
    return id;
}
