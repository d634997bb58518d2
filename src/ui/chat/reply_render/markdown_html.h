#pragma once

// A reply's Markdown to the HTML its row shows (the rows' pipeline).

#include <QString>

namespace zephra::ui {

// A whole message fenced as Markdown (```md ... ```) loses its fence.
QString _unwrap_single_markdown_fence(const QString& text);
// Runs of identical <pre> elements (Qt exports one per code line) become one
// element with "<br />" between the lines.
QString _merge_adjacent_pre_blocks(const QString& html);
// The theme's <style> element, put into the head once.
extern const QString _MARKDOWN_THEME_STYLE;
QString _inject_markdown_theme_style(const QString& html);
// Text -> HTML through Qt's Markdown reader (GitHub dialect) and the tweaks.
// What the reader is given stays inside the bounds of markdown_bounds.h, so
// that no reply costs Qt more than an ordinary one of its length.
QString _markdown_to_html(const QString& text);

}  // namespace zephra::ui
