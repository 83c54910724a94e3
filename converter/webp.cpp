// webp.cpp - a WebP picture, still or animated, each frame a page as Pillow 9.4's reader
// shows it: through libwebpdemux's WebPAnimDecoder, which composites every frame onto its
// canvas (a still picture is one frame), RGBA without premultiplication.
//
// The file: "RIFF", its length (4, little-endian), "WEBP", then chunks (a four-letter type,
// a length (4), the body, padded to even): "VP8 " a lossy picture, "VP8L" a lossless one,
// or "VP8X" (flags: bit 4 alpha, bit 3 EXIF, bit 1 animation; the canvas's width and
// height less one, 3 bytes each) followed by ICCP, ANIM, ANMF (a frame), ALPH, VP8/VP8L,
// EXIF and XMP chunks.
//
// Pillow's road, and so this one: a file whose first chunk is none of VP8, VP8L and VP8X is
// no WebP to it; the picture's mode is RGBA unless WebPGetFeatures says the file has no
// alpha (VP8X's alpha flag unset, or a VP8 / VP8L picture without it), then RGB: the
// canvas's alpha is dropped (a transparent pixel is its colour, black where no frame drew).
// RGBA is made black and white over white by the rule. The first EXIF chunk's orientation
// turns each page; WebP gives no resolution.
//
// Memory: the decoder holds its canvas, 4 bytes a pixel of at most 16383 x 16383 (1 GiB),
// as Pillow's does; the file is read whole, as Pillow reads it.
#include "picture.h"
#include "source.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

namespace picture {
namespace {

struct Webp {
    std::uint8_t* file = nullptr; // the whole file, which the decoder reads from
    std::size_t size = 0;
    WebPAnimDecoder* decoder = nullptr;
    bool alpha = true; // Pillow's mode RGBA (else RGB)
    std::uint32_t width = 0, height = 0;
    std::uint32_t orientation = 1;
    std::uint32_t nextFrame = 0;
};

// The file's bytes for facts' readers.
struct Memory {
    const std::uint8_t* bytes;
    std::size_t size;
};

bool readMemory(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const Memory& memory = *static_cast<const Memory*>(context);
    if (offset > memory.size || count > memory.size - offset) {
        return false;
    }
    std::memcpy(into, memory.bytes + offset, count);
    return true;
}

// An EXIF chunk's orientation, as the Python converter reads one: "Exif\0\0" and a TIFF
// structure (or the structure alone), its first IFD's Orientation.
std::uint32_t exifOrientation(const std::uint8_t* block, std::size_t size) {
    if (size >= 6 && std::memcmp(block, "Exif\0\0", 6) == 0) {
        block += 6;
        size -= 6;
    }
    Memory memory{block, size};
    const facts::ByteSource source{&memory, size, readMemory};
    std::vector<facts::PageFacts> pages;
    facts::TiffChain chain = facts::TiffChain::Ends;
    if (size < 8 || (std::memcmp(block, "II*\0", 4) != 0 && std::memcmp(block, "MM\0*", 4) != 0) ||
        !facts::readTiff(source, pages, chain) || pages.empty()) {
        return 1;
    }
    return pages.front().orientation;
}

// The whole file, as Pillow reads it before its decoder starts.
bool readWhole(const std::string& path, Webp& webp, std::wstring& reason) {
    source::File file;
    if (!source::open(path, file)) {
        reason = L"cannot open it";
        return false;
    }
    bool ok = file.size <= SIZE_MAX;
    if (ok) {
        webp.size = static_cast<std::size_t>(file.size);
        webp.file = static_cast<std::uint8_t*>(std::malloc(webp.size == 0 ? 1 : webp.size));
        ok = webp.file != nullptr;
    }
    if (!ok) {
        reason = L"not enough memory";
    } else if (!source::readAt(file, 0, webp.file, webp.size)) {
        reason = L"cannot read it";
        ok = false;
    }
    source::close(file);
    return ok;
}

void closeWebp(Picture& picture) {
    Webp* webp = static_cast<Webp*>(picture.state);
    if (webp != nullptr) {
        WebPAnimDecoderDelete(webp->decoder);
        std::free(webp->file);
        delete webp;
    }
    picture.state = nullptr;
}

// The canvas as the page's bits: RGBA over white by the rule, or its RGB alone.
void canvasToBits(const Webp& webp, const std::uint8_t* rgba, rule::BitPage& page) {
    for (std::uint32_t y = 0; y < webp.height; ++y) {
        const std::uint8_t* p = rgba + std::uint64_t{y} * webp.width * 4;
        for (std::uint32_t x = 0; x < webp.width; ++x, p += 4) {
            if (!rule::blackRgba(p[0], p[1], p[2], webp.alpha ? p[3] : 255, 255)) {
                rule::setWhite(page, x, y);
            }
        }
    }
}

bool decodeWebpPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                    Stopped stopped) {
    Webp& webp = *static_cast<Webp*>(picture.state);
    page.orientation = webp.orientation;
    std::uint32_t shownWidth = 0, shownHeight = 0;
    rule::shownSize(webp.orientation, webp.width, webp.height, shownWidth, shownHeight);
    reason = bmpSizeRefusal(shownWidth, shownHeight);
    if (!reason.empty()) {
        return false;
    }
    std::uint8_t* rgba = nullptr;
    for (; webp.nextFrame <= index; ++webp.nextFrame) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(webp.decoder, &rgba, &timestamp)) {
            reason = L"failed to read next frame"; // Pillow's words for any frame's failure
            return false;
        }
    }
    if (!allocatePage(page, webp.width, webp.height)) {
        reason = memoryRefusal(webp.width, webp.height);
        return false;
    }
    canvasToBits(webp, rgba, page.bits);
    return true;
}

