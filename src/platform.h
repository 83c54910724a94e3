// What differs between Linux and the Windows console: opening, 64-bit file positions,
// the file buffer (large pages where the system offers them) and process start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Makes a write to a closed pipe fail like any other write instead of ending the process.
void prepareProcess();

// Opens `name` for reading without newline translation, but only when it names a regular
// file: a directory, FIFO or device is refused (nullptr), and the open never blocks.
std::FILE* openRegularFile(const char* name);

bool seekToEnd(std::FILE* file);
bool seekToStart(std::FILE* file);

// The current position as a 64-bit number, -1 when it can't be reported.
std::int64_t currentPosition(std::FILE* file);

// Memory for the whole file, or nullptr. Release with releaseFileBuffer.
std::uint8_t* allocateFileBuffer(std::size_t length);
void releaseFileBuffer(std::uint8_t* bytes);

} // namespace platform
