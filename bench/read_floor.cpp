// read_floor FILE: the least a program of bwtally's design can do with a file. It opens
// the file, measures it, allocates one buffer of its size the way bwtally does (2 MiB
// aligned and advised for huge pages on Linux), reads it in one request and exits,
// counting nothing. bench/run.sh times bwtally against it: what bwtally costs beyond this
// is the decoding and the count.
#include "platform.h"

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: read_floor FILE\n", stderr);
        return 2;
    }
    std::FILE* file = platform::openRegularFile(argv[1]).file;
    if (file == nullptr || !platform::seekToEnd(file)) {
        std::perror(argv[1]);
        return 1;
    }
    const std::int64_t length = platform::currentPosition(file);
    if (length < 0 || !platform::seekToStart(file)) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(length);
    std::uint8_t* bytes = platform::allocateFileBuffer(size);
    const bool read = bytes != nullptr && std::fread(bytes, 1, size, file) == size;
    platform::releaseFileBuffer(bytes);
    std::fclose(file);
    return read ? 0 : 1;
}
