// jpeg.cpp - a JPEG (or a camera's MPO: its primary picture) on libjpeg-turbo, read as the
// Python converter reads it through Pillow, so that pixels and refusals are Pillow's.
//
// The road, as Pillow's takes it:
//   1. Pillow's own walk over the markers (JpegImagePlugin's _open), which decides whether
//      the file is a picture at all, before libjpeg sees it: FF D8 FF; then markers FF xx
//      (junk bytes that are not FF stepped over, FF FF a fill byte, FF 00 stepped over,
//      FF 01 to FF BF no marker), those with a segment read as a 2-byte length (counting
//      itself) and a body, up to SOS (FF DA). SOFn (FF C0 to FF CF but C4, C8, CC; and DHP,
//      FF DE): precision (1), height, width (2 each), components (1), 3 bytes a component;
//      the last one before SOS is the picture. APP2 "ICC_PROFILE\0": sequence, count (1
//      each) and a piece of the profile, the pieces sorted and joined at each SOF. APP2
//      "MPF\0": a Multi-Picture index (a TIFF structure), whose pictures past the first are
//      not read: the primary picture is a JPEG of its own, first in the file.
//   2. The page's orientation and resolution from the file's fields (facts::readJpeg), as
//      the Python converter reads them itself; the page is turned by the driver.
//   3. libjpeg with Pillow's settings: the decoder's defaults (JDCT_ISLOW, fancy upsampling,
//      no scaling), the colour space as libjpeg takes it from the file (JFIF, the Adobe
//      marker's transform, the components' ids), output as grey (1 component), RGB (3) or
//      CMYK (4, from CMYK or YCCK), which Pillow inverts as it reads ("CMYK;I": Adobe's
//      convention that 0 is full ink). Pillow feeds libjpeg a suspending source from the
//      start of the file, 64 KiB at a time, each time with what libjpeg left unread before:
//      fed the same way, libjpeg stops at the same byte, and a truncated file is refused
//      with the same count of bytes left. libjpeg's warnings (corrupt data it steps over)
//      are silent, as Pillow keeps them; its errors end in Pillow's refusal.
//   4. CMYK through the embedded ICC profile into sRGB (colour.h), else Pillow's formula.
// The rows are decoded a row a call and made bits at once, while the row is still in the
// first-level cache (libjpeg-turbo is itself quickest so: its colour conversion writes a row
// the cache keeps).
#include "colour.h"
#include "picture.h"
#include "platform.h"
#include "samples.h"
#include "source.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h> // after <cstdio>: it needs FILE and size_t

#include <jerror.h>

