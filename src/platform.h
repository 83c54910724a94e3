// What differs between Linux and the Windows console: the form the arguments arrive in,
// opening, 64-bit file positions, the file buffer (large pages where the system offers
// them) and process start-up.
#pragma once

#include "bitmap/bitmap.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform {

#ifdef _WIN32
// Windows holds file names in UTF-16; the arguments are taken in that form (wmain) so that
// no character is replaced by a look-alike of the ANSI code page before the file is opened.
using NativeChar = wchar_t;
#else
// Linux file names are bytes, passed on as the shell gave them.
using NativeChar = char;
#endif

// Makes a write to a closed pipe, or past a file-size limit, fail like any other write
// instead of ending the process.
void prepareProcess();

struct OpenedFile {
    std::FILE* file; // the open file, or nullptr
    bool missing;    // nothing by that name exists (ENOENT), a dangling link included
};

// Opens `name` for reading without newline translation, but only when it names a regular
// file: a directory, FIFO or device is refused (file nullptr, missing false), and the open
// never blocks.
OpenedFile openRegularFile(const NativeChar* name);

// The name as the report prints it. On Linux the argument's own bytes; on Windows the
// argument in the ANSI code page, byte for byte what a narrow `main` would have received.
struct DisplayName {
    char bytes[bitmap::kLongestReportName + 1]; // room for the converted name and its zero
};
std::string_view displayName(const NativeChar* argument, DisplayName& storage);

bool seekToEnd(std::FILE* file);
bool seekToStart(std::FILE* file);

// The current position as a 64-bit number, -1 when it can't be reported.
std::int64_t currentPosition(std::FILE* file);

// Memory for the whole file, or nullptr. Release with releaseFileBuffer.
std::uint8_t* allocateFileBuffer(std::size_t length);
void releaseFileBuffer(std::uint8_t* bytes);

} // namespace platform
