#include <gtest/gtest.h>

#include "ui/link_appearance.h"

TEST(FitWindowToText, SizesTheWindowToItsTextKeepingBorders) {
    struct Case {
        const char* what;
        PixelRect window;
        long clientWidth, clientHeight;
        std::uint32_t style;
        long cx, cy;
        WindowPlacement expected;
    } const cases[] = {
        {"left-aligned keeps its top-left corner", {10, 20, 110, 36}, 100, 16, 0, 57, 13,
         {10, 20, 57, 13}},
        {"a border keeps its width", {10, 20, 112, 38}, 100, 16, 0, 57, 13, {10, 20, 59, 15}},
        {"centred, odd slack: one pixel to spare", {0, 0, 57, 13}, 57, 13, kStyleCenter, 50, 13,
         {3, 0, 51, 13}},
        {"centred, text wider: grows on both sides", {0, 0, 57, 13}, 57, 13, kStyleCenter, 62,
         13, {-2, 0, 61, 13}},
        {"right-aligned keeps its right edge", {10, 0, 110, 13}, 100, 13, kStyleRight, 40, 13,
         {70, 0, 40, 13}},
        {"centre-image centres vertically", {0, 10, 50, 30}, 50, 20, kStyleCenterImage, 50, 13,
         {0, 13, 50, 14}},
        {"centre-image, text taller", {0, 10, 50, 20}, 50, 10, kStyleCenterImage, 50, 13,
         {0, 9, 50, 12}},
    };
    for (const Case& c : cases) {
        const WindowPlacement p =
            FitWindowToText(c.window, c.clientWidth, c.clientHeight, c.style, c.cx, c.cy);
        EXPECT_EQ(p.x, c.expected.x) << c.what;
        EXPECT_EQ(p.y, c.expected.y) << c.what;
        EXPECT_EQ(p.width, c.expected.width) << c.what;
        EXPECT_EQ(p.height, c.expected.height) << c.what;
    }
}

TEST(LinkTextColour, FocusOutranksOpenedOutranksNormal) {
    EXPECT_EQ(LinkTextColour(false, false), 0x00FF0000u);
    EXPECT_EQ(LinkTextColour(false, true), 0x00800080u);
    EXPECT_EQ(LinkTextColour(true, false), 0x00808000u);
    EXPECT_EQ(LinkTextColour(true, true), 0x00808000u);
}