namespace picture {
namespace {

// Pillow's words (through the Python converter's reason_of).
const wchar_t* const kUnidentified = L"not a picture that Pillow can read";
const wchar_t* const kTruncatedRead = L"Truncated File Read";
const wchar_t* const kBroken = L"broken data stream when reading image file";

constexpr std::size_t kBlock = 65536; // Pillow's ImageFile decodermaxblock: each read's size

// --- 1. Pillow's walk over the markers.

enum class Walk { Ok, Unidentified, TruncatedRead };

struct Header {
    std::uint32_t width = 0, height = 0;
    std::uint32_t components = 0;  // 1 grey, 3 colour, 4 CMYK: Pillow's mode L, RGB, CMYK
    std::vector<std::uint8_t> icc; // the profile assembled at the last SOF, or empty
    bool dpiKnown = false;         // Pillow's info["dpi"] is set (from JFIF or EXIF)
    bool exifSeen = false;         // Pillow's info["exif"] is set (the first EXIF block)
    bool multiPicture = false;     // an APP2 "MPF\0" was read: its index is in `mp`
    std::vector<std::uint8_t> mp;
};

// The file read in order, as Pillow's file object reads it: a read past the end is short.
struct Cursor {
    source::File* file;
    std::uint64_t at;
};

std::size_t readUpTo(Cursor& cursor, std::uint8_t* into, std::size_t count) {
    const std::uint64_t left = cursor.file->size - std::min(cursor.at, cursor.file->size);
    const std::size_t got = left < count ? static_cast<std::size_t>(left) : count;
    if (got > 0 && !source::readAt(*cursor.file, cursor.at, into, got)) {
        return 0;
    }
    cursor.at += got;
    return got;
}

std::uint32_t big16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}

std::uint32_t big32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool startsWith(const std::vector<std::uint8_t>& body, const char* text, std::size_t length) {
    return body.size() >= length && std::memcmp(body.data(), text, length) == 0;
}

// A segment's body: its length (struct.error for fewer than 2 bytes: no picture), then
// Pillow's _safe_read of length - 2 bytes (a short one: "Truncated File Read").
Walk readSegment(Cursor& cursor, std::vector<std::uint8_t>& body) {
    std::uint8_t length[2];
    if (readUpTo(cursor, length, 2) < 2) {
        return Walk::Unidentified;
    }
    const std::uint32_t size = big16(length);
    body.resize(size > 2 ? size - 2 : 0);
    if (!body.empty() && readUpTo(cursor, body.data(), body.size()) < body.size()) {
        return Walk::TruncatedRead;
    }
    return Walk::Ok;
}

// A Photoshop APP13's resource blocks ("8BIM", code (2), name length (1) and name, padded to
// even; size (4), data, padded), read only for the fault that ends Pillow's reading: a
// block's name length past the segment (an IndexError, which Pillow does not catch; a
// short code or size ends its reading of the blocks, and it goes on).
bool photoshopReadable(const std::vector<std::uint8_t>& s) {
    std::uint64_t offset = 14; // exact: a size is up to 2^32 - 1
    while (offset + 4 <= s.size() && std::memcmp(s.data() + offset, "8BIM", 4) == 0) {
        offset += 4;
        if (offset + 2 > s.size()) {
            return true;
        }
        offset += 2;
        if (offset >= s.size()) {
            return false;
        }
        offset += 1 + std::uint64_t{s[static_cast<std::size_t>(offset)]};
        offset += offset & 1;
        if (offset + 4 > s.size()) {
            return true;
        }
        offset += 4 + std::uint64_t{big32(s.data() + offset)};
        offset += offset & 1;
    }
    return true;
}

// Pillow's reading, as its JPEG reader opens a file with EXIF and no JFIF dots per inch, of
// the block's ResolutionUnit and XResolution (the dots per inch it keeps, which the
// converter does not use): true when that reading raises an error Pillow's reader does not
// catch, so that the file is no picture to it. The block's first IFD is read as Pillow's
// TIFF directory reads it (the last entry of a tag kept; an entry whose value is past the
// block's end ends the reading); the faults: a TIFF header cut short, or a BigTIFF one
// (struct.error), and, with a ResolutionUnit, an XResolution of no characters or of one
// digit, or of one byte (an IndexError as Pillow divides its first value by its second).
bool exifDpiFails(const std::vector<std::uint8_t>& s) {
    const std::size_t start = s.size() >= 6 && s[5] == 0 ? 6 : 0; // "Exif\0\0" taken off
    const std::uint8_t* data = s.data() + start;
    const std::size_t size = s.size() - start;
    if (size < 4) {
        return false; // no data, or no TIFF header: errors Pillow catches
    }
    const bool little = std::memcmp(data, "II", 2) == 0;
    if (std::memcmp(data, "II+\0", 4) == 0) {
        return true; // BigTIFF (byte 2 is 43): its 8-byte offset is past the 8 bytes read
    }
    if (std::memcmp(data, "II*\0", 4) != 0 && std::memcmp(data, "MM\0*", 4) != 0 &&
        std::memcmp(data, "MM*\0", 4) != 0 && std::memcmp(data, "II\0*", 4) != 0 &&
        std::memcmp(data, "MM\0+", 4) != 0) {
        return false; // not among Pillow's TIFF prefixes: a SyntaxError, caught
    }
    if (size < 8) {
        return true; // the first IFD's offset cut short: struct.error
    }
    auto u16 = [&](std::uint64_t at) {
        const std::uint8_t* p = data + at;
        return little ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 : big16(p);
    };
    auto u32 = [&](std::uint64_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : big32(data + at);
    };
    // Bytes a value of each type Pillow reads takes (0: a type it skips).
    constexpr std::uint32_t kUnit[17] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8};
    const std::uint64_t first = u32(4);
    bool unit = false, resolution = false;
    std::uint32_t resolutionType = 0;
    std::vector<std::uint8_t> resolutionValue;
    if (first + 2 <= size) {
        const std::uint32_t count = u16(first);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t at = first + 2 + 12ull * i;
            if (at + 12 > size) {
                break;
            }
            const std::uint32_t tag = u16(at), type = u16(at + 2);
            const std::uint64_t bytes = (type < 17 ? kUnit[type] : 0) * std::uint64_t{u32(at + 4)};
            if (type >= 17 || kUnit[type] == 0) {
                continue;
            }
            std::uint64_t from = at + 8;
            if (bytes > 4) {
                from = u32(at + 8);
                if (from + bytes > size) {
                    break; // a short read: Pillow's reading of the IFD ends
                }
            }
            if (bytes == 0) {
                continue;
            }
            if (tag == 0x0128) {
                unit = true;
            } else if (tag == 0x011A) {
                resolution = true;
                resolutionType = type;
                resolutionValue.assign(data + from, data + from + bytes);
            }
        }
    }
    if (!unit || !resolution) {
        return false; // a KeyError, which Pillow catches
    }
    if (resolutionType == 2) { // ASCII: less one trailing NUL
        std::size_t length = resolutionValue.size();
        if (length > 0 && resolutionValue[length - 1] == 0) {
            --length;
        }
        return length == 0 ||
               (length == 1 && resolutionValue[0] >= '0' && resolutionValue[0] <= '9');
    }
    return (resolutionType == 1 || resolutionType == 7) && resolutionValue.size() == 1;
}

