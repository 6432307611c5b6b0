#include "ui/feature_panel.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/env.h"
#include "ui/feature_panel_accessible.h"
#include "ui/focusable_button.h"

namespace tarvo2 {

namespace {

constexpr int kPageIntervalMs = FeaturePanelModel::kPageSeconds * 1000;
constexpr int kFrameIntervalMs = 1000 / 60;

// sRGB 0-255 and an alpha between 0 and 1.
QColor rgba(int r, int g, int b, double a)
{
    return QColor::fromRgbF(
        float(r / 255.0), float(g / 255.0), float(b / 255.0), float(std::clamp(a, 0.0, 1.0)));
}

QRectF toQt(const PanelRect& r)
{
    return { r.x, r.y, r.width, r.height };
}

// Draws text from the top of rect, wrapped at word boundaries (inside a word only when the word
// alone is too wide), as many lines as fit in the height; when text is left over, the last visible
// line shows the rest of the text cut with an ellipsis.
void drawWrapped(QPainter& painter, const QString& text, const QRectF& rect, const QFont& font,
    const QColor& colour, qreal lineSpacing)
{
    struct Line {
        int start;
        int length;
        qreal y;
    };
    std::vector<Line> lines;
    bool cut = false;
    QTextLayout layout(text, font, painter.device());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(rect.width());
        if (y + line.height() > rect.height()) {
            cut = true;
            break;
        }
        line.setPosition(QPointF(0, y));
        lines.push_back({ line.textStart(), line.textLength(), y });
        y += line.height() + lineSpacing;
    }
    layout.endLayout();
    if (lines.empty())
        return;

    const QFontMetricsF metrics(font, painter.device());
    painter.setFont(font);
    painter.setPen(colour);
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        QString shown = text.mid(line.start, line.length);
        if (cut && i + 1 == lines.size())
            shown = metrics.elidedText(text.mid(line.start).simplified(), Qt::ElideRight, rect.width());
        painter.drawText(QPointF(rect.x(), rect.y() + line.y + metrics.ascent()), shown);
    }
}

// Text whose top-left corner of the first line is at (x, y).
void drawAt(QPainter& painter, const QString& text, qreal x, qreal y, const QFont& font, const QColor& colour)
{
    const QFontMetricsF metrics(font, painter.device());
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QPointF(x, y + metrics.ascent()), text);
}

bool digitsHaveOneWidth(const QFont& font, const QPaintDevice* device)
{
    const QFontMetricsF metrics(font, device);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero)
            return false;
    }
    return true;
}

