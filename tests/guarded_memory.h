// Memory with an inaccessible page on each side, so that a read one byte before or after
// the readable bytes faults at once instead of going unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testmem {

class GuardedMemory {
  public:
    // At least `length` readable and writable bytes, whole pages, between two guard pages.
    explicit GuardedMemory(std::size_t length);
    ~GuardedMemory();
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    // The first readable byte: the byte before it is in the leading guard page.
    std::uint8_t* first() const { return readable_; }
    // The byte after the last readable one: it is in the trailing guard page.
    std::uint8_t* end() const { return readable_ + readableLength_; }

  private:
    std::uint8_t* reservation_ = nullptr; // the guards and the readable pages
    std::size_t reservationLength_ = 0;
    std::uint8_t* readable_ = nullptr;
    std::size_t readableLength_ = 0;
};

} // namespace testmem
