// colour.h - CMYK made RGB through an ICC profile, as the Python converter does it: Pillow's
// ImageCms.buildTransform(profile, createProfile("sRGB"), "CMYK", "RGB") and applyTransform,
// on Little CMS 2 (the embedded profile into Little CMS's own sRGB, perceptual intent, no
// flags, Pillow's pixel formats). A reader makes one transform from the profile's bytes,
// applies it to each band of 8-bit CMYK (as Pillow holds CMYK: 0 no ink), and frees it;
// when Little CMS can't use the profile, the reader uses the formula (samples::Kind::Cmyk8).
#pragma once

#include <cstddef>
#include <cstdint>

namespace colour {

// Little CMS's handles, each the caller's to free (freeCmykToSrgb) once made.
struct CmykToSrgb {
    void* context = nullptr;   // a Little CMS context of this transform's own (thread-safe)
    void* transform = nullptr; // the transform, or null
};

// The transform from the profile's `size` bytes into sRGB; false (nothing held) when Little
// CMS can't read the profile or build a transform from it (not a CMYK profile, say).
bool makeCmykToSrgb(const std::uint8_t* profile, std::size_t size, CmykToSrgb& made);

// `pixels` pixels of c, m, y, k (1 byte each) into r, g, b (1 byte each).
void cmykToRgb(const CmykToSrgb& made, const std::uint8_t* cmyk, std::uint8_t* rgb,
               std::size_t pixels);

void freeCmykToSrgb(CmykToSrgb& made);

} // namespace colour
