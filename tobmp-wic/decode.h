// decode.h - a picture opened through the Windows Imaging Component, and each of its pages
// decoded, band by band, into a page of black and white bits by the rule.
#pragma once

#include "apng.h"
#include "facts.h"
#include "gif.h"
#include "rule.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct IWICImagingFactory;
struct IWICBitmapDecoder;

namespace decode {

struct Picture {
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE; // for reading the fields the decoders don't give
    std::wstring path;                  // for a decoder that starts with the first page
    facts::Kind kind = facts::Kind::Unknown;
    std::vector<std::uint32_t> frames;   // the decoder's frame of each page, in order
    std::vector<facts::PageFacts> pages; // a TIFF's, one a page; else one for every page
    facts::TiffChain tiffChain = facts::TiffChain::Ends; // how a TIFF's chain of pages ends
    facts::PngFacts png;
    facts::GifFacts gif;
    std::uint32_t icoEntry = facts::kNoEntry; // an icon's entry shown, by its directory
    gif::Canvas canvas;                       // a GIF's frames so far
    apng::Canvas apngCanvas;                  // an animated PNG's frames so far
};

// A page decoded: its bits as stored, and how it is shown.
struct Page {
    rule::BitPage bits{0, 0, 0, nullptr}; // allocated with malloc; freePage releases it
    std::uint32_t orientation = 1;
    facts::Resolution resolution{0, 0}; // as stored
};

// Starts COM and the imaging factory once; false (with the reason) when Windows has none.
bool startImaging(IWICImagingFactory*& factory, std::wstring& reason);

// Opens `path` and counts its pages; on false `reason` says why, in one line. A PDF or
// PostScript document is opened with no page: its kind tells the caller to render it.
bool openPicture(IWICImagingFactory* factory, const wchar_t* path, Picture& picture,
                 std::wstring& reason);
void closePicture(Picture& picture);

// Decodes page `index` (pages are decoded in order; a GIF's frame needs the ones before it).
// `stopped` is polled between bands: true ends the decoding with an empty reason.
bool decodePage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                bool (*stopped)());
void freePage(Page& page);

// The refusal for a page whose BMP bwtally would refuse, or empty.
std::wstring bmpSizeRefusal(std::uint32_t shownWidth, std::uint32_t shownHeight);

} // namespace decode