// An arrow for the keyboard and screen readers. It lies over the drawn arrow, lets the pointer
// through to the panel (which hit-tests the arrows itself) and draws nothing: the window's focus
// ring shows it.
class ArrowKey final : public FocusableButton {
public:
    ArrowKey(const QString& name, QWidget* parent)
        : FocusableButton(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(name);
        setProperty("tarvo2FocusRadius", 5.0);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

FeaturePanel::FeaturePanel(QWidget* parent)
    : FeaturePanel(builtInFeatures(), parent)
{
}

FeaturePanel::FeaturePanel(FeatureList features, QWidget* parent)
    : QWidget(parent)
    , m_model(std::move(features), 316, 268)
    , m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
    installFeaturePanelAccessible();
    setMouseTracking(true);
    setAccessibleName(QStringLiteral("Özellikler"));
    m_previousArrow = new ArrowKey(QStringLiteral("Önceki sayfa"), this);
    m_nextArrow = new ArrowKey(QStringLiteral("Sonraki sayfa"), this);
    connect(m_previousArrow, &QAbstractButton::clicked, this, [this] { pressArrow(false); });
    connect(m_nextArrow, &QAbstractButton::clicked, this, [this] { pressArrow(true); });
    resize(316, 268);
    m_model.setSize(width(), height());
    placeArrows();

    m_pageTimer.setInterval(kPageIntervalMs);
    connect(&m_pageTimer, &QTimer::timeout, this, &FeaturePanel::pageTick);
    m_pageTimer.start();

    m_fadeTimer.setTimerType(Qt::PreciseTimer);
    m_fadeTimer.setInterval(kFrameIntervalMs);
    connect(&m_fadeTimer, &QTimer::timeout, this, &FeaturePanel::fadeTick);
}

void FeaturePanel::pageTick()
{
    // After the longer pause that follows an arrow click the 7-second rhythm resumes from here.
    if (m_pageTimer.interval() != kPageIntervalMs)
        m_pageTimer.setInterval(kPageIntervalMs);
    const QWidget* top = window();
    const bool visible = top->isVisible() && !top->isMinimized();
    if (m_model.pageTick(visible))
        startFadeIfNeeded();
}

void FeaturePanel::fadeTick()
{
    if (!m_model.tick())
        m_fadeTimer.stop();
    if (m_model.page() != m_shownPage)
        pageShown();
    update();
}

void FeaturePanel::pageShown()
{
    m_shownPage = m_model.page();
    notifyFeaturePanelPage(this);
}

QAbstractButton* FeaturePanel::previousArrow() const
{
    return m_previousArrow;
}

QAbstractButton* FeaturePanel::nextArrow() const
{
    return m_nextArrow;
}

void FeaturePanel::placeArrows()
{
    const bool shown = m_model.pages() >= 2;
    for (bool next : {false, true}) {
        QWidget* arrow = next ? m_nextArrow : m_previousArrow;
        const PanelRect r = m_model.arrowRect(next);
        arrow->setGeometry(QRectF(r.x, r.y, r.width, r.height).toRect());
        arrow->setVisible(shown);
    }
}

void FeaturePanel::pressArrow(bool next)
{
    if (m_model.pages() < 2)
        return;
    m_model.arrowClick(next);
    startFadeIfNeeded();
    m_pageTimer.start(FeaturePanelModel::kPageSecondsAfterArrow * 1000);
}

void FeaturePanel::openRow(int row)
{
    const std::string link = m_model.rowClick(row);
    // Always the built-in site: the panel's wiki links ignore the endpoint override.
    if (!link.empty() && m_openUrl)
        m_openUrl(QUrl(QString::fromStdString(defaultSiteBase() + link)));
}

QString FeaturePanel::pageText() const
{
    if (m_model.pages() < 2)
        return {};
    return QStringLiteral("Sayfa %1 / %2").arg(m_model.page() + 1).arg(m_model.pages());
}

void FeaturePanel::startFadeIfNeeded()
{
    if (m_model.animating() && !m_fadeTimer.isActive())
        m_fadeTimer.start();
}

void FeaturePanel::resizeEvent(QResizeEvent* event)
{
    m_model.setSize(width(), height());
    placeArrows();
    QWidget::resizeEvent(event);
}

void FeaturePanel::applyPointer(const PointerResult& result)
{
    if (result.redraw)
        update();
    setCursor(result.pointingHand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setToolTip(QString::fromStdString(result.tooltip));
}

void FeaturePanel::enterEvent(QEnterEvent* event)
{
    applyPointer(m_model.pointerEntered(event->position().x(), event->position().y()));
    QWidget::enterEvent(event);
}

void FeaturePanel::mouseMoveEvent(QMouseEvent* event)
{
    applyPointer(m_model.track(event->position().x(), event->position().y()));
}

void FeaturePanel::leaveEvent(QEvent* event)
{
    // The tooltip stays as it was.
    m_model.pointerExited();
    setCursor(Qt::ArrowCursor);
    update();
    QWidget::leaveEvent(event);
}

void FeaturePanel::mousePressEvent(QMouseEvent* event)
{
    // Taken here, so that a press on the panel never reaches the window (which drags on its
    // background).
    event->accept();
}

void FeaturePanel::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    const ClickResult click = m_model.release(event->position().x(), event->position().y());
    switch (click.action) {
    case ClickResult::Action::TurnedPage:
        startFadeIfNeeded();
        m_pageTimer.start(click.pageTimerDelaySeconds * 1000);
        break;
    case ClickResult::Action::OpenLink:
        // Always the built-in site: the panel's wiki links ignore the endpoint override.
        if (m_openUrl)
            m_openUrl(QUrl(QString::fromStdString(defaultSiteBase() + click.link)));
        break;
    case ClickResult::Action::Nothing:
        break;
    }
}

QFont FeaturePanel::panelFont(qreal size, int weight, qreal kern) const
{
    // Sizes are in points of the window, which are device-independent pixels.
    QFont f = font();
    f.setPointSizeF(size * 72.0 / logicalDpiY());
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    return f;
}

void FeaturePanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    paintHeader(painter);
    if (m_model.pages() >= 2) {
        const PanelRect previous = m_model.arrowRect(false);
        const PanelRect next = m_model.arrowRect(true);
        QFont digits = panelFont(11, QFont::Medium);
        if (!digitsHaveOneWidth(digits, this)) {
            // The indicator must not jitter when its digits change: fall back to a fixed-width face.
            digits.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        }
        painter.setFont(digits);
        painter.setPen(rgba(243, 230, 196, 0.75));
        const QRectF indicator(previous.right(), 12, next.x - previous.right(), 16);
        painter.drawText(indicator, Qt::AlignHCenter | Qt::AlignTop,
            QStringLiteral("%1 / %2").arg(m_model.page() + 1).arg(m_model.pages()));
        paintArrow(painter, false);
        paintArrow(painter, true);
    }
    for (int row = 0; row < 4 && m_model.entryAtRow(row); ++row)
        paintRow(painter, row);
}

