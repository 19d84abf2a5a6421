// gzip for what the page loads: the companion's answers shrink to a third or less on the
// wire when the browser takes them so (Accept-Encoding).
#pragma once

#include <memory>
#include <string>
#include <string_view>

// text as one gzip member (zlib, level 6); empty when zlib fails (out of memory).
std::string gzipped(std::string_view text);

// text as raw deflate data compressed alone and ending in a full flush (zlib, level 6),
// so that such pieces follow one another in one gzip stream opened by gzipHead, each
// decoded as soon as it has come: an /events stream's events. Empty when zlib fails.
std::string deflatedPiece(std::string_view text);

// The 10 bytes that open a gzip stream (deflate, no name, no time).
inline constexpr std::string_view gzipHead{"\x1f\x8b\x08\0\0\0\0\0\0\x03", 10};

// True when an Accept-Encoding header's value takes gzip (a "gzip" token whose q is not 0).
bool takesGzip(std::string_view acceptEncoding);

// A gzip member made a piece at a time (zlib, level 6), for an answer sent as it is made.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    // False when zlib had no memory for it.
    bool ready() const;
    // Appends to out what text packs to so far (zlib may keep some back); flush: all of
    // it, so that a reader can unpack up to here; end: the member's end, after which
    // nothing may be added. False when zlib failed.
    bool add(std::string_view text, std::string& out, bool flush, bool end);

private:
    struct State;
    std::unique_ptr<State> state;
};
