// A picture file's bytes through a window, for the readers of its fields.
#include "source.h"

#include "platform.h"

#include <cstring>

namespace source {
namespace {

constexpr std::size_t kWindow = 1 << 16;

// A short read counts as failure, so a caller never takes a partly filled buffer for a whole one.
bool readDirect(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (!platform::seekTo(file, offset)) {
        return false;
    }
    return std::fread(into, 1, count, file) == count;
}

bool readThroughWindow(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    return readAt(*static_cast<File*>(context), offset, into, count);
}

} // namespace

bool open(const std::string& path, File& file) {
    file.file = platform::openForReading(path); // by its UTF-16 name on Windows
    if (file.file == nullptr) {
        return false;
    }
    if (!platform::lengthOf(file.file, file.size)) {
        close(file);
        return false;
    }
    file.start = 0;
    file.bytes.clear();
    return true;
}

void close(File& file) {
    if (file.file != nullptr) {
        std::fclose(file.file);
        file.file = nullptr;
    }
    file.bytes.clear();
}

// The source carries the File's address, so the File must stay where it is while readers use it.
facts::ByteSource byteSource(File& file) {
    return facts::ByteSource{&file, file.size, readThroughWindow};
}

bool readAt(File& file, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    // Subtracting after the first test keeps a huge offset from wrapping: in a file of 10 bytes, 4
    // at offset 7 fail because only 3 are left.
    if (offset > file.size || count > file.size - offset) {
        return false;
    }
    if (count == 0) {
        return true; // (an empty window has no bytes to copy from, not even none)
    }
    // Reads over 32 KiB go straight to the caller's buffer and leave the window as it was.
    if (count > kWindow / 2) {
        return readDirect(file.file, offset, into, count);
    }
    if (offset < file.start || offset + count > file.start + file.bytes.size()) {
        file.start = offset;
        const std::uint64_t left = file.size - offset;
        // Cut at the file's end so that readDirect can demand every byte; the window still covers
        // the request, as count is at most left and half of kWindow.
        file.bytes.resize(left < kWindow ? static_cast<std::size_t>(left) : kWindow);
        if (!readDirect(file.file, offset, file.bytes.data(), file.bytes.size())) {
            // The bytes may be half overwritten; an empty window makes the next read fill it
            // again.
            file.bytes.clear();
            return false;
        }
    }
    std::memcpy(into, file.bytes.data() + (offset - file.start), count);
    return true;
}

} // namespace source
