/*
 * Reserves the guards and the readable pages as one block of inaccessible address space, then
 * opens only the middle to reads and writes, through the Windows calls or their POSIX
 * counterparts. The outer pages stay inaccessible until the destructor gives the whole block back.
 */
#include "guarded_memory.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace testmem {
namespace {

std::size_t pageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

} // namespace

GuardedMemory::GuardedMemory(std::size_t length) {
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4,096-byte pages, 1 gives 4,096, 4,097 gives 8,192, and 0
    // gives 0, which leaves the two guards adjacent.
    readableLength_ = (length + page - 1) / page * page;
    reservationLength_ = readableLength_ + 2 * page;
#ifdef _WIN32
    void* reserved = VirtualAlloc(nullptr, reservationLength_, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr) {
        std::abort();
    }
    reservation_ = static_cast<std::uint8_t*>(reserved);
    readable_ = reservation_ + page;
    // VirtualAlloc refuses a size of zero, so an empty middle skips the commit.
    if (readableLength_ != 0 &&
        VirtualAlloc(readable_, readableLength_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        std::abort();
    }
#else
    void* reserved =
        mmap(nullptr, reservationLength_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        std::abort();
    }
    reservation_ = static_cast<std::uint8_t*>(reserved);
    readable_ = reservation_ + page;
    if (readableLength_ != 0 && mprotect(readable_, readableLength_, PROT_READ | PROT_WRITE) != 0) {
        std::abort();
    }
#endif
}

GuardedMemory::~GuardedMemory() {
#ifdef _WIN32
    VirtualFree(reservation_, 0, MEM_RELEASE);
#else
    munmap(reservation_, reservationLength_);
#endif
}

} // namespace testmem
