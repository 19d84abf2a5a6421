/*
 * Computes SHA-256 digests and the keyed HMAC built on them, keeping nothing between calls. sha256
 * runs compress over each whole 64-byte block of the input, then over one or two blocks of
 * padding; eight state words carry the result from block to block, so the order counts. hmacSha256
 * calls sha256 twice, or three times when the key is longer than a block.
 */
#include "export/sha256.h"

#include <string>

namespace {

constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t rotateRight(std::uint32_t x, int n)
{
    // n must be 1 to 31: at 0 or 32 one of the shifts would span the full width, which is
    // undefined.
    return x >> n | x << (32 - n);
}

void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block)
{
    std::uint32_t w[64];
    // The first byte is the most significant, whatever the machine's own order; the casts keep a
    // byte of 0x80 or more out of int's sign bit.
    for (int t = 0; t < 16; ++t)
        w[t] = std::uint32_t(block[4 * t]) << 24 | std::uint32_t(block[4 * t + 1]) << 16
            | std::uint32_t(block[4 * t + 2]) << 8 | block[4 * t + 3];
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // The eighth word is called k because h is the array; the sums below rely on unsigned
    // wrap-around at 32 bits.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 = k + (rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25)) + ((e & f) ^ (~e & g))
            + roundConstants[t] + w[t];
        const std::uint32_t t2 = (rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::uint32_t next[8] = {a, b, c, d, e, f, g, k};
    for (int i = 0; i < 8; ++i)
        h[i] += next[i];
}

} // namespace

Digest sha256(std::string_view data)
{
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t whole = data.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64)
        compress(h, bytes + at);
    // The rest, 0x80, zeros and the length in bits: one block or two.
    unsigned char tail[128] = {};
    const std::size_t rest = data.size() - whole;
    for (std::size_t i = 0; i < rest; ++i)
        tail[i] = bytes[whole + i];
    tail[rest] = 0x80;
    // The 0x80 and the length take 9 bytes: a rest of 55 just fills one block, while 56 makes 65
    // and takes two.
    const std::size_t blocks = rest + 9 > 64 ? 2 : 1;
    const std::uint64_t bits = std::uint64_t(data.size()) * 8;
    // Written backwards from the last byte, so the length is big-endian: 3 bytes of data are 24
    // bits, and the final byte is 0x18.
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b)
        compress(h, tail + 64 * b);
    Digest digest;
    // Most significant byte first again: digest[5] is h[1] shifted right by 16.
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

Digest hmacSha256(std::string_view key, std::string_view data)
{
    std::string block(64, '\0');
    // A key of exactly 64 bytes is used as it is; a shorter one keeps the zeros behind it.
    if (key.size() > 64) {
        const Digest hashed = sha256(key);
        block.replace(0, hashed.size(), reinterpret_cast<const char*>(hashed.data()), hashed.size());
    } else
        block.replace(0, key.size(), key);
    std::string inner = block, outer = block;
    for (char& c : inner)
        c = static_cast<char>(c ^ 0x36);
    for (char& c : outer)
        c = static_cast<char>(c ^ 0x5c);
    const Digest innerDigest = sha256(inner + std::string(data));
    // The digest is passed with its size because it may contain zero bytes.
    return sha256(outer + std::string(reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()));
}
