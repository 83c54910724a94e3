// The proof that the Windows build's libraries link statically and decode: prints each
// library's version, the TIFF codecs libtiff has, then decodes each picture named on the
// command line (PNG, JPEG, TIFF or WebP, told by its first bytes) to 8-bit RGBA and prints
// its size and a hash of its pixels (FNV-1a, 32-bit), which a build on Debian's own
// libraries prints the same. A colour transform through Little CMS 2 (sRGB to sRGB) of the
// first picture's first pixel shows that lcms2 links and runs.
//
// Plain C on purpose where the libraries jump: libjpeg's error_exit longjmps out of the
// decoding frame, which holds nothing with a destructor.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <lcms2.h>
#include <lzma.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>
#include <zstd.h>

namespace {

// Filled by one of the decoders and released by freePixels. A decoder that fails may leave rgba
// set, so the caller frees the pixels after a failure as well as after success.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned char* rgba = nullptr; // width * height * 4 bytes, malloc'd or libwebp's
    bool fromWebp = false;         // freed by WebPFree, not free
    const char* kind = "";
};

// FNV-1a over the pixels: 32-bit unsigned, wrapping on purpose.
uint32_t pixelHash(const Picture& picture) {
    uint32_t hash = 2166136261u;
    // Widening the first factor makes the whole product size_t, not 32-bit unsigned or int.
    const size_t size = size_t{picture.width} * picture.height * 4;
    for (size_t at = 0; at < size; ++at) {
        hash = (hash ^ picture.rgba[at]) * 16777619u;
    }
    return hash;
}

// The whole file in a malloc'd buffer (these pictures are small: a test's own).
unsigned char* readFile(const char* path, size_t* size) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    size_t capacity = 1 << 16;
    size_t used = 0;
    auto* bytes = static_cast<unsigned char*>(std::malloc(capacity));
    while (bytes != nullptr) {
        used += std::fread(bytes + used, 1, capacity - used, file);
        // A short read ends the loop. A file of 100000 bytes fills the first 65536, the buffer
        // doubles to 131072, and the second read adds 34464 and stops. A file of exactly 65536
        // bytes needs one more round, which reads nothing.
        if (used < capacity) {
            break;
        }
        capacity *= 2;
        auto* grown = static_cast<unsigned char*>(std::realloc(bytes, capacity));
        // A failed realloc leaves the old block allocated, so it is freed here; the null then
        // stored in bytes ends the loop and becomes the result.
        if (grown == nullptr) {
            std::free(bytes);
        }
        bytes = grown;
    }
    std::fclose(file);
    *size = used;
    return bytes;
}

// Width and height below 2^15 each, so that width * height * 4 fits any size_t.
bool sizeAllowed(uint32_t width, uint32_t height) {
    // The largest picture let through, 32767 x 32767, needs 4294705156 bytes, just under 2^32.
    return width > 0 && height > 0 && width < 32768 && height < 32768;
}

