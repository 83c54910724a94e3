// facts.h - what a picture file says of itself, read by this program and not by the
// decoders: its kind, each page's resolution and EXIF orientation, a PNG's layout and
// transparent colour, a GIF's frames and how they are composited, a TIFF page's sample
// kind and its ICC profile. The Windows Imaging Component gives pixels; these fields it
// gives differently from one Windows (or Wine) to the next, or not at all.
//
// Where the fields live:
//   PNG   8-byte signature, then chunks: length (4, big-endian), type (4), body, CRC (4).
//         IHDR: width, height (4 each), bit depth, colour type, compression, filter,
//         interlace (1 each). pHYs: x, y pixels per unit (4 each), unit (1: metre).
//         tRNS: for colour types 0 and 2 the transparent grey or R, G, B (2 bytes each).
//         eXIf: a TIFF structure. IDAT: the compressed rows. PLTE: R, G, B an entry;
//         tRNS for colour type 3: an alpha an entry.
//   APNG  a PNG with acTL before its IDAT: frame count, plays (4 each). Each frame's fcTL:
//         sequence number, width, height, x, y offsets (4 each), delay (2 + 2), dispose
//         op, blend op (1 each); its rows in the IDAT chunks (the default image as the
//         first frame: its fcTL comes before IDAT) or in fdAT chunks (a sequence number,
//         then what an IDAT would hold). fcTL and fdAT number 0, 1, 2, ... in file order.
//   JPEG  markers FF xx; those from FFE0 to FFEF and FFFE carry a 2-byte length. APP0
//         "JFIF\0": version (2), unit (1: inch), x, y density (2 each). APP1 "Exif\0\0":
//         a TIFF structure. APP2 "ICC_PROFILE\0": sequence, count (1 each), a piece.
//   TIFF  "II*\0" or "MM\0*", the first IFD's offset (4); an IFD: its entry count (2),
//         12-byte entries (tag, type, count, value or offset), the next IFD's offset (4).
//   GIF   "GIF87a"/"GIF89a", logical screen: width, height (2 each, little-endian),
//         flags, background index, aspect (1 each), the global colour table; then blocks:
//         "!" extensions (F9: graphic control: flags, delay, transparent index), ","
//         image descriptors (left, top, width, height, flags, local colour table, LZW
//         data in sub-blocks), ";" the end.
//   BMP   "BM", the info header's pixels per metre at offsets 38 and 42.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace facts {

// Reads `count` bytes at `offset` into `into`; false when the file has fewer there.
struct ByteSource {
    void* context;
    std::uint64_t size; // the file's length in bytes
    bool (*read)(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count);
};

enum class Kind {
    Unknown,
    Png,
    Jpeg,
    Tiff,
    Gif,
    Bmp,
    Ico,
    WebP,
    Heif,
    Avif,
    JpegXl,
    Pdf,
    PostScript
};

// The kind from the file's first bytes: a picture's signature first; a document ("%PDF-" in
// its first 1024 bytes, "%!" at its start) only where no picture's signature matches.
Kind kindOf(const ByteSource& source);

// Netpbm's P1 to P6 at the start of `head` (kindOf leaves them Unknown).
bool isPnm(const std::uint8_t* head, std::size_t size);

// A kind Pillow reads and this program does not, by its signature at the start of `head`
// (PSD, DDS, ICNS, Sun raster, SGI, XPM, XBM, BLP, DCX, QOI, FITS, PCX): its name for the
// refusal, or null. kindOf leaves them Unknown, never a document.
const wchar_t* rarerKindBySignature(const std::uint8_t* head, std::size_t size);

// A TGA, which has no signature, by its header's fields as Pillow's reader takes them.
bool looksLikeTga(const std::uint8_t* head, std::size_t size);

// A resolution in pixels per metre, both axes as stored (0: none, or nonsense).
struct Resolution {
    std::int32_t x;
    std::int32_t y;
};

