#pragma once

// The SVG glyphs of the user interface: files in the folder "icons" beside
// the widget modules, compiled into the library as resources. One renderer
// per file, made at the first request and kept for the process.

#include <QString>

class QSvgRenderer;

namespace zephra::ui {

// The folder of the glyphs (a resource path ending in "/").
QString icon_dir();
// The shared renderer of `filename` inside icon_dir(); a renderer that is
// not valid when the file is missing or broken. GUI thread only.
QSvgRenderer* svg_renderer(const QString& filename);

}  // namespace zephra::ui