Walk readApp(Cursor& cursor, std::uint32_t marker, Header& header,
             std::vector<std::vector<std::uint8_t>>& iccPieces) {
    std::vector<std::uint8_t> s;
    const Walk read = readSegment(cursor, s);
    if (read != Walk::Ok) {
        return read;
    }
    if (marker == 0xFFE0 && startsWith(s, "JFIF", 4) && s.size() < 7) {
        return Walk::Unidentified; // the version, i16(s, 5), is not there: struct.error
    }
    if (marker == 0xFFE0 && startsWith(s, "JFIF", 4) && s.size() >= 12 && s[7] == 1) {
        header.dpiKnown = true; // JFIF's dots per inch
    }
    if (marker == 0xFFE1 && startsWith(s, "Exif\0", 5) && !header.exifSeen) {
        header.exifSeen = true;
        if (!header.dpiKnown && exifDpiFails(s)) {
            return Walk::Unidentified;
        }
        header.dpiKnown = true; // EXIF's, or 72 where Pillow's reading of it failed
    }
    if (marker == 0xFFE2 && startsWith(s, "ICC_PROFILE\0", 12)) {
        iccPieces.push_back(s);
    }
    if (marker == 0xFFED && startsWith(s, "Photoshop 3.0\0", 14) && !photoshopReadable(s)) {
        return Walk::Unidentified;
    }
    if (marker == 0xFFEE && startsWith(s, "Adobe", 5) && s.size() < 7) {
        return Walk::Unidentified; // the version, i16(s, 5): struct.error
    }
    if (marker == 0xFFE2 && startsWith(s, "MPF\0", 4)) {
        header.multiPicture = true; // the last one's index
        header.mp.assign(s.begin() + 4, s.end());
    }
    return Walk::Ok;
}

// Python's order of byte strings: the first byte that differs, else the shorter first.
bool bytesBefore(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return a.size() < b.size();
}

Walk readSof(Cursor& cursor, Header& header, std::vector<std::vector<std::uint8_t>>& iccPieces) {
    std::vector<std::uint8_t> s;
    const Walk read = readSegment(cursor, s);
    if (read != Walk::Ok) {
        return read;
    }
    if (s.size() < 5 || s[0] != 8) { // the size (struct.error), or "cannot handle N-bit layers"
        return Walk::Unidentified;
    }
    header.height = big16(s.data() + 1);
    header.width = big16(s.data() + 3);
    if (s.size() < 6 || (s[5] != 1 && s[5] != 3 && s[5] != 4)) { // "cannot handle N-layer"
        return Walk::Unidentified;
    }
    header.components = s[5];
    if (!iccPieces.empty()) {
        // Pillow sorts the chunks as byte strings (by sequence number first) and joins them
        // when the first one's count is the number of chunks; else there is no profile.
        std::sort(iccPieces.begin(), iccPieces.end(), bytesBefore);
        if (iccPieces[0].size() < 14) {
            return Walk::Unidentified; // its count, [13], is not there: an IndexError
        }
        header.icc.clear();
        if (iccPieces[0][13] == iccPieces.size()) {
            for (const auto& piece : iccPieces) {
                if (piece.size() > 14) {
                    header.icc.insert(header.icc.end(), piece.begin() + 14, piece.end());
                }
            }
        }
        iccPieces.clear();
    }
    // Each component's 3 bytes: a last one cut short is an IndexError.
    return s.size() > 6 && (s.size() - 6) % 3 != 0 ? Walk::Unidentified : Walk::Ok;
}

