// What every format's reader shares: the page's bits, and the refusals they all give.
#include "picture.h"

#include "source.h"

#include <algorithm>
#include <cstdlib>

namespace picture {
namespace {

// The head of a file that kindOf names no kind of: a PNM's, a rarer kind's, or neither's.
struct Unnamed {
    bool pnm = false;
    const wchar_t* rarer = nullptr; // the kind's name for the refusal
};

Unnamed unnamedKindOf(source::File& file) {
    std::uint8_t head[32] = {};
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 32));
    Unnamed unnamed;
    if (!source::readAt(file, 0, head, size)) {
        return unnamed;
    }
    unnamed.pnm = facts::isPnm(head, size);
    unnamed.rarer = facts::rarerKindBySignature(head, size);
    if (!unnamed.pnm && unnamed.rarer == nullptr && facts::looksLikeTga(head, size)) {
        unnamed.rarer = L"TGA";
    }
    return unnamed;
}

// The refusal of a kind Pillow reads and this program does not: a way to convert it.
std::wstring rarerKindRefusal(const wchar_t* name) {
    return std::wstring(L"a picture of a kind bwtally-tobmp does not read (") + name +
           L"): convert it to PNG first, with ImageMagick say: magick PICTURE OUT.png";
}

} // namespace

bool openPicture(const std::string& path, Picture& picture, std::wstring& reason) {
    reason.clear();
    source::File file;
    if (!source::open(path, file)) {
        return false;
    }
    picture.path = path;
    picture.kind = facts::kindOf(source::byteSource(file));
    const Unnamed unnamed = picture.kind == facts::Kind::Unknown ? unnamedKindOf(file) : Unnamed{};
    source::close(file);
    switch (picture.kind) {
    case facts::Kind::Png:
        return openPng(picture, reason);
    case facts::Kind::Jpeg:
        return openJpeg(picture, reason);
    case facts::Kind::Tiff:
        return openTiff(picture, reason);
    case facts::Kind::WebP:
        return openWebp(picture, reason);
    case facts::Kind::Gif:
        return openGif(picture, reason);
    case facts::Kind::Bmp:
        return openBmp(picture, reason);
    case facts::Kind::Ico:
        return openIco(picture, reason);
    case facts::Kind::Pdf:
    case facts::Kind::PostScript:
        return false; // rendered through Ghostscript by the caller
    default:
        if (unnamed.pnm) {
            return openPnm(picture, reason);
        }
        reason = unnamed.rarer != nullptr ? rarerKindRefusal(unnamed.rarer)
                                          : L"not a picture that Pillow can read";
        return false;
    }
}

bool allocatePage(Page& page, std::uint32_t width, std::uint32_t height) {
    page.bits.width = width;
    page.bits.height = height;
    page.bits.stride = (std::size_t{width} + 7) / 8;
    // Exact in 64 bits; past the address space (a 32-bit process) there is no such block.
    const std::uint64_t bytes = (std::uint64_t{width} + 7) / 8 * height;
    page.bits.bits = static_cast<std::uint8_t*>(
        bytes <= SIZE_MAX ? std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1)
                          : nullptr);
    return page.bits.bits != nullptr;
}

void freePage(Page& page) {
    std::free(page.bits.bits);
    page.bits.bits = nullptr;
}

std::wstring memoryRefusal(std::uint32_t width, std::uint32_t height) {
    return L"not enough memory to decode a page of " + std::to_wstring(width) + L" x " +
           std::to_wstring(height) + L" pixels (" + std::to_wstring(std::uint64_t{width} * height) +
           L" pixels)";
}

std::wstring bmpSizeRefusal(std::uint32_t shownWidth, std::uint32_t shownHeight) {
    // The file's size first, in the Python converter's words, which it refuses too.
    const std::uint64_t size = rule::bmpFileSize(shownWidth, shownHeight);
    if (size >= rule::kBmpSizeLimit) {
        return L"a page of " + std::to_wstring(shownWidth) + L" x " + std::to_wstring(shownHeight) +
               L" pixels makes a BMP of " + std::to_wstring(size) +
               L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
    }
    // biWidth and biHeight are signed 32-bit fields: a side past 2^31 - 1 would be written
    // as a negative number, which bwtally refuses. A 1-bit page 3,000,000,000 pixels wide
    // and one high fits under 2 GiB, so the file's size alone does not catch it.
    constexpr std::uint32_t kLongestSide = 0x7FFFFFFF;
    if (shownWidth > kLongestSide || shownHeight > kLongestSide) {
        return L"a page of " + std::to_wstring(shownWidth) + L" x " + std::to_wstring(shownHeight) +
               L" pixels, and a BMP that bwtally counts is at most 2147483647 pixels a side";
    }
    return L"";
}

std::uint32_t bandRows(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kBandPixels = 1u << 16; // a band stays in the second-level cache
    std::uint32_t rows = width == 0 ? 1 : kBandPixels / width;
    rows = rows == 0 ? 1 : rows;
    return height != 0 && rows > height ? height : rows;
}

std::wstring widen(const char* text) {
    std::wstring wide;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*c)); // libraries speak ASCII
    }
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'.' || wide.back() == L' ')) {
        wide.pop_back();
    }
    return wide;
}

} // namespace picture
