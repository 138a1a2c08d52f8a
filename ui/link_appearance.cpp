#include "ui/link_appearance.h"

WindowPlacement FitWindowToText(PixelRect window, long clientWidth, long clientHeight,
                                std::uint32_t style, long cx, long cy) {
    const long borderX = (window.right - window.left) - clientWidth;
    const long borderY = (window.bottom - window.top) - clientHeight;

    if (style & kStyleCenterImage) {
        const long d = ((window.bottom - window.top) - cy) / 2;
        window.top += d;
        window.bottom -= d;
    } else {
        window.bottom = window.top + cy;
    }

    if (style & kStyleCenter) {
        const long d = ((window.right - window.left) - cx) / 2;
        window.left += d;
        window.right -= d;
    } else if (style & kStyleRight) {
        window.left = window.right - cx;
    } else {
        window.right = window.left + cx;
    }

    return {window.left, window.top, (window.right - window.left) + borderX,
            (window.bottom - window.top) + borderY};
}