Walk readDqt(Cursor& cursor) {
    std::vector<std::uint8_t> s;
    const Walk read = readSegment(cursor, s);
    if (read != Walk::Ok) {
        return read;
    }
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t length = 1 + (s[at] / 16 == 0 ? 64 : 128); // 8- or 16-bit entries
        if (s.size() - at < length) {
            return Walk::Unidentified; // "bad quantization table marker"
        }
        at += length;
    }
    return Walk::Ok;
}

bool isSof(std::uint32_t marker) {
    return (marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 &&
            marker != 0xFFCC) ||
           marker == 0xFFDE;
}

bool isSkipped(std::uint32_t marker) { // DHT, DAC, SOS, DNL, DRI, EXP: read past
    return marker == 0xFFC4 || marker == 0xFFCC || marker == 0xFFDA || marker == 0xFFDC ||
           marker == 0xFFDD || marker == 0xFFDF;
}

// One marker's segment, by Pillow's table of handlers (the rest have none).
Walk readMarker(Cursor& cursor, std::uint32_t marker, Header& header,
                std::vector<std::vector<std::uint8_t>>& iccPieces) {
    std::vector<std::uint8_t> body;
    if (isSof(marker)) {
        return readSof(cursor, header, iccPieces);
    }
    if (marker == 0xFFDB) {
        return readDqt(cursor);
    }
    if (marker >= 0xFFE0 && marker <= 0xFFEF) {
        return readApp(cursor, marker, header, iccPieces);
    }
    if (isSkipped(marker) || marker == 0xFFFE) {
        return readSegment(cursor, body);
    }
    return Walk::Ok; // SOI, EOI, RSTn, JPG, JPGn: no segment
}

Walk walkMarkers(source::File& file, Header& header) {
    Cursor cursor{&file, 3};
    std::vector<std::vector<std::uint8_t>> iccPieces;
    std::uint8_t byte = 0xFF;
    for (;;) {
        if (byte != 0xFF) { // junk: the next byte
            if (readUpTo(cursor, &byte, 1) == 0) {
                return Walk::Unidentified;
            }
            continue;
        }
        std::uint8_t second = 0;
        if (readUpTo(cursor, &second, 1) == 0) {
            return Walk::Unidentified; // i16 of one byte: struct.error
        }
        const std::uint32_t marker = 0xFF00 | second;
        if (marker >= 0xFFC0 && marker <= 0xFFFE) {
            const Walk read = readMarker(cursor, marker, header, iccPieces);
            if (read != Walk::Ok) {
                return read;
            }
            if (marker == 0xFFDA) {
                break;
            }
            if (readUpTo(cursor, &byte, 1) == 0) {
                return Walk::Unidentified; // the next marker's first byte: an IndexError
            }
        } else if (marker == 0xFFFF) {
            byte = 0xFF; // a fill byte: the second FF starts the marker
        } else if (marker == 0xFF00) {
            if (readUpTo(cursor, &byte, 1) == 0) {
                return Walk::Unidentified;
            }
        } else {
            return Walk::Unidentified; // "no marker found"
        }
    }
    // Pillow's ImageFile: no SOF (no mode), or a size of 0, is "not identified".
    if (header.components == 0 || header.width == 0 || header.height == 0) {
        return Walk::Unidentified;
    }
    return Walk::Ok;
}

// The Multi-Picture index as Pillow's _getmp reads it, for its one fault that ends the
// reading: more entries claimed (NumberOfImages, B001) than MPEntry (B002) holds, found
// before an entry of a kind other than JPEG. Any other fault makes the file a plain JPEG.
struct MpTag {
    std::uint32_t type = 0, count = 0;
    std::vector<std::uint8_t> value;
    bool found = false;
};

