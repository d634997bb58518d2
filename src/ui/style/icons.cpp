#include "ui/style/icons.h"

#include <QHash>
#include <QSvgRenderer>

// Resources of a library must be registered once before the first lookup.
static void init_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace zephra::ui {

QString icon_dir() { return QStringLiteral(":/icons/"); }

QSvgRenderer* svg_renderer(const QString& filename) {
    static bool registered = (init_icon_resources(), true);
    (void)registered;
    // Never freed: the renderers live as long as the process.
    static auto* cache = new QHash<QString, QSvgRenderer*>;
    auto it = cache->find(filename);
    if (it != cache->end()) return it.value();
    auto* renderer = new QSvgRenderer(icon_dir() + filename);
    cache->insert(filename, renderer);
    return renderer;
}

}  // namespace zephra::ui
