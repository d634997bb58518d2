#include "turn_fixtures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace zephra::test {

std::string make_png(int w, int h, bool alpha) {
    QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgba((x * 7) % 256, (y * 5) % 256, (x + y) % 256, alpha ? 0 : 255));
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

}  // namespace zephra::test