bool mpIndexReadable(const std::vector<std::uint8_t>& mp) {
    if (mp.size() < 8) {
        return true;
    }
    const bool little = std::memcmp(mp.data(), "II*\0", 4) == 0;
    if (!little && std::memcmp(mp.data(), "MM\0*", 4) != 0) {
        return true; // not a TIFF structure: a plain JPEG
    }
    auto u16 = [&](std::size_t at) {
        return little ? std::uint32_t{mp[at]} | std::uint32_t{mp[at + 1]} << 8 : big16(&mp[at]);
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : big32(&mp[at]);
    };
    const std::uint64_t first = u32(4);
    if (first + 2 > mp.size()) {
        return true; // no IFD: no number of images
    }
    const std::uint32_t count = u16(static_cast<std::size_t>(first));
    constexpr std::uint32_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    MpTag number, entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = first + 2 + 12ull * i;
        if (at + 12 > mp.size()) {
            break; // Pillow stops reading the IFD, and keeps the tags read
        }
        const std::size_t e = static_cast<std::size_t>(at);
        const std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        if (type == 0 || type > 12 || n == 0) {
            continue;
        }
        const std::uint64_t size = std::uint64_t{kSizes[type]} * n;
        std::uint64_t from = e + 8;
        if (size > 4) {
            from = u32(e + 8);
            if (from + size > mp.size()) {
                break; // a short read: Pillow stops reading the IFD
            }
        }
        MpTag* keep = tag == 0xB001 ? &number : tag == 0xB002 ? &entries : nullptr;
        if (keep != nullptr) {
            keep->found = true;
            keep->type = type;
            keep->count = n;
            keep->value.assign(mp.begin() + static_cast<std::ptrdiff_t>(from),
                               mp.begin() + static_cast<std::ptrdiff_t>(from + size));
        }
    }
    // The number of images: one SHORT or LONG, signed or not (anything else is no integer
    // to Pillow: a plain JPEG); a negative one claims no entries.
    if (!number.found || number.count != 1 ||
        (number.type != 3 && number.type != 4 && number.type != 8 && number.type != 9)) {
        return true;
    }
    const std::uint8_t* v = number.value.data();
    const bool shortType = number.type == 3 || number.type == 8;
    std::int64_t images =
        shortType ? (little ? v[0] | v[1] << 8 : big16(v))
                  : (little ? v[0] | v[1] << 8 | v[2] << 16 | std::uint32_t{v[3]} << 24 : big32(v));
    if (number.type == 8 && images >= 0x8000) {
        images -= 0x10000;
    } else if (number.type == 9 && images >= 0x80000000ll) {
        images -= 0x100000000ll;
    }
    if (!entries.found || entries.type != 7) {
        return true; // no entries, or not bytes: a plain JPEG
    }
    for (std::int64_t i = 0; i < images; ++i) {
        if (16 * static_cast<std::uint64_t>(i) + 16 > entries.value.size()) {
            return false; // struct.error: no picture
        }
        const std::uint8_t* attribute = entries.value.data() + 16 * i;
        const std::uint32_t flags = little ? attribute[0] | attribute[1] << 8 | attribute[2] << 16 |
                                                 std::uint32_t{attribute[3]} << 24
                                           : big32(attribute);
        if (((flags >> 24) & 7) != 0) {
            return true; // "unsupported picture format in MPO": a plain JPEG
        }
    }
    return true;
}

// --- 3. libjpeg fed as Pillow feeds it.

// libjpeg's error_exit: back to the setjmp, where the decoding is refused.
struct ErrorJump {
    jpeg_error_mgr pub; // first: libjpeg sees this
    std::jmp_buf jump;
};