// One page's fields: TIFF's from its own IFD, the others' from the file.
struct PageFacts {
    std::uint32_t orientation = 1;   // EXIF orientation 1 to 8; 1 for none or nonsense
    Resolution resolution{0, 0};     // as stored, before any turn
    std::uint32_t width = 0;         // TIFF: ImageWidth, else 0
    std::uint32_t height = 0;        // TIFF: ImageLength, else 0
    std::uint32_t bitsPerSample = 0; // TIFF: the first BitsPerSample, else 0
    std::uint32_t sampleFormat = 1;  // TIFF: 1 unsigned, 2 signed, 3 float
    std::int32_t photometric = -1;   // TIFF: PhotometricInterpretation (5 CMYK), -1 none
    std::int32_t extraSamples = -1;  // TIFF: the first ExtraSamples (0 unspecified, 1
                                     // associated alpha, 2 unassociated), -1 none
    std::vector<std::uint8_t> icc;   // the embedded ICC profile, or empty
    // TIFF faults that readers each take their own way, so that the picture is refused:
    std::uint32_t tagTwice = 0;     // the first tag the IFD gives a second time, or 0
    std::uint32_t strips = 0;       // strips given (offsets or counts), when too few:
    std::uint64_t stripsNeeded = 0; // those its rows need (exact in 64 bits), else 0
};

// What is wrong with a PNG's chunks, as Pillow refuses them: a chunk before IEND whose
// body or CRC runs past the file's end, or a chunk before the first IDAT whose CRC is
// wrong (Pillow checks those, and not the others); and an animation's fcTL or fdAT with a
// wrong CRC anywhere (their rows are decoded from chunks this program writes anew).
enum class PngFault { None, CutShort, BadCrc };

// A run of compressed rows in the file: an IDAT chunk's body, or an fdAT's past its number.
struct PngData {
    std::uint64_t at = 0;
    std::uint32_t length = 0;
};

// One frame of an animated PNG, as its fcTL gives it.
struct PngFrame {
    std::uint32_t width = 0, height = 0, left = 0, top = 0; // within the page
    std::uint8_t dispose = 0;    // after it is shown: 0 kept, 1 transparent black, 2 as before
    std::uint8_t blend = 0;      // 0 its pixels replace the rectangle's, 1 drawn over them
    bool fromIdat = false;       // the default image is this frame: its rows are the IDAT's
    std::vector<PngData> data;   // its fdAT chunks' rows, in order
    std::uint64_t dataBytes = 0; // their compressed bytes, exact
};

// What is wrong with an animation, so that the picture is refused (the format leaves
// readers to draw such a file each their own way): a chunk too short for its fields; fcTL
// and fdAT numbered out of order (or an fdAT with no frame of its own); acTL's frame count
// not the fcTL chunks given; and, a frame at a time: one of no pixels, one past the page,
// a first frame that is the default image but not the whole page, a dispose or blend op
// that is none of the format's, a later frame with no fdAT.
enum class ApngFault {
    None,
    ShortChunk,
    OutOfOrder,
    FrameCount,
    NoPixels,
    PastPage,
    FirstNotWhole,
    UnknownOperation,
    NoData
};