// Uses libpng's simplified API, which reopens the file by its path and reports errors by return
// value, so no setjmp is needed here.
bool decodePng(const char* path, Picture* picture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        return false;
    }
    // Must be set between begin and finish: it makes libpng convert any PNG, palette or grey
    // included, to 8-bit RGBA, and PNG_IMAGE_SIZE computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    if (!sizeAllowed(image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    picture->width = image.width;
    picture->height = image.height;
    picture->rgba = static_cast<unsigned char*>(std::malloc(PNG_IMAGE_SIZE(image)));
    // A row stride of 0 means tightly packed rows, top row first.
    if (picture->rgba == nullptr ||
        !png_image_finish_read(&image, nullptr, picture->rgba, 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    picture->kind = "PNG";
    return true;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, and
// jpegErrorExit casts that to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would print a message and end the process. It must not
// return, since libjpeg doesn't expect to go on after a fatal error.
[[noreturn]] void jpegErrorExit(j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

bool decodeJpeg(const unsigned char* bytes, size_t size, Picture* picture) {
    jpeg_decompress_struct decoder;
    JpegError error;
    decoder.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.emit_message = jpegQuiet;
    // Has to be armed before the first libjpeg call that can fail. Any later fatal error lands
    // here with a nonzero value; pixels already allocated stay in picture->rgba for the caller to
    // free.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder, TRUE);
    // Goes after jpeg_read_header, which sets a default, and before jpeg_start_decompress, which
    // acts on it. The colour space is a libjpeg-turbo extension that fills alpha with 255. A CMYK
    // file can't be converted to it and ends in the error jump.
    decoder.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&decoder);
    // The output size is known only once jpeg_start_decompress has run.
    if (!sizeAllowed(decoder.output_width, decoder.output_height)) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    picture->width = decoder.output_width;
    picture->height = decoder.output_height;
    picture->rgba =
        static_cast<unsigned char*>(std::malloc(size_t{picture->width} * picture->height * 4));
    if (picture->rgba == nullptr) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    while (decoder.output_scanline < decoder.output_height) {
        // Each row goes straight to its place: with a width of 10, scanline 3 starts at byte 120.
        JSAMPROW row = picture->rgba + size_t{decoder.output_scanline} * picture->width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    picture->kind = "JPEG";
    return true;
}

void tiffQuiet(const char*, const char*, va_list) {}

bool decodeTiff(const char* path, Picture* picture) {
    TIFF* tiff = TIFFOpen(path, "r");
    if (tiff == nullptr) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // The defaulted getter supplies a value even when the file has no compression tag.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!sizeAllowed(width, height)) {
        TIFFClose(tiff);
        return false;
    }
    picture->width = width;
    picture->height = height;
    picture->rgba = static_cast<unsigned char*>(std::malloc(size_t{width} * height * 4));
    // TIFFReadRGBAImageOriented writes ABGR-packed 32-bit words: in memory R, G, B, A.
    if (picture->rgba == nullptr ||
        !TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<uint32_t*>(picture->rgba),
                                   ORIENTATION_TOPLEFT, 0)) {
        TIFFClose(tiff);
        return false;
    }
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    // Reports the codec's name as the kind, so the output shows which codec each TIFF exercised.
    // The name belongs to libtiff's codec table, not to the open file, so it outlives TIFFClose.
    picture->kind = codec != nullptr ? codec->name : "TIFF";
    TIFFClose(tiff);
    return true;
}

// Goes through the demuxer so that libwebpdemux is exercised too; for an animation, only the first
// frame's own rectangle is decoded.
bool decodeWebp(const unsigned char* bytes, size_t size, Picture* picture) {
    WebPData data = {bytes, size};
    WebPDemuxer* demuxer = WebPDemux(&data);
    if (demuxer == nullptr) {
        return false;
    }
    WebPIterator frame;
    // Frame numbers start at 1; 0 would mean the last frame.
    if (!WebPDemuxGetFrame(demuxer, 1, &frame)) {
        WebPDemuxDelete(demuxer);
        return false;
    }
    int width = 0;
    int height = 0;
    picture->rgba = WebPDecodeRGBA(frame.fragment.bytes, frame.fragment.size, &width, &height);
    // The fragment points into the caller's bytes, so iterator and demuxer are released only after
    // decoding.
    WebPDemuxReleaseIterator(&frame);
    WebPDemuxDelete(demuxer);
    if (picture->rgba == nullptr) {
        return false;
    }
    picture->fromWebp = true;
    picture->width = static_cast<uint32_t>(width);
    picture->height = static_cast<uint32_t>(height);
    picture->kind = "WebP";
    return true;
}

bool decode(const char* path, Picture* picture) {
    size_t size = 0;
    unsigned char* bytes = readFile(path, &size);
    if (bytes == nullptr) {
        return false;
    }
    bool decoded = false;
    // Comparing with memcmp and a length matters because the TIFF signatures contain a zero byte.
    // PNG and TIFF are read again from the path, JPEG and WebP from the buffer, which must
    // therefore live until the decoder returns.
    if (size >= 8 && std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0) {
        decoded = decodePng(path, picture);
    } else if (size >= 3 && std::memcmp(bytes, "\xff\xd8\xff", 3) == 0) {
        decoded = decodeJpeg(bytes, size, picture);
    } else if (size >= 4 &&
               (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0)) {
        decoded = decodeTiff(path, picture);
    } else if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 &&
               std::memcmp(bytes + 8, "WEBP", 4) == 0) {
        decoded = decodeWebp(bytes, size, picture);
    }
    std::free(bytes);
    return decoded;
}

