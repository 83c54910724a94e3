// A picture file's bytes through a window, for the readers of its fields.
#include "source.h"

#include <cstring>

namespace source {
namespace {

constexpr std::size_t kWindow = 1 << 16;

bool readDirect(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    return std::fread(into, 1, count, file) == count;
}

bool readThroughWindow(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    return readAt(*static_cast<File*>(context), offset, into, count);
}

} // namespace

bool open(const std::string& path, File& file) {
    file.file = std::fopen(path.c_str(), "rb");
    if (file.file == nullptr) {
        return false;
    }
    if (fseeko(file.file, 0, SEEK_END) != 0) {
        close(file);
        return false;
    }
    const off_t end = ftello(file.file);
    if (end < 0) {
        close(file);
        return false;
    }
    file.size = static_cast<std::uint64_t>(end);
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

facts::ByteSource byteSource(File& file) {
    return facts::ByteSource{&file, file.size, readThroughWindow};
}

bool readAt(File& file, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (offset > file.size || count > file.size - offset) {
        return false;
    }
    if (count > kWindow / 2) {
        return readDirect(file.file, offset, into, count);
    }
    if (offset < file.start || offset + count > file.start + file.bytes.size()) {
        file.start = offset;
        const std::uint64_t left = file.size - offset;
        file.bytes.resize(left < kWindow ? static_cast<std::size_t>(left) : kWindow);
        if (!readDirect(file.file, offset, file.bytes.data(), file.bytes.size())) {
            file.bytes.clear();
            return false;
        }
    }
    std::memcpy(into, file.bytes.data() + (offset - file.start), count);
    return true;
}

} // namespace source
