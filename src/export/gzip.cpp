/*
 * Packs text with zlib in three forms: a whole gzip member, a headerless piece that can be joined
 * to others, and a member grown over several calls. The first two set up and end a z_stream within
 * one call, while GzipStream keeps one in its State from constructor to destructor, so that window
 * and checksum carry over between calls to add. Reading the Accept-Encoding value involves no zlib
 * state.
 */
#include "export/gzip.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

std::string gzipped(std::string_view text)
{
    z_stream z{};
    // 15 window bits, +16: a gzip header and trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    // deflateBound is the worst case for one Z_FINISH call, so a single deflate suffices and no
    // loop is needed.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

std::string deflatedPiece(std::string_view text)
{
    z_stream z{};
    // -15: raw deflate, neither header nor trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    // The 16 spare bytes leave room for the flush marker, which the bound for a finished stream
    // need not cover.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FULL_FLUSH);
    // zlib has completed a flush only when it returns with output space left; a full buffer could
    // mean a cut-off piece.
    const bool whole = rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    out.resize(z.total_out);
    deflateEnd(&z);
    return whole ? out : "";
}

bool takesGzip(std::string_view header)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string_view::npos)
            end = header.size();
        std::string item;
        for (char c : header.substr(at, end - at))
            if (c != ' ' && c != '\t')
                item += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        at = end + 1;
        const std::size_t semicolon = item.find(';');
        // Without a semicolon the count is npos, which takes the whole item.
        const std::string token = item.substr(0, semicolon);
        if (token != "gzip" && token != "*")
            continue;
        if (semicolon == std::string::npos)
            return true;
        // "GZIP; q=0.5" has become "gzip;q=0.5" here, so q is "q=0.5" and the answer true; "q=0.0"
        // gives false.
        const std::string q = item.substr(semicolon + 1);
        return !(q.starts_with("q=") && std::strtod(q.c_str() + 2, nullptr) == 0);
    }
    return false;
}

struct GzipStream::State {
    z_stream z{};
    bool ready = false;
};

GzipStream::GzipStream() : state(std::make_unique<State>())
{
    state->ready = deflateInit2(&state->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream()
{
    // After a failed deflateInit2 there is no zlib state to release.
    if (state->ready)
        deflateEnd(&state->z);
}

bool GzipStream::ready() const
{
    return state->ready;
}

bool GzipStream::add(std::string_view text, std::string& out, bool flush, bool end)
{
    if (!state->ready)
        return false;
    z_stream& z = state->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    // end outranks flush, as finishing also puts out everything held back.
    const int mode = end ? Z_FINISH : flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    int rc;
    // A filled buffer may mean more output is pending, so deflate runs again. If nothing was, it
    // returns Z_BUF_ERROR, which is harmless: no bytes are appended and the loop ends.
    do {
        char buffer[16384];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = deflate(&z, mode);
        if (rc == Z_STREAM_ERROR)
            return false;
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (end && rc != Z_STREAM_END));
    return !end || rc == Z_STREAM_END;
}