void jumpOut(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

void silent(j_common_ptr) {} // warnings and traces: Pillow prints none

// Pillow's suspending source: libjpeg reads what it was handed, and suspends for more.
struct Feed {
    jpeg_source_mgr pub; // first: libjpeg sees this
    long skip;           // bytes a marker skipped past what was handed, skipped at the next
};

void noStart(j_decompress_ptr) {}

boolean suspend(j_decompress_ptr) {
    return FALSE;
}

void skipBytes(Feed& feed, long count) {
    if (count > static_cast<long>(feed.pub.bytes_in_buffer)) {
        feed.skip = count - static_cast<long>(feed.pub.bytes_in_buffer);
        feed.pub.next_input_byte += feed.pub.bytes_in_buffer;
        feed.pub.bytes_in_buffer = 0;
    } else {
        feed.pub.next_input_byte += count;
        feed.pub.bytes_in_buffer -= static_cast<std::size_t>(count);
        feed.skip = 0;
    }
}

void skipInput(j_decompress_ptr cinfo, long count) {
    skipBytes(*reinterpret_cast<Feed*>(cinfo->src), count);
}

enum class Outcome { Done, Broken, Truncated, NoMemory, Stopped };

// libjpeg's progress monitor, called as it works through the data (a progressive file is
// read whole before its first row): where the driver's stop is polled, and a stop jumps out
// as an error would.
struct Progress {
    jpeg_progress_mgr pub; // first: libjpeg sees this
    Stopped stopped;
    std::jmp_buf* jump;
    bool wasStopped;
};

void pollStop(j_common_ptr cinfo) {
    Progress& progress = *reinterpret_cast<Progress*>(cinfo->progress);
    if (progress.stopped()) {
        progress.wasStopped = true;
        std::longjmp(*progress.jump, 1);
    }
}

// Everything the decoding holds, in one plain record (no destructors: libjpeg's longjmp
// jumps over the frames that use it). Freed by endDecoding on every road.
struct Decoding {
    jpeg_decompress_struct cinfo;
    ErrorJump error;
    Feed feed;
    Progress progress;
    bool created;
    std::FILE* file;
    std::uint8_t* held; // what Pillow's `b` holds: the bytes left unread, then a block more
    std::size_t heldCapacity;
    std::size_t unprocessed; // a truncated file: the bytes left unread at its end
    std::uint8_t* band;      // a band of rows as libjpeg gives them
    std::uint8_t* rgb;       // CMYK through the profile: the band as RGB
    JSAMPROW* rows;
    colour::ToSrgb transform;
    bool profiled;
};

// Pillow's ImageFile.load between two calls of the decoder: what the decoder left unread,
// and the next block of the file; a skip that marker asked for first. False at the end of
// the file (`unprocessed` then holds the bytes left), or when memory can't be had.
bool feedMore(Decoding& d, Outcome& failure) {
    std::size_t left = d.feed.pub.bytes_in_buffer;
    if (left > 0) { // to the front, where Pillow's b[n:] starts
        std::memmove(d.held, d.feed.pub.next_input_byte, left);
    }
    for (;;) {
        if (left + kBlock > d.heldCapacity) {
            // What is left unread is at most a segment (64 KiB) or an MCU: this stays small.
            void* grown = std::realloc(d.held, left + kBlock);
            if (grown == nullptr) {
                failure = Outcome::NoMemory;
                return false;
            }
            d.held = static_cast<std::uint8_t*>(grown);
            d.heldCapacity = left + kBlock;
        }
        const std::size_t got = std::fread(d.held + left, 1, kBlock, d.file);
        d.feed.pub.next_input_byte = d.held;
        d.feed.pub.bytes_in_buffer = left + got;
        if (got == 0) {
            d.unprocessed = left;
            failure = Outcome::Truncated;
            return false;
        }
        if (d.feed.skip > 0) {
            skipBytes(d.feed, d.feed.skip);
            if (d.feed.skip > 0) {
                left = 0; // all of it skipped: the decoder is not called, the next block read
                continue;
            }
        }
        return true;
    }
}

// The kind of samples a band is made bits from.
samples::Kind bandKind(const Decoding& d, std::uint32_t components) {
    if (components == 1) {
        return samples::Kind::Grey8;
    }
    if (components == 3 || d.profiled) {
        return samples::Kind::Rgb8;
    }
    return samples::Kind::Cmyk8;
}

// CMYK as Pillow holds it ("CMYK;I": libjpeg's inverted), then through the profile if any.
void cmykBand(Decoding& d, std::size_t pixels) {
    for (std::size_t i = 0; i < 4 * pixels; ++i) {
        d.band[i] = static_cast<std::uint8_t>(255 - d.band[i]);
    }
    if (d.profiled) {
        colour::toRgb(d.transform, d.band, d.rgb, pixels);
    }
}

// A file of many scans (progressive, say) is held by libjpeg whole, as coefficients: 2 bytes
// each, 64 a block, every block of every component (rounded up to whole sampling units)
// before a row comes out. A whole file has at least a bit a block (each block's DC in a
// first DC scan takes a Huffman code), so that its coefficients take at most 1024 times its
// bytes; past that (twice that, and 256 MiB, for good measure) the blocks are libjpeg's
// zeros for data that is not there, and a file of a few bytes would take gigabytes. Such
// a file is refused as a page that memory can't be had for.
bool coefficientsFit(j_decompress_ptr cinfo, std::uint64_t fileSize) {
    if (!jpeg_has_multiple_scans(cinfo)) {
        return true; // a single scan is decoded a row of blocks at a time
    }
    std::uint64_t bytes = 0; // exact: at most 4 components of 2^16 x 2^16 blocks, 128 bytes each
    for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info& component = cinfo->comp_info[c];
        const std::uint64_t h = static_cast<std::uint64_t>(component.h_samp_factor);
        const std::uint64_t v = static_cast<std::uint64_t>(component.v_samp_factor);
        const std::uint64_t across = (component.width_in_blocks + h - 1) / h * h;
        const std::uint64_t down = (component.height_in_blocks + v - 1) / v * v;
        bytes += across * down * 128;
    }
    constexpr std::uint64_t kFloor = std::uint64_t{256} << 20;
    return bytes <= kFloor + 2048 * fileSize;
}

