#include "ui/style/cut_shape.h"

#include <QPainter>
#include <QPainterPath>

namespace zephra::ui {

QRegion rounded_region(const QRect& r, int radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(r), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

void paint_cut_rounded(QPainter& p, const QRect& r, int radius, const QColor& fill, const QColor& outline) {
    const QRegion shape = rounded_region(r, radius);
    // The inside: the shape less every pixel beside its edge, so that the
    // outline is one pixel wide everywhere, also where the edge steps
    // diagonally (two arcs a pixel apart would touch there).
    const QRegion inside = shape & shape.translated(1, 0) & shape.translated(-1, 0) & shape.translated(0, 1) &
                           shape.translated(0, -1);
    p.save();
    p.setClipRegion(shape);
    p.fillRect(r, outline);
    p.setClipRegion(inside);
    p.fillRect(r, fill);
    p.restore();
}

}  // namespace zephra::ui
