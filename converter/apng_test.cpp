// An animated PNG's frames composited: drawing over in integers, and each dispose op.
#include "apng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Pixel = std::array<std::uint8_t, 4>;

TEST(ApngDrawOver, RoundsEachSampleHalfUpFromTheExactValue) {
    struct Case {
        Pixel source, destination, drawn;
    };
    const Case cases[] = {
        {{9, 8, 7, 255}, {1, 2, 3, 200}, {9, 8, 7, 255}}, // opaque: the source
        {{9, 8, 7, 0}, {1, 2, 3, 200}, {1, 2, 3, 200}},   // transparent: unchanged
        {{0, 0, 0, 128}, {255, 255, 255, 255}, {127, 127, 127, 255}},
        {{200, 100, 50, 100}, {0, 0, 0, 0}, {200, 100, 50, 100}}, // onto transparent black
        // alpha 52992 / 255 = 207.8; red 4161600 / 52992 = 78.53; blue 9351360 / 52992 = 176.46
        {{255, 0, 0, 64}, {0, 0, 255, 192}, {79, 0, 176, 208}},
        // alpha 63394 / 255 = 249.6 (cut: 248, which the rule calls white); grey 124.46
        {{0, 0, 0, 22}, {136, 136, 136, 248}, {124, 124, 124, 249}},
    };
    for (const auto& c : cases) {
        Pixel out = c.destination;
        apng::drawOver(c.source.data(), out.data());
        EXPECT_EQ(out, c.drawn) << int(c.source[3]) << " over " << int(c.destination[3]);
    }
}

facts::PngFrame frameAt(std::uint32_t left, std::uint32_t width, std::uint8_t dispose,
                        std::uint8_t blend) {
    facts::PngFrame frame;
    frame.left = left;
    frame.width = width;
    frame.height = 1;
    frame.dispose = dispose;
    frame.blend = blend;
    return frame;
}

TEST(ApngCanvas, EachFrameDisposedOfAsItsOpSays) {
    facts::PngFacts png;
    png.width = 3;
    png.height = 1;
    png.frames = {frameAt(0, 3, 0, 0), frameAt(1, 1, 2, 0), frameAt(2, 1, 1, 0),
                  frameAt(0, 3, 0, 1)};
    const Pixel a0{10, 10, 10, 255}, a1{20, 20, 20, 255}, a2{30, 30, 30, 255}, b{40, 0, 0, 9},
        c{0, 50, 0, 255}, none{0, 0, 0, 0};
    const std::vector<std::vector<Pixel>> frames = {{a0, a1, a2}, {b}, {c}, {none, none, none}};
    const std::vector<std::vector<Pixel>> shown = {
        {a0, a1, a2},   // the first frame over transparent black
        {a0, b, a2},    // b in place of a1 (blend op 0), alpha and all
        {a0, a1, c},    // b's rectangle put back as it was (dispose op 2)
        {a0, a1, none}, // c's made transparent black (1); a transparent frame drawn over it
    };
    apng::Canvas canvas;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(apng::beginFrame(canvas, png, i));
        apng::drawFrame(canvas, png, i, frames[i][0].data());
        for (std::uint32_t x = 0; x < 3; ++x) {
            Pixel p;
            std::copy(canvas.rgba.data + 4 * x, canvas.rgba.data + 4 * x + 4, p.begin());
            EXPECT_EQ(p, shown[i][x]) << "frame " << i << ", pixel " << x;
        }
    }
    apng::freeCanvas(canvas);
}

} // namespace