// The whole decoding under libjpeg's setjmp: every value that lives across it is in `d`.
Outcome decodeRows(Decoding& d, const Header& header, std::uint64_t fileSize, Page& page,
                   Stopped stopped) {
    Outcome failure = Outcome::Broken;
    if (setjmp(d.error.jump) != 0) {
        if (d.progress.wasStopped) {
            return Outcome::Stopped;
        }
        return d.error.pub.msg_code == JERR_OUT_OF_MEMORY ? Outcome::NoMemory : Outcome::Broken;
    }
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    d.progress.pub.progress_monitor = pollStop;
    d.progress.stopped = stopped;
    d.progress.jump = &d.error.jump;
    d.cinfo.progress = &d.progress.pub;
    d.cinfo.src = &d.feed.pub;
    d.feed.pub.init_source = noStart;
    d.feed.pub.fill_input_buffer = suspend;
    d.feed.pub.skip_input_data = skipInput;
    d.feed.pub.resync_to_restart = jpeg_resync_to_restart;
    d.feed.pub.term_source = noStart;
    d.feed.pub.bytes_in_buffer = 0;
    d.feed.pub.next_input_byte = nullptr;
    d.feed.skip = 0;
    if (!feedMore(d, failure)) {
        return failure;
    }
    for (;;) { // the header, up to an image (a stream of tables alone: read on)
        const int read = jpeg_read_header(&d.cinfo, FALSE);
        if (read == JPEG_HEADER_TABLES_ONLY) {
            continue;
        }
        if (read != JPEG_SUSPENDED) {
            break;
        }
        if (!feedMore(d, failure)) {
            return failure;
        }
    }
    if (!coefficientsFit(&d.cinfo, fileSize)) {
        return Outcome::NoMemory;
    }
    // Pillow's raw modes L, RGB and CMYK;I, by the components of Pillow's own SOF.
    d.cinfo.out_color_space = header.components == 1   ? JCS_GRAYSCALE
                              : header.components == 3 ? JCS_RGB
                                                       : JCS_CMYK;
    while (!jpeg_start_decompress(&d.cinfo)) { // a progressive file is read whole here
        if (!feedMore(d, failure)) {
            return failure;
        }
    }
    if (d.cinfo.output_width != header.width || d.cinfo.output_height != header.height ||
        d.cinfo.output_components != static_cast<int>(header.components)) {
        return Outcome::Broken; // not the picture Pillow's walk found (it would misread it)
    }
    const std::size_t rowBytes = std::size_t{header.width} * header.components;
    // A band of one row: measured on A4 RGB pages, 26 rows a call (a band of
    // picture::bandRows) took the whole page 7% longer: libjpeg-turbo itself 3%, the rest
    // the rule reading rows no longer in the first cache.
    constexpr std::uint32_t bandRows = 1;
    d.band = static_cast<std::uint8_t*>(std::malloc(rowBytes * bandRows));
    d.rows = static_cast<JSAMPROW*>(std::malloc(sizeof(JSAMPROW) * bandRows));
    if (d.profiled) {
        d.rgb = static_cast<std::uint8_t*>(std::malloc(std::size_t{header.width} * 3 * bandRows));
    }
    if (d.band == nullptr || d.rows == nullptr || (d.profiled && d.rgb == nullptr)) {
        return Outcome::NoMemory;
    }
    samples::Layout layout;
    layout.kind = bandKind(d, header.components);
    for (std::uint32_t top = 0; top < header.height;) {
        const std::uint32_t rows = std::min(bandRows, header.height - top);
        for (std::uint32_t r = 0; r < rows; ++r) {
            d.rows[r] = d.band + r * rowBytes;
        }
        for (std::uint32_t got = 0; got < rows;) {
            const JDIMENSION read = jpeg_read_scanlines(&d.cinfo, d.rows + got, rows - got);
            if (read == 0 && !feedMore(d, failure)) { // suspended: the next block
                return failure;
            }
            got += read;
        }
        const std::uint8_t* samples = d.band;
        std::size_t stride = rowBytes;
        if (header.components == 4) {
            cmykBand(d, std::size_t{header.width} * rows);
            if (d.profiled) {
                samples = d.rgb;
                stride = std::size_t{header.width} * 3;
            }
        }
        samples::bandToBits(layout, samples, stride, top, rows, page.bits);
        top += rows;
    }
    // Pillow finishes once, with what it has: the rest of the file is not asked for (a
    // missing EOI is no fault), but a fault libjpeg meets before it still is.
    jpeg_finish_decompress(&d.cinfo);
    return Outcome::Done;
}

