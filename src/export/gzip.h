// gzip for what the page loads: the companion's answers shrink to a third or less on the
// wire when the browser takes them so (Accept-Encoding).
#pragma once

#include <string>
#include <string_view>

// text as one gzip member (zlib, level 6); empty when zlib fails (out of memory).
std::string gzipped(std::string_view text);

// True when an Accept-Encoding header's value takes gzip (a "gzip" token whose q is not 0).
bool takesGzip(std::string_view acceptEncoding);
