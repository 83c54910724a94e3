// decode_floor: the floor the converter is measured against, each picture named decoded by
// the same library the converter uses, a band of rows at a time, and nothing else done
// with the samples (no rule, no packing, no file written).
//   PNG   libpng, png_read_row into one row, the samples as stored (16-bit swapped).
//   JPEG  libjpeg-turbo with its defaults (accurate integer IDCT, fancy upsampling),
//         jpeg_read_scanlines a row a call, as the converter reads (libjpeg-turbo is
//         quickest so: 3% quicker than 16 rows a call on the benchmark's pages).
//   TIFF  libtiff, TIFFReadEncodedStrip a strip at a time (the pictures the benchmark
//         makes are stripped).
// Usage: decode_floor PICTURE...; prints the number of bytes decoded, so that no decoding
// is optimised away. Errors end the run with status 1.
#include <cstdio> // before jpeglib.h, which uses FILE without including it

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint64_t decodedBytes = 0; // every sample's byte, exact in 64 bits

bool endsWith(const char* name, const char* tail) {
    const std::size_t n = std::strlen(name), t = std::strlen(tail);
    return n >= t && std::strcmp(name + n - t, tail) == 0;
}

bool decodePng(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_bytep row = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(row);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) == 16) {
        png_set_swap(png); // as the converter asks
    }
    png_read_update_info(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    row = static_cast<png_bytep>(std::malloc(stride));
    const png_uint_32 height = png_get_image_height(png, info);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row, nullptr);
        decodedBytes += stride;
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(row);
    std::fclose(file);
    return true;
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegFailed(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

bool decodeJpeg(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFailed;
    unsigned char* band = nullptr;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(band);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t{cinfo.output_width} * cinfo.output_components;
    band = static_cast<unsigned char*>(std::malloc(stride));
    JSAMPROW rows[1] = {band};
    while (cinfo.output_scanline < cinfo.output_height) {
        decodedBytes += stride * jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::free(band);
    std::fclose(file);
    return true;
}

void quiet(const char*, const char*, va_list) {}

bool decodeTiff(const char* path) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    TIFF* tiff = TIFFOpen(path, "r");
    if (tiff == nullptr) {
        return false;
    }
    const tmsize_t size = TIFFStripSize(tiff);
    std::vector<unsigned char> strip(static_cast<std::size_t>(size));
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    bool ok = true;
    for (uint32_t s = 0; s < strips && ok; ++s) {
        const tmsize_t got = TIFFReadEncodedStrip(tiff, s, strip.data(), size);
        ok = got >= 0;
        decodedBytes += ok ? static_cast<std::uint64_t>(got) : 0;
    }
    TIFFClose(tiff);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* path = argv[i];
        const bool ok = endsWith(path, ".png")   ? decodePng(path)
                        : endsWith(path, ".jpg") ? decodeJpeg(path)
                        : endsWith(path, ".tif") ? decodeTiff(path)
                                                 : false;
        if (!ok) {
            std::fprintf(stderr, "decode_floor: %s: not decoded\n", path);
            return 1;
        }
    }
    std::printf("%llu bytes decoded\n", static_cast<unsigned long long>(decodedBytes));
    return 0;
}
