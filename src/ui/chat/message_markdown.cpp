// Break points for labels, the code font families and the rule for opening
// links in messages (a reply's way to HTML: reply_render/markdown_html.cpp).
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRegularExpression>
#include <QTextDocument>
#include <QUrl>

#include <utility>

#include "app/platform/platform.h"
#include "ui/chat/message_widget.h"
#include "ui/chat/message_widget_p.h"

namespace zephra::ui {

namespace {

bool is_run_break(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n'); }

std::function<void(const QString&)>& link_opener() {
    static std::function<void(const QString&)> opener;
    return opener;
}

}  // namespace

QString _inject_breakpoints(const QString& text, int every) {
    if (text.isEmpty() || every <= 0) return text;
    QString out;
    out.reserve(text.size() + text.size() / every + 1);
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        out += c;
        if (is_run_break(c)) {
            run = 0;
            continue;
        }
        // A character outside the basic plane is one character, two units.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) out += text.at(++i);
        if (++run >= every) {
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

namespace message_text {

const QString& mono_families() {
    static const QString families = [] {
        QString fixed = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
        if (!QFontInfo(QFont(fixed)).fixedPitch()) {
            fixed.clear();
            for (const QString& f : QFontDatabase::families())
                if (QFontDatabase::isFixedPitch(f) && QFontInfo(QFont(f)).fixedPitch()) {
                    fixed = f;
                    break;
                }
        }
        QString out = QStringLiteral("'Cascadia Code','Consolas'");
        if (!fixed.isEmpty() && fixed != QLatin1String("Cascadia Code") && fixed != QLatin1String("Consolas"))
            out += QStringLiteral(",'%1'").arg(QString(fixed).remove(QLatin1Char('\'')).remove(QLatin1Char('"')));
        return out + QStringLiteral(",monospace");
    }();
    return families;
}

}  // namespace message_text

bool is_openable_link(const QString& url) {
    const QUrl parsed(url.trimmed());
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool open_message_link(const QString& url) {
    if (!is_openable_link(url)) return false;
    if (link_opener()) {
        link_opener()(url.trimmed());
        return true;
    }
    return platform::open_default_browser(url.trimmed().toStdString());
}

void set_link_opener_for_tests(std::function<void(const QString&)> opener) { link_opener() = std::move(opener); }

}  // namespace zephra::ui