// A PNG's header and where its rows are.
struct PngFacts {
    PngFault fault = PngFault::None;
    char faultChunk[11] = {}; // the chunk at fault's type, or 0x and its bytes in hex
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;                   // bits per sample
    std::uint8_t colour = 0;                  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    bool interlaced = false;                  // Adam7
    std::uint64_t idatBytes = 0;              // compressed bytes in every IDAT chunk, exact
    std::uint32_t paletteEntries = 0;         // PLTE's (the last one's) entries
    bool transparentColour = false;           // tRNS for colour types 0 and 2
    std::uint16_t transparent[3] = {0, 0, 0}; // its grey, or R, G, B, as stored
    std::vector<PngData> idat;                // the default image's rows, chunk by chunk
    std::uint8_t compression = 0, filter = 0; // IHDR's methods, copied into each frame's
    std::vector<std::uint8_t> palette;        // PLTE's first 256 entries, R, G, B
    std::vector<std::uint8_t> paletteAlpha;   // tRNS for colour type 3, or empty
    // An animation: one acTL before IDAT, claiming 1 to 2^31 frames (else the default image
    // alone, as Pillow reads it). Its pages are the default image, if it is not the first
    // frame, and then each frame composited.
    bool animated = false;
    std::uint32_t claimedFrames = 0; // acTL's
    std::vector<PngFrame> frames;    // each fcTL, in order
    ApngFault apngFault = ApngFault::None;
    std::uint32_t apngFaultFrame = 0; // the frame at fault, from 0
    char apngFaultChunk[5] = {};      // a short chunk's type
};

// PNG's CRC-32 (ISO 3309) of `count` bytes: a chunk's type and body.
std::uint32_t pngCrc(const std::uint8_t* bytes, std::size_t count);

// The pages an animated PNG gives: 1 for one that is not.
std::uint32_t pngPages(const PngFacts& png);

// One GIF frame as stored, and what its graphic control extension says.
struct GifFrame {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    int transparentIndex = -1;         // -1: none
    std::uint32_t disposal = 0;        // 0, 1 keep; 2 to background; 3 to the previous
    std::vector<std::uint8_t> palette; // the local colour table (RGB triples), or empty
};

// A frame that readers draw each their own way, so that the picture is refused (both
// converters alike): one of no pixels (Pillow refuses it), or a later one reaching past the
// page the first frame made (Pillow 9 decodes it beyond the page's memory, 11 on grows the
// page under the frames before it).
enum class GifFault { None, NoPixels, PastPage };

struct GifFacts {
    // The page: the logical screen, grown to hold the first frame, as Pillow grows it.
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> globalPalette; // RGB triples, or empty
    int background = -1;                     // the background index with a global table
    std::vector<GifFrame> frames;
    GifFault fault = GifFault::None;
    std::uint32_t faultFrame = 0; // the first such frame, from 0
};

// Each reader gives false for a file it can't make sense of; the caller then decides.
bool readPng(const ByteSource& source, PngFacts& png, PageFacts& page);
bool readJpeg(const ByteSource& source, PageFacts& page);
// How a TIFF's chain of IFDs ends: at an offset of 0, as it must; back at an IFD already
// read (a damaged or hostile file: its pages would never end); at an IFD past the file's
// end (a truncated file); or past kTiffPagesLimit pages.
enum class TiffChain { Ends, LoopsBack, CutShort, TooLong };
// Windows' decoders count a TIFF's pages in 16 bits (Wine's stops at 65535).
constexpr std::size_t kTiffPagesLimit = 65535;
// Every page of a TIFF, in order (the IFD chain), and how the chain ends; the pages are
// those read before it ended. False for no page at all.
bool readTiff(const ByteSource& source, std::vector<PageFacts>& pages, TiffChain& chain);
bool readGif(const ByteSource& source, GifFacts& gif);
bool readBmp(const ByteSource& source, PageFacts& page);
// The icon entry shown as the picture, by its directory, as bwtally-tobmp.py chooses it:
// the largest (width x height as the directory says), then the deepest (its bits, else its
// colours), and of entries alike the first. kNoEntry for a directory of none.
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
std::uint32_t icoShownEntry(const ByteSource& source);

// A resolution in dots per inch as pixels per metre, rounded half to even; 0 for one that
// is not finite, below half a pixel per metre or beyond the 32-bit field.
std::int32_t perMetre(double dotsPerInch);

// The bytes an unfiltered PNG's IDAT stream must inflate to (filter bytes included).
std::uint64_t pngRowsSize(const PngFacts& png);

} // namespace facts
