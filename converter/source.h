// source.h - a picture file's own bytes for the readers of its fields (facts::ByteSource),
// read through a window of 64 KiB so that the fields' many small reads cost no system call
// each.
#pragma once

#include "facts.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace source {

struct File {
    std::FILE* file = nullptr;
    std::uint64_t size = 0;          // the file's length in bytes
    std::uint64_t start = 0;         // the window's first byte in the file
    std::vector<std::uint8_t> bytes; // the window
};

// Opens `path` for reading and measures it; false (nothing open) when it can't be.
bool open(const std::string& path, File& file);
void close(File& file);

// The file as facts' readers take it; valid while `file` is open.
facts::ByteSource byteSource(File& file);

// Reads `count` bytes at `offset`; false when the file has fewer there.
bool readAt(File& file, std::uint64_t offset, std::uint8_t* into, std::size_t count);

} // namespace source