// sRGB to sRGB through Little CMS 2: the pixel comes back as it went in.
bool transformPixel(const unsigned char in[3], unsigned char out[3]) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb == nullptr) {
        return false;
    }
    cmsHTRANSFORM transform =
        cmsCreateTransform(srgb, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    // The transform keeps what it needs from the profile, so closing it here covers both outcomes.
    cmsCloseProfile(srgb);
    if (transform == nullptr) {
        return false;
    }
    cmsDoTransform(transform, in, out, 1);
    cmsDeleteTransform(transform);
    return true;
}

void printVersions() {
    const char* tiffVersion = TIFFGetVersion();
    // libtiff's version text runs over several lines and is cut at the first newline. libwebp
    // packs its version as hex bytes, so 1.2.3 prints as 010203.
    std::printf("zlib %s, libpng %s, libjpeg-turbo %d (libjpeg %d), libtiff %.*s, "
                "libwebp %06x, lcms2 %d, zstd %s, liblzma %s\n",
                zlibVersion(), png_get_libpng_ver(nullptr), LIBJPEG_TURBO_VERSION_NUMBER,
                JPEG_LIB_VERSION, static_cast<int>(std::strcspn(tiffVersion, "\n")), tiffVersion,
                static_cast<unsigned>(WebPGetDecoderVersion()), cmsGetEncodedCMMversion(),
                ZSTD_versionString(), lzma_version_string());
    std::printf("libtiff codecs:");
    TIFFCodec* codecs = TIFFGetConfiguredCODECs();
    // The array ends with an entry whose name is null, and the caller must release it with
    // libtiff's own function.
    for (TIFFCodec* codec = codecs; codec != nullptr && codec->name != nullptr; ++codec) {
        std::printf(" %s", codec->name);
    }
    std::printf("\n");
    _TIFFfree(codecs);
}

void freePixels(const Picture& picture) {
    if (picture.fromWebp) {
        WebPFree(picture.rgba);
    } else {
        std::free(picture.rgba);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Silences libtiff before any file is opened; failures still show through return values.
    TIFFSetErrorHandler(tiffQuiet);
    TIFFSetWarningHandler(tiffQuiet);
    printVersions();
    int failures = 0;
    bool transformed = false;
    for (int at = 1; at < argc; ++at) {
        Picture picture;
        if (!decode(argv[at], &picture)) {
            std::printf("%s: not decoded\n", argv[at]);
            // Works for a failure at any stage: rgba is either null, which free accepts, or a
            // malloc'd block, since fromWebp is set only on success.
            freePixels(picture);
            ++failures;
            continue;
        }
        std::printf("%s: %s %u x %u, pixels %08x\n", argv[at], picture.kind, picture.width,
                    picture.height, pixelHash(picture));
        if (!transformed) {
            unsigned char out[3] = {0, 0, 0};
            if (!transformPixel(picture.rgba, out)) {
                std::printf("lcms2: no transform\n");
                ++failures;
            } else {
                std::printf("lcms2 sRGB to sRGB: %u %u %u to %u %u %u\n", picture.rgba[0],
                            picture.rgba[1], picture.rgba[2], out[0], out[1], out[2]);
            }
            // Set even when the transform failed, so it is tried once, on the first picture that
            // decodes.
            transformed = true;
        }
        freePixels(picture);
    }
    // One failed picture or transform makes the exit code 1, while the remaining pictures are
    // still processed. With no arguments only the versions and codecs are printed, and the result
    // is 0.
    return failures == 0 ? 0 : 1;
}
