// Colours into sRGB on Little CMS 2, as Pillow's ImageCms does it.
//
// Pillow's road (ImageCms.py and its C module, _imagingcms): the profile's bytes opened by
// cmsOpenProfileFromMem; createProfile("sRGB") is cmsCreate_sRGBProfile(); buildTransform's
// defaults are the perceptual intent (0) and no flags (0); its pixel formats are TYPE_CMYK_8
// for mode CMYK and TYPE_RGBA_8 for mode RGB (Pillow keeps an RGB pixel in 4 bytes); and
// applyTransform runs cmsDoTransform row by row. The same formats are used here, so that
// Little CMS builds and optimises the very same pipeline, and each pixel's fourth byte is
// dropped as it is copied out. 16-bit CMYK, which Pillow doesn't read, goes into 16-bit RGB
// with the same intent and flags. Each transform has a context of its own, so that
// pictures on several threads share no state of Little CMS's (its error log stays its
// silent default).
#include "colour.h"

#include <lcms2.h>

namespace colour {
namespace {

// The transform from `source` into sRGB in Pillow's formats; `source` is closed.
bool makeFrom(cmsContext context, cmsHPROFILE source, Input input, ToSrgb& made) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    cmsHTRANSFORM transform = nullptr;
    if (source != nullptr && srgb != nullptr) {
        // Little CMS refuses a profile whose colour space is not the input format's.
        const cmsUInt32Number in = input == Input::Cmyk8    ? TYPE_CMYK_8
                                   : input == Input::Cmyk16 ? TYPE_CMYK_16
                                                            : TYPE_Lab_8;
        const cmsUInt32Number out = input == Input::Cmyk16 ? TYPE_RGB_16 : TYPE_RGBA_8;
        transform = cmsCreateTransformTHR(context, source, in, srgb, out, INTENT_PERCEPTUAL, 0);
    }
    if (source != nullptr) {
        cmsCloseProfile(source);
    }
    if (srgb != nullptr) {
        cmsCloseProfile(srgb);
    }
    if (transform == nullptr) {
        cmsDeleteContext(context);
        return false;
    }
    made.context = context;
    made.transform = transform;
    made.input = input;
    return true;
}

} // namespace

bool makeCmykToSrgb(const std::uint8_t* profile, std::size_t size, Input input, ToSrgb& made) {
    made = ToSrgb{};
    if (profile == nullptr || size == 0 || size > 0xFFFFFFFFu) { // Little CMS counts in 32 bits
        return false;
    }
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (context == nullptr) {
        return false;
    }
    return makeFrom(context,
                    cmsOpenProfileFromMemTHR(context, profile, static_cast<cmsUInt32Number>(size)),
                    input, made);
}

bool makeLabToSrgb(ToSrgb& made) {
    made = ToSrgb{};
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (context == nullptr) {
        return false;
    }
    return makeFrom(context, cmsCreateLab2ProfileTHR(context, nullptr), Input::Lab8, made);
}

void toRgb(const ToSrgb& made, const std::uint8_t* in, std::uint8_t* rgb, std::size_t pixels) {
    const auto transform = static_cast<cmsHTRANSFORM>(made.transform);
    if (made.input == Input::Cmyk16) {
        cmsDoTransform(transform, in, rgb, static_cast<cmsUInt32Number>(pixels));
        return;
    }
    const std::size_t inBytes = made.input == Input::Cmyk8 ? 4 : 3;
    constexpr std::size_t kChunk = 1024; // pixels a call: 4 KiB of RGBA on the stack
    std::uint8_t rgba[kChunk * 4];
    while (pixels > 0) {
        const std::size_t count = pixels < kChunk ? pixels : kChunk;
        cmsDoTransform(transform, in, rgba, static_cast<cmsUInt32Number>(count));
        for (std::size_t i = 0; i < count; ++i) {
            rgb[3 * i] = rgba[4 * i];
            rgb[3 * i + 1] = rgba[4 * i + 1];
            rgb[3 * i + 2] = rgba[4 * i + 2];
        }
        in += inBytes * count;
        rgb += 3 * count;
        pixels -= count;
    }
}

void freeToSrgb(ToSrgb& made) {
    if (made.transform != nullptr) {
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(made.transform));
    }
    if (made.context != nullptr) {
        cmsDeleteContext(static_cast<cmsContext>(made.context));
    }
    made = ToSrgb{};
}

} // namespace colour
