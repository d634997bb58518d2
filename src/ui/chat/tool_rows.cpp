// The rows around the messages: the thinking row, tool rows with their
// chips and GUI-step lines, the copy footer of an answer group, and notices.

#include "ui/chat/message_widget.h"
#include "ui/chat/message_widget_p.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/utils/json_parse.h"
#include "ui/style/styles.h"

namespace zephra::ui {

using namespace message_text;

// ---- thinking row -----------------------------------------------------------------

namespace {
constexpr double kDotRadius = 2.2, kDotPitch = 7.0;
constexpr int kTextDotGap = 8, kDots = 3, kPadX = 2, kPadY = 4;
const QColor kShimmerBase("#9aa0a6"), kShimmerAccent("#6c5ce7");
}  // namespace

_ThinkingShimmer::_ThinkingShimmer(QWidget* parent) : QWidget(parent), text(qtr("chat.thinking")) {
    QFont f = font();
    f.setPointSize(10);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    const QFontMetricsF fm(f);
    const double ink = fm.boundingRect(text).width();
    const double dots_span = (kDots - 1) * kDotPitch + 2 * kDotRadius;
    setFixedSize(static_cast<int>(2 * kPadX + ink + kTextDotGap + dots_span),
                 std::max(28, static_cast<int>(fm.height()) + 2 * kPadY));
    connect(&timer_, &QTimer::timeout, this, &_ThinkingShimmer::tick);
    timer_.start(33);
}

void _ThinkingShimmer::tick() {
    shimmer_phase += 0.019;
    if (shimmer_phase > 1.25) shimmer_phase = -0.25;
    dot_phase += 0.18;
    update();
}

void _ThinkingShimmer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const QFontMetricsF fm(font());
    const double baseline = (height() + fm.ascent() - fm.descent()) / 2.0;
    QPainterPath path;
    path.addText(QPointF(kPadX, baseline), font(), text);
    const QRectF box = path.boundingRect();
    QLinearGradient grad(box.left(), 0, box.right(), 0);
    grad.setColorAt(0.0, kShimmerBase);
    grad.setColorAt(1.0, kShimmerBase);
    const double stops[3] = {shimmer_phase - 0.22, shimmer_phase, shimmer_phase + 0.22};
    for (int i = 0; i < 3; ++i)
        if (stops[i] > 0.0 && stops[i] < 1.0) grad.setColorAt(stops[i], i == 1 ? kShimmerAccent : kShimmerBase);
    p.setPen(Qt::NoPen);
    p.fillPath(path, grad);
    for (int i = 0; i < kDots; ++i) {
        const double t = (std::sin(dot_phase - 0.9 * i) + 1.0) / 2.0;
        QColor c = kShimmerAccent;
        c.setAlpha(static_cast<int>(80 + 150 * t));
        p.setBrush(c);
        const QPointF center(box.right() + kTextDotGap + kDotRadius + i * kDotPitch, height() / 2.0 - 1.5 * t);
        p.drawEllipse(center, kDotRadius, kDotRadius);
    }
}

ThinkingIndicator::ThinkingIndicator(bool show_avatar, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 4, 20, 4);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(show_avatar), 0, Qt::AlignTop);
    shimmer_ = new _ThinkingShimmer;
    row->addWidget(shimmer_, 0, Qt::AlignTop);
    row->addStretch(1);
}

void ThinkingIndicator::stop() { shimmer_->stop(); }

// ---- tool rows ----------------------------------------------------------------------

namespace {

_SelectableLabel* detail_label(const QString& style) {
    auto* l = new _SelectableLabel;
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setMinimumWidth(0);
    l->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; font-family: %1; %2 }").arg(mono_families(), style));
    return l;
}

QLabel* styled_label(const QString& text, const QString& style) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; %1 }").arg(style));
    return l;
}

}  // namespace