void FeaturePanel::paintHeader(QPainter& painter)
{
    const qreal w = width();
    const qreal h = height();
    QPainterPath card;
    card.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 10, 10);
    painter.fillPath(card, rgba(8, 4, 3, 0.62));
    painter.strokePath(card, QPen(rgba(214, 176, 98, 0.45), 1));

    drawAt(painter, QStringLiteral("ÖZELLİKLER"), 16, 12, panelFont(13, QFont::Bold, 1.4),
        rgba(240, 205, 130, 1));

    const QRectF rule(16, 36, w - 32, 1);
    QLinearGradient fadeOut(rule.topLeft(), rule.topRight());
    fadeOut.setColorAt(0, rgba(214, 176, 98, 0.7));
    fadeOut.setColorAt(1, rgba(214, 176, 98, 0.0));
    painter.fillRect(rule, fadeOut);
}

void FeaturePanel::paintArrow(QPainter& painter, bool next)
{
    const QRectF box = toQt(m_model.arrowRect(next));
    const bool hovered = m_model.hoverRow() == (next ? hit::kNextArrow : hit::kPreviousArrow);
    QPainterPath shape;
    shape.addRoundedRect(box, 5, 5);
    painter.fillPath(shape, hovered ? rgba(60, 38, 16, 0.9) : rgba(20, 12, 6, 0.6));
    painter.strokePath(shape, QPen(hovered ? rgba(227, 180, 90, 1.0) : rgba(214, 176, 98, 0.5), 1));

    const qreal mx = box.center().x();
    const qreal my = box.center().y();
    const qreal open = next ? -4 : 4;
    const qreal tip = next ? 2 : -2;
    QPainterPath chevron;
    chevron.moveTo(mx + open, my - 5);
    chevron.lineTo(mx + tip, my);
    chevron.lineTo(mx + open, my + 5);
    QPen pen(rgba(243, 230, 196, hovered ? 1.0 : 0.8), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(chevron, pen);
}

void FeaturePanel::paintRow(QPainter& painter, int row)
{
    const FeatureEntry& entry = *m_model.entryAtRow(row);
    const double f = m_model.fade();
    const QRectF r = toQt(m_model.rowRect(row));
    const bool hovered = m_model.hoverRow() == row;

    if (hovered) {
        QPainterPath highlight;
        highlight.addRoundedRect(r.adjusted(0, 2, 0, -2), 6, 6);
        painter.fillPath(highlight, rgba(214, 176, 98, 0.12 * f));
    }

    const qreal bx = r.x() + 10;
    const qreal by = r.y() + 5;
    QPainterPath diamond;
    diamond.moveTo(bx + 3.5, by + 4);
    diamond.lineTo(bx + 7, by + 7.5);
    diamond.lineTo(bx + 3.5, by + 11);
    diamond.lineTo(bx, by + 7.5);
    diamond.closeSubpath();
    painter.fillPath(diamond, rgba(227, 180, 90, f));

    const qreal tx = r.x() + 26;
    const qreal ty = r.y() + 5;
    const qreal available = r.x() + r.width() - tx - 8;

    const QFont titleFont = panelFont(13.5, QFont::DemiBold);
    QColor titleColour = hovered ? rgba(250, 224, 160, f) : rgba(255, 255, 255, f);
    qreal titleWidth = available;
    const QString title = QString::fromStdString(entry.title);

    if (entry.state == "soon") {
        if (!hovered)
            titleColour = rgba(255, 255, 255, 0.72 * f); // announced features have a dimmer title
        const QFont badgeFont = panelFont(9, QFont::Bold, 0.8);
        const QString badge = QStringLiteral("YAKINDA");
        const QFontMetricsF badgeMetrics(badgeFont, this);
        const qreal badgeWidth = std::ceil(badgeMetrics.horizontalAdvance(badge)) + 12;
        const qreal titleTextWidth = QFontMetricsF(titleFont, this).horizontalAdvance(title);
        titleWidth = std::min(available - badgeWidth - 8, std::ceil(titleTextWidth) + 1);

        const qreal boxX = tx + titleWidth + 7;
        QPainterPath box;
        box.addRoundedRect(QRectF(boxX, ty + 2, badgeWidth, 15).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
        painter.fillPath(box, rgba(214, 176, 98, 0.16 * f));
        painter.strokePath(box, QPen(rgba(214, 176, 98, 0.75 * f), 1));
        drawAt(painter, badge, boxX + 6, ty + 2 + std::floor((15 - badgeMetrics.height()) / 2), badgeFont,
            rgba(240, 205, 130, f));
    }

    drawWrapped(painter, title, QRectF(tx, ty, titleWidth, 18), titleFont, titleColour, 0);
    drawWrapped(painter, QString::fromStdString(entry.description),
        QRectF(tx, ty + 19, available, r.y() + r.height() - (ty + 19)), panelFont(11.5, QFont::Normal),
        rgba(226, 214, 190, 0.86 * f), 1);
}

} // namespace tarvo2
