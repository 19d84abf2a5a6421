// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104), for the machine-specific device id:
// small enough that the companion needs no crypto library of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of data.
Digest sha256(std::string_view data);

// HMAC-SHA256 of data under key.
Digest hmacSha256(std::string_view key, std::string_view data);
