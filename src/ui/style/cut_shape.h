#pragma once

// Windows cut to a rounded shape, for a desktop that does not compose
// translucent windows (an X server without a compositing manager): the
// shape's pixels for the window's mask, and the drawing that fills them
// opaque with a one-pixel outline along the cut edge. In logical pixels:
// at any scale the outline is as wide as one of them and unbroken round the
// corners.

#include <QColor>
#include <QRect>
#include <QRegion>

class QPainter;

namespace zephra::ui {

// The pixels of `r` with its corners rounded by `radius`.
QRegion rounded_region(const QRect& r, int radius);

// Fills `rounded_region(r, radius)` with `fill`, its edge pixels (those
// next to a pixel outside it) with `outline`.
void paint_cut_rounded(QPainter& p, const QRect& r, int radius, const QColor& fill, const QColor& outline);

}  // namespace zephra::ui