_ToolChip::_ToolChip(const QString& name, const QString& id, QWidget* parent)
    : QFrame(parent), tool_id(id), tool_name(name), dev_mode_(user_options::is_developer_mode()) {
    setObjectName(QStringLiteral("tool_chip"));
    setAttribute(Qt::WA_Hover, true);
    // The frame draws the chip's rounded outline and fill; the header and the
    // detail texts draw nothing of their own over it, and the detail panel's
    // lower corners follow the frame's inner curve (its radius less the
    // 1 px border), so the outline stays whole when the chip is expanded.
    setStyleSheet(QStringLiteral(
        "QFrame#tool_chip { background: #ffffff; border: 1px solid #e3e5ea; border-radius: 14px; }"
        "QFrame#tool_chip:hover { background: #fcfcfd; border: 1px solid #d7dbe3; }"
        "QWidget#tool_chip_header { background: transparent; }"
        "QFrame#tool_chip_detail { background: #f8faff; border: none; border-top: 1px solid #e8edf5; "
        "border-bottom-left-radius: 13px; border-bottom-right-radius: 13px; }"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("tool_chip_header"));
    header_->setCursor(Qt::PointingHandCursor);
    header_->installEventFilter(this);
    auto* h = new QHBoxLayout(header_);
    h->setContentsMargins(12, 6, 10, 6);
    h->setSpacing(8);
    status_glyph = styled_label(QStringLiteral("▸"), QStringLiteral("color: #b0b3bf; font-size: 11px;"));
    status_glyph->setFixedWidth(12);
    name_label = styled_label(name, QStringLiteral("color: #4a4a5a; font-size: 13px; font-weight: 600;"));
    status_label = styled_label(qtr("tool.streaming"), QStringLiteral("color: #9aa0a6; font-size: 12px;"));
    status_label->hide();  // kept for its text; the row never shows it
    arrow_label = styled_label(QStringLiteral("⌄"), QStringLiteral("color: #b0b3bf; font-size: 13px;"));
    arrow_label->setFixedWidth(14);
    arrow_label->setAlignment(Qt::AlignCenter);
    h->addWidget(status_glyph);
    h->addWidget(name_label);
    h->addWidget(status_label);
    h->addStretch(1);
    h->addWidget(arrow_label);
    v->addWidget(header_);

    auto* detail = new QFrame;
    detail->setObjectName(QStringLiteral("tool_chip_detail"));
    detail_ = detail;
    auto* d = new QVBoxLayout(detail_);
    d->setContentsMargins(12, 8, 12, 8);
    d->setSpacing(4);
    input_label = detail_label(QStringLiteral("color: #5a6a8a; font-size: 12px;"));
    result_label = detail_label(QStringLiteral("color: #2d3748; font-size: 12px;"));
    progress_label = detail_label(
        QStringLiteral("color: #6b46c1; background: #f5f0ff; font-size: 11px; border-radius: 4px; padding: 6px 8px;"));
    if (!dev_mode_) result_label->hide();
    progress_label->hide();
    d->addWidget(input_label);
    d->addWidget(result_label);
    d->addWidget(progress_label);
    detail_->hide();
    v->addWidget(detail_);
}

bool _ToolChip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::MouseButtonPress) {
        toggle();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void _ToolChip::set_expanded(bool expanded) {
    expanded_ = expanded;
    detail_->setVisible(expanded);
    arrow_label->setText(expanded ? QStringLiteral("⌃") : QStringLiteral("⌄"));
}

void _ToolChip::toggle() { set_expanded(!expanded_); }

void _ToolChip::set_input(const QString& input_json) {
    QString shown = input_json;
    try {
        const std::string raw = input_json.toStdString();
        const Json value = raw.empty() ? Json::object() : utils::parse_json_limited(raw);
        shown = QString::fromStdString(utils::dump_indented(value, 2));
    } catch (const std::exception&) {
        // Arguments that are still streaming (or are not JSON) show as given.
    }
    input_label->setText(_inject_breakpoints(qtr("tool.input") + QLatin1Char('\n') + shown));
}

void _ToolChip::mark_running() { status_label->setText(qtr("tool.running")); }

void _ToolChip::set_result(const QString& result, bool failed) {
    // A failed call gets the failed mark of the step lines, in their red.
    const QString colour = failed ? QStringLiteral("#c53030") : QStringLiteral("#1f7a3a");
    status_glyph->setText(failed ? QStringLiteral("✗") : QStringLiteral("✓"));
    status_glyph->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color: %1; font-size: 13px; font-weight: 600; }").arg(colour));
    // The status text (never shown) says "done" only for a call that worked.
    status_label->setText(failed ? QString() : qtr("tool.done"));
    status_label->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color: %1; font-style: normal; font-size: 12px; }").arg(colour));
    if (!dev_mode_) return;
    QString shown = result;
    if (char_count(result) > MAX_RESULT_CHARS)
        shown = first_chars(result, MAX_RESULT_CHARS) + QLatin1Char('\n') + qtr("tool.truncated");
    result_label->setText(_inject_breakpoints(qtr("tool.result") + QLatin1Char('\n') + shown));
}