void endDecoding(Decoding& d) {
    if (d.created) {
        jpeg_destroy_decompress(&d.cinfo);
    }
    if (d.file != nullptr) {
        std::fclose(d.file);
    }
    colour::freeToSrgb(d.transform);
    std::free(d.held);
    std::free(d.band);
    std::free(d.rgb);
    std::free(d.rows);
}

// --- The reader.

struct State {
    Header header;
    facts::PageFacts facts;
    std::uint64_t fileSize = 0;
};

bool decodeJpegPage(Picture& picture, std::uint32_t, Page& page, std::wstring& reason,
                    Stopped stopped) {
    const State& state = *static_cast<const State*>(picture.state);
    const Header& header = state.header;
    page.orientation = state.facts.orientation;
    page.resolution = state.facts.resolution;
    std::uint32_t shownWidth = 0, shownHeight = 0;
    rule::shownSize(page.orientation, header.width, header.height, shownWidth, shownHeight);
    reason = bmpSizeRefusal(shownWidth, shownHeight);
    if (!reason.empty()) {
        return false;
    }
    if (!allocatePage(page, header.width, header.height)) {
        reason = memoryRefusal(header.width, header.height);
        return false;
    }
    Decoding* d = static_cast<Decoding*>(std::calloc(1, sizeof(Decoding)));
    if (d == nullptr) {
        reason = memoryRefusal(header.width, header.height);
        return false;
    }
    d->cinfo.err = jpeg_std_error(&d->error.pub);
    d->error.pub.error_exit = jumpOut;
    d->error.pub.output_message = silent;
    d->file = platform::openForReading(picture.path); // by its UTF-16 name on Windows
    Outcome outcome = Outcome::Broken;
    if (d->file == nullptr) {
        reason = L"cannot open it";
    } else {
        // Pillow's "if icc": a profile of no bytes is none. One Little CMS can't use: the
        // formula, as the Python converter falls back.
        d->profiled = header.components == 4 && !header.icc.empty() &&
                      colour::makeCmykToSrgb(header.icc.data(), header.icc.size(),
                                             colour::Input::Cmyk8, d->transform);
        outcome = decodeRows(*d, header, state.fileSize, page, stopped);
    }
    const std::size_t unprocessed = d->unprocessed;
    endDecoding(*d);
    std::free(d);
    switch (outcome) {
    case Outcome::Done:
        return true;
    case Outcome::Broken:
        if (reason.empty()) {
            reason = kBroken;
        }
        break;
    case Outcome::Truncated:
        reason =
            L"image file is truncated (" + std::to_wstring(unprocessed) + L" bytes not processed)";
        break;
    case Outcome::NoMemory:
        reason = memoryRefusal(header.width, header.height);
        break;
    case Outcome::Stopped:
        reason.clear();
        break;
    }
    freePage(page);
    return false;
}

void closeJpeg(Picture& picture) {
    delete static_cast<State*>(picture.state);
    picture.state = nullptr;
}

const Reader kJpegReader{decodeJpegPage, closeJpeg};

} // namespace

bool openJpeg(Picture& picture, std::wstring& reason) {
    source::File file;
    if (!source::open(picture.path, file)) {
        reason.clear(); // the caller tells why, from errno
        return false;
    }
    State* state = new (std::nothrow) State;
    if (state == nullptr) {
        source::close(file);
        reason = L"not enough memory";
        return false;
    }
    const Walk walk = walkMarkers(file, state->header);
    bool ok = walk == Walk::Ok;
    if (walk != Walk::Ok) {
        reason = walk == Walk::TruncatedRead ? kTruncatedRead : kUnidentified;
    } else if (state->header.multiPicture && !mpIndexReadable(state->header.mp)) {
        reason = kUnidentified;
        ok = false;
    } else {
        facts::readJpeg(source::byteSource(file), state->facts);
        state->fileSize = file.size;
    }
    source::close(file);
    if (!ok) {
        delete state;
        return false;
    }
    picture.pages = 1; // an MPO too: its primary picture
    picture.reader = &kJpegReader;
    picture.state = state;
    return true;
}

} // namespace picture