const Reader kWebpReader{decodeWebpPage, closeWebp};

// The first chunk's type, as Pillow's _accept wants it.
bool pillowTakesIt(const Webp& webp) {
    if (webp.size < 16 || std::memcmp(webp.file, "RIFF", 4) != 0 ||
        std::memcmp(webp.file + 8, "WEBP", 4) != 0) {
        return false;
    }
    const std::uint8_t* type = webp.file + 12;
    return std::memcmp(type, "VP8 ", 4) == 0 || std::memcmp(type, "VP8X", 4) == 0 ||
           std::memcmp(type, "VP8L", 4) == 0;
}

} // namespace

bool openWebp(Picture& picture, std::wstring& reason) {
    Webp* webp = new (std::nothrow) Webp;
    if (webp == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    picture.state = webp;
    if (!readWhole(picture.path, *webp, reason)) {
        closeWebp(picture);
        return false;
    }
    if (!pillowTakesIt(*webp)) {
        closeWebp(picture);
        reason = L"not a picture that Pillow can read";
        return false;
    }
    // Pillow's mode, from the file's features (RGBA when they can't be read).
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(webp->file, webp->size, &features) == VP8_STATUS_OK &&
        !features.has_alpha) {
        webp->alpha = false;
    }
    // The decoder as Pillow makes it: no options, so RGBA, one thread.
    const WebPData data{webp->file, webp->size};
    webp->decoder = WebPAnimDecoderNew(&data, nullptr);
    WebPAnimInfo info;
    if (webp->decoder == nullptr || !WebPAnimDecoderGetInfo(webp->decoder, &info)) {
        closeWebp(picture);
        reason = L"could not create decoder object";
        return false;
    }
    webp->width = info.canvas_width;
    webp->height = info.canvas_height;
    // The first EXIF chunk, as Pillow's get_chunk("EXIF") gives it.
    WebPChunkIterator chunk;
    const WebPDemuxer* demux = WebPAnimDecoderGetDemuxer(webp->decoder);
    if (demux != nullptr && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
        if (chunk.chunk.size > 0) {
            webp->orientation = exifOrientation(chunk.chunk.bytes, chunk.chunk.size);
        }
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    picture.pages = info.frame_count;
    picture.reader = &kWebpReader;
    return true;
}

} // namespace picture
