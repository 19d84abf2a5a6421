// The page's files, built into the binary from src/export/page/ (cmake/embed.cmake), so
// that it works with no internet and nothing is read from disk to serve it.
#pragma once

#include <cstddef>

struct PageFile {
    const char* path; // as requested: "/", "/app.js", "/style.css"
    const char* type; // Content-Type
    const unsigned char* body;
    std::size_t size;
};

extern const PageFile pageFiles[];
extern const std::size_t pageFileCount;
