#include "platform.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// The file name must reach the program as typed: no expansion of '*' or '?' by the runtime.
extern "C" {
int _dowildcard = 0;
}

namespace platform {
namespace {

int seek64(std::FILE* file, int origin) {
    return _fseeki64(file, 0, origin);
}
std::int64_t tell64(std::FILE* file) {
    return _ftelli64(file);
}

} // namespace

void prepareProcess() {}

OpenedFile openRegularFile(const wchar_t* name) {
    std::FILE* file = _wfopen(name, L"rb");
    if (file == nullptr) {
        return {nullptr, errno == ENOENT};
    }
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return {nullptr, false};
    }
    return {file, false};
}

std::string_view displayName(const wchar_t* argument, DisplayName& storage) {
    // No flags: characters the code page lacks get the same best-fit look-alike or "?" that
    // the runtime's narrow argument vector gives them, so the report prints what it always did.
    const int written =
        WideCharToMultiByte(CP_ACP, 0, argument, -1, storage.bytes,
                            static_cast<int>(sizeof storage.bytes), nullptr, nullptr);
    if (written <= 0) {
        // Empty, but never a null view: the report copies from it.
        return {storage.bytes, 0};
    }
    return {storage.bytes, static_cast<std::size_t>(written - 1)};
}

} // namespace platform

#else

namespace platform {
namespace {

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

int seek64(std::FILE* file, int origin) {
    return fseeko(file, 0, origin);
}
std::int64_t tell64(std::FILE* file) {
    return ftello(file);
}

} // namespace

void prepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

OpenedFile openRegularFile(const char* name) {
    // O_NONBLOCK keeps a FIFO without a writer from stalling the open; it is cleared again
    // once the descriptor is known to be a regular file.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {nullptr, errno == ENOENT};
    }
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const int flags = regular ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return {nullptr, false};
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return {file, false};
}

std::string_view displayName(const char* argument, DisplayName&) {
    return argument;
}

} // namespace platform

#endif

namespace platform {

bool seekToEnd(std::FILE* file) {
    return seek64(file, SEEK_END) == 0;
}

bool seekToStart(std::FILE* file) {
    return seek64(file, SEEK_SET) == 0;
}

std::int64_t currentPosition(std::FILE* file) {
    return tell64(file);
}

std::uint8_t* allocateFileBuffer(std::size_t length) {
#ifdef MADV_HUGEPAGE
    // Reading a big file is dominated by page faults on the fresh buffer; one fault per
    // 2 MiB page instead of per 4 KiB page makes the read about as fast as the copy itself.
    constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
    if (length >= kHugePageSize) {
        void* bytes = nullptr;
        if (posix_memalign(&bytes, kHugePageSize, length) != 0) {
            return nullptr;
        }
        // Only advice: without transparent huge pages the buffer works with small pages.
        static_cast<void>(madvise(bytes, length, MADV_HUGEPAGE));
        return static_cast<std::uint8_t*>(bytes);
    }
#endif
    return static_cast<std::uint8_t*>(std::malloc(length));
}

void releaseFileBuffer(std::uint8_t* bytes) {
    std::free(bytes);
}

} // namespace platform
