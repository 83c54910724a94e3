// libFuzzer target: any bytes as a picture file through the C++ converter's whole decoding
// road: the kind sniffed, the format's reader opened on its library (libpng, libjpeg-turbo,
// libtiff, libwebp, ours for GIF, BMP, ICO and PNM), and every page decoded into bits by
// the rule. None may read outside what it was given, crash, leak, or let a library end the
// process; a refusal is a fine answer.
// The bytes reach the readers as a file of no name (memfd_create), as a picture on disk
// would: the readers open paths. Pages past the eighth are left: the fuzzer's time.
#include "picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

bool never() {
    return false;
}

int fileOf(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = fileOf(data, size);
    if (fd < 0) {
        return 0;
    }
    picture::Picture picture;
    std::wstring reason;
    if (picture::openPicture("/proc/self/fd/" + std::to_string(fd), picture, reason)) {
        for (std::uint32_t index = 0; index < picture.pages && index < 8; ++index) {
            picture::Page page;
            const bool decoded = picture.reader->decodePage(picture, index, page, reason, never);
            picture::freePage(page);
            if (!decoded) {
                break;
            }
        }
        picture.reader->close(picture);
    }
    close(fd);
    return 0;
}
