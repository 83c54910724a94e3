// colour.h - colours made sRGB by Little CMS 2, as the Python converter does it through
// Pillow's ImageCms: CMYK through the picture's embedded ICC profile
// (buildTransform(profile, createProfile("sRGB"), "CMYK", "RGB") and applyTransform), and
// CIELab through Little CMS's own Lab profile (Pillow's LAB to RGB): into Little CMS's own
// sRGB, perceptual intent, no flags, Pillow's pixel formats. A reader makes one transform,
// applies it to each band, and frees it; when Little CMS can't use a CMYK profile, the
// reader uses the formula (samples::Kind::Cmyk8).
#pragma once

#include <cstddef>
#include <cstdint>

namespace colour {

// What a transform takes: 8-bit CMYK as Pillow holds it (0 no ink), 16-bit CMYK (the
// machine's order), or 8-bit CIELab (L, then a and b offset by 128, as Little CMS's).
enum class Input { Cmyk8, Cmyk16, Lab8 };

// Little CMS's handles, each the caller's to free (freeToSrgb) once made.
struct ToSrgb {
    void* context = nullptr;   // a Little CMS context of this transform's own (thread-safe)
    void* transform = nullptr; // the transform, or null
    Input input = Input::Cmyk8;
};

// CMYK (8 or 16 bits) through the profile's `size` bytes into sRGB; false (nothing held)
// when Little CMS can't read the profile or build a transform from it (not a CMYK
// profile, say).
bool makeCmykToSrgb(const std::uint8_t* profile, std::size_t size, Input input, ToSrgb& made);

// CIELab into sRGB; false (nothing held) when Little CMS can't make it.
bool makeLabToSrgb(ToSrgb& made);

// `pixels` pixels of the transform's input into r, g, b: 1 byte each, or for 16-bit CMYK
// 2 bytes each in the machine's order.
void toRgb(const ToSrgb& made, const std::uint8_t* in, std::uint8_t* rgb, std::size_t pixels);

void freeToSrgb(ToSrgb& made);

} // namespace colour
