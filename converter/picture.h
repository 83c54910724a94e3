// picture.h - a picture file opened by the reader of its format, and each of its pages
// decoded, band by band, into a page of black and white bits by the rule.
//
// The driver sniffs the file's kind (facts::kindOf), then calls the kind's `open` (one in
// each format's file: png.cpp, jpeg.cpp, tiff.cpp, webp.cpp, gif.cpp, bmp.cpp, ico.cpp,
// pnm.cpp), which reads the header facts and counts the pages, decoding no pixel; then
// `decodePage` for each page in order, then `close`. A reader keeps what it needs between
// pages (a GIF's canvas, libtiff's handle) in a state of its own behind `state`.
//
// Every reader refuses in one line (`reason`, in the Python converter's words), frees what
// its library allocated on every road out, and never lets a library end the process:
// libpng's and libjpeg's longjmp, libtiff's handlers and the others' return codes each end
// in a refusal.
#pragma once

#include "facts.h"
#include "rule.h"

#include <cstdint>
#include <string>

namespace picture {

// A page decoded: its bits as stored (rows top first, 1 white), and how it is shown.
struct Page {
    rule::BitPage bits{0, 0, 0, nullptr}; // from calloc (allocatePage); freePage releases it
    std::uint32_t orientation = 1;        // EXIF orientation 1 to 8
    facts::Resolution resolution{0, 0};   // pixels per metre, as stored (before any turn)
};

// Polled between bands: true ends the decoding at once, with an empty reason.
using Stopped = bool (*)();

struct Picture;

// What a format's reader gives the driver once opened.
struct Reader {
    // Page `index` (from 0; pages are asked for in order, each once). False with `reason`
    // (empty when `stopped` became true).
    bool (*decodePage)(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                       Stopped stopped);
    // Frees the reader's state (also when no page was decoded); `state` is then null.
    void (*close)(Picture& picture);
};

struct Picture {
    std::string path;                        // as the system opens it (bytes on Linux)
    facts::Kind kind = facts::Kind::Unknown; // from the file's signature
    std::uint32_t pages = 0;                 // set by the reader's open: 1 or more
    const Reader* reader = nullptr;          // set by the reader's open
    void* state = nullptr;                   // the reader's own
};

// The picture at `path` (bytes as the system takes them) opened by the reader of its
// kind, sniffed from its first bytes; false with the refusal (empty when the file can't
// be opened: the caller says why, from errno). PDF and PostScript are no pictures: their
// kind is set and false returned with an empty reason, for the caller to render them.
bool openPicture(const std::string& path, Picture& picture, std::wstring& reason);

// Each format's open: `picture.path` and `picture.kind` are set. True with `pages`,
// `reader` and `state` set; false with the refusal in `reason` (and nothing left open).
bool openPng(Picture& picture, std::wstring& reason);
bool openJpeg(Picture& picture, std::wstring& reason);
bool openTiff(Picture& picture, std::wstring& reason);
bool openWebp(Picture& picture, std::wstring& reason);
bool openGif(Picture& picture, std::wstring& reason);
bool openBmp(Picture& picture, std::wstring& reason);
bool openIco(Picture& picture, std::wstring& reason);
bool openPnm(Picture& picture, std::wstring& reason);

// The page's bits, all black, `width` x `height`; false when the memory can't be had
// (then the caller refuses with memoryRefusal).
bool allocatePage(Page& page, std::uint32_t width, std::uint32_t height);
void freePage(Page& page);

// "not enough memory to decode a page of W x H pixels (N pixels)".
std::wstring memoryRefusal(std::uint32_t width, std::uint32_t height);

// The refusal for a page whose BMP bwtally would refuse (its size as shown: a side past
// 2^31 - 1, or a file of 2 GiB or more), or empty.
std::wstring bmpSizeRefusal(std::uint32_t shownWidth, std::uint32_t shownHeight);

// Rows decoded at a time: about 65536 pixels (a band of samples then stays in the second-
// level cache while it is made bits), at least one row.
std::uint32_t bandRows(std::uint32_t width, std::uint32_t height);

// A library's own text (a char string) as a wide one, for a refusal.
std::wstring widen(const char* text);

} // namespace picture
