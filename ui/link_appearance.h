// How a link control looks: the colour of its text and the window that
// fits its text. Plain arithmetic, so that it is checked without a display.
#pragma once

#include <cstdint>

// Colours as COLORREF values (0x00BBGGRR).
constexpr std::uint32_t kLinkNormalColour = 0x00FF0000;   // blue
constexpr std::uint32_t kLinkFocusedColour = 0x00808000;  // teal
constexpr std::uint32_t kLinkOpenedColour = 0x00800080;   // purple

// The focus shows over everything; the pointer plays no part.
constexpr std::uint32_t LinkTextColour(bool focused, bool opened) {
    return focused ? kLinkFocusedColour : opened ? kLinkOpenedColour : kLinkNormalColour;
}

// Static control styles that decide where the text sits.
constexpr std::uint32_t kStyleCenter = 0x0001;       // SS_CENTER
constexpr std::uint32_t kStyleRight = 0x0002;        // SS_RIGHT
constexpr std::uint32_t kStyleCenterImage = 0x0200;  // SS_CENTERIMAGE

struct PixelRect {
    long left, top, right, bottom;
};

struct WindowPlacement {
    long x, y, width, height;
};

// Where a static control goes so that it is as large as its text (cx by
// cy pixels) plus its borders. `window` is its window rectangle in the
// parent's client coordinates; the client size gives the border widths.
// A centred axis shrinks (or, with a text wider than the window, grows)
// by half the slack on each side, rounded toward zero; otherwise the
// aligned edge stays where it is.
WindowPlacement FitWindowToText(PixelRect window, long clientWidth, long clientHeight,
                                std::uint32_t style, long cx, long cy);