void _ToolChip::append_progress(const QString& line) {
    if (line.isEmpty() || !dev_mode_) return;
    progress_.append(line);
    while (progress_.size() > MAX_PROGRESS_LINES) progress_.removeFirst();
    progress_label->setText(_inject_breakpoints(progress_.join(QLatin1Char('\n'))));
    progress_label->show();
    if (!expanded_) set_expanded(true);
}

_GuiActionLine::_GuiActionLine(const QString& display_text, const QString& status, QWidget* parent)
    : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 2, 8, 2);
    h->setSpacing(8);
    text_ = styled_label(display_text, QStringLiteral("color: #4a5168; font-size: 12.5px; font-weight: 500;"));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mark_ = styled_label(QString(), QStringLiteral("color: #c53030; font-size: 12px; font-weight: 600;"));
    mark_->hide();
    h->addWidget(text_);
    h->addStretch(1);
    h->addWidget(mark_);
    if (status == QLatin1String("failed")) set_status(status);
}

void _GuiActionLine::set_status(const QString& status) {
    if (status != QLatin1String("failed")) return;
    mark_->setText(QStringLiteral("✗"));
    mark_->show();
}

ToolCallWidget::ToolCallWidget(bool show_avatar, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 2, 20, 2);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(show_avatar), 0, Qt::AlignTop);
    auto* container = new QWidget;
    container->setAttribute(Qt::WA_TranslucentBackground, true);
    box_ = new QVBoxLayout(container);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(4);
    row->addWidget(container, 1);
}

_ToolChip* ToolCallWidget::add_tool_call(const QString& tool_name, const QString& tool_id) {
    auto* chip = new _ToolChip(tool_name, tool_id);
    box_->addWidget(chip);
    if (!chips_.contains(tool_id)) order_.append(tool_id);
    chips_[tool_id] = chip;
    return chip;
}

_GuiActionLine* ToolCallWidget::add_gui_action_line(const QString& display_text, const QString& status) {
    auto* line = new _GuiActionLine(display_text, status);
    box_->addWidget(line);
    return line;
}

_ToolChip* ToolCallWidget::chip(const QString& tool_id) const {
    auto it = chips_.find(tool_id);
    return it == chips_.end() ? nullptr : it.value().data();
}

void ToolCallWidget::update_tool_input(const QString& tool_id, const QString& input_json) {
    if (_ToolChip* c = chip(tool_id)) c->set_input(input_json);
}

void ToolCallWidget::mark_tool_running(const QString& tool_id) {
    if (_ToolChip* c = chip(tool_id)) c->mark_running();
}

void ToolCallWidget::update_tool_result(const QString& tool_id, const QString&, const QString& result, bool failed) {
    if (_ToolChip* c = chip(tool_id)) c->set_result(result, failed);
}

void ToolCallWidget::append_tool_progress(const QString& tool_id, const QString& line) {
    if (_ToolChip* c = chip(tool_id)) c->append_progress(line);
}

QString ToolCallWidget::summary_text() const {
    QStringList lines;
    for (const QString& id : order_)
        if (_ToolChip* c = chip(id)) lines << QStringLiteral("[Used tool: ") + c->tool_name + QLatin1Char(']');
    return lines.join(QLatin1Char('\n'));
}

QList<QWidget*> ToolCallWidget::items() const {
    QList<QWidget*> out;
    for (int i = 0; i < box_->count(); ++i)
        if (QWidget* w = box_->itemAt(i)->widget()) out << w;
    return out;
}

// ---- group footer and notices ---------------------------------------------------------

AssistantGroupFooter::AssistantGroupFooter(std::function<QString()> get_text, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 2);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(false));
    button_ = new _CopyIconButton(std::move(get_text));
    row->addWidget(button_, 0, Qt::AlignLeft);
    row->addStretch(1);
}

void AssistantGroupFooter::setGetText(std::function<QString()> get_text) { button_->setTextSource(std::move(get_text)); }

SystemMessage::SystemMessage(const QString& text, bool is_error, QWidget* parent) : QFrame(parent) {
    setObjectName(is_error ? QStringLiteral("system_message_error") : QStringLiteral("system_message"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(60, 6, 60, 6);
    label_ = new _SelectableLabel(text);
    // Notices carry outside text (error messages): shown as text, never markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label_);
}

}  // namespace zephra::ui
