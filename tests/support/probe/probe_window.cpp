// A probe window for desktop tests, run as a process of its own: it opens a
// top-level window at a given geometry and writes one JSON line per input
// event it receives, so a test can check what really reached another X
// client.
//
//   zephra_probe_window [--geometry WxH+X+Y] [--color RRGGBB] [--text-field]
//                       [--text-area] [--motion] [--out FILE] [--title T]
//
// Lines: {"event":"ready","window":ID,"x":..,"y":..,"width":..,"height":..}
// once the window is shown and its first paint has reached the server (and,
// with a text field, it is focused);
// "button_press"/"button_release" with "button", "root_x", "root_y", "x", "y";
// "key_press"/"key_release" with "keysym" (the X keysym name) and "text";
// "motion" with "root_x", "root_y", "x", "y" (only with --motion);
// "text" with "text" (the field's whole content after each change).

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdio>
#include <cstring>
#include <string>

// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>
#undef KeyPress
#undef KeyRelease

namespace {

FILE* g_out = stdout;

void emit_line(const QJsonObject& o) {
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, std::size_t(line.size()), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

class PointerLog final : public QAbstractNativeEventFilter {
public:
    explicit PointerLog(bool motion) : motion_(motion) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* ev = static_cast<const xcb_generic_event_t*>(message);
        const int kind = ev->response_type & 0x7f;
        if (kind == XCB_BUTTON_PRESS || kind == XCB_BUTTON_RELEASE) {
            const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(ev);
            emit_line({{"event", kind == XCB_BUTTON_PRESS ? "button_press" : "button_release"},
                       {"button", int(b->detail)},
                       {"root_x", int(b->root_x)},
                       {"root_y", int(b->root_y)},
                       {"x", int(b->event_x)},
                       {"y", int(b->event_y)}});
        } else if (kind == XCB_MOTION_NOTIFY && motion_) {
            const auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(ev);
            emit_line({{"event", "motion"},
                       {"root_x", int(m->root_x)},
                       {"root_y", int(m->root_y)},
                       {"x", int(m->event_x)},
                       {"y", int(m->event_y)}});
        }
        return false;
    }

private:
    bool motion_;
};

class KeyLog final : public QObject {
public:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) && obj->isWidgetType() &&
            static_cast<QWidget*>(obj) == QApplication::focusWidget()) {
            const auto* k = static_cast<QKeyEvent*>(e);
            const char* name = XKeysymToString(KeySym(k->nativeVirtualKey()));
            emit_line({{"event", e->type() == QEvent::KeyPress ? "key_press" : "key_release"},
                       {"keysym", name ? name : ""},
                       {"text", k->text()},
                       {"auto_repeat", k->isAutoRepeat()}});
        }
        return false;
    }
};

// Notes the window's first paint, so that "ready" comes only once a grab of
// the screen would show the window's colour.
class FirstPaint final : public QObject {
public:
    bool seen = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) seen = true;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Core pointer events, so the filter sees each press and every wheel
    // notch as the button number the server delivers (XInput2 would turn
    // them into generic events and smooth scrolling).
    qputenv("QT_XCB_NO_XI2", "1");
    QApplication app(argc, argv);
    QString geometry = "400x300+100+100", color, title = "zephra probe";
    bool text_field = false, text_area = false, motion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> QString { return i + 1 < argc ? QString::fromUtf8(argv[++i]) : QString(); };
        if (a == "--geometry") geometry = next();
        else if (a == "--color") color = next();
        else if (a == "--title") title = next();
        else if (a == "--text-field") text_field = true;
        else if (a == "--text-area") text_area = true;
        else if (a == "--motion") motion = true;
        else if (a == "--out") {
            const QByteArray path = next().toLocal8Bit();
            if (FILE* f = std::fopen(path.constData(), "a")) g_out = f;
        }
    }
    int w = 400, h = 300, x = 100, y = 100;
    std::sscanf(geometry.toUtf8().constData(), "%dx%d+%d+%d", &w, &h, &x, &y);

    QWidget win;
    win.setWindowTitle(title);
    win.setWindowFlag(Qt::FramelessWindowHint, true);
    win.setAutoFillBackground(true);
    if (!color.isEmpty()) {
        QPalette pal = win.palette();
        pal.setColor(QPalette::Window, QColor("#" + color));
        win.setPalette(pal);
    }
    if (motion) win.setMouseTracking(true);
    QWidget* field = nullptr;
    if (text_field || text_area) {
        auto* layout = new QVBoxLayout(&win);
        if (text_area) {
            auto* edit = new QPlainTextEdit(&win);
            QObject::connect(edit, &QPlainTextEdit::textChanged,
                             [edit] { emit_line({{"event", "text"}, {"text", edit->toPlainText()}}); });
            field = edit;
        } else {
            auto* edit = new QLineEdit(&win);
            QObject::connect(edit, &QLineEdit::textChanged,
                             [](const QString& t) { emit_line({{"event", "text"}, {"text", t}}); });
            field = edit;
        }
        layout->addWidget(field);
    }
    PointerLog pointer(motion);
    app.installNativeEventFilter(&pointer);
    KeyLog keys;
    app.installEventFilter(&keys);

    FirstPaint painted;
    win.installEventFilter(&painted);
    win.setGeometry(x, y, w, h);
    win.show();
    win.raise();
    win.activateWindow();
    if (field) field->setFocus();

    // Ready once the server shows the window, painted (and the field has the
    // focus). The paint is flushed by the time the timer fires again; a round
    // trip makes sure the server has drawn it.
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
        QWindow* handle = win.windowHandle();
        if (!handle || !handle->isExposed() || !painted.seen) return;
        if (field && !field->hasFocus()) {
            win.activateWindow();
            field->setFocus();
            return;
        }
        poll->stop();
        if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>())
            if (Display* dpy = x11->display()) XSync(dpy, False);
        emit_line({{"event", "ready"},
                   {"window", QString::number(win.winId())},
                   {"x", win.geometry().x()},
                   {"y", win.geometry().y()},
                   {"width", win.width()},
                   {"height", win.height()}});
    });
    poll->start(20);
    return app.exec();
}
