#include "ui/feature_panel.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/env.h"
#include "ui/feature_panel_accessible.h"
#include "ui/focusable_button.h"

namespace tarvo2 {

namespace {

constexpr int kPageIntervalMs = FeaturePanelModel::kPageSeconds * 1000;
// The fade steps 60 times a second; a frame is drawn for every second step, so that a turn takes
// as long and passes through the same strengths as with a frame a step, at half the wake-ups.
constexpr int kStepsPerFrame = 2;
constexpr int kFrameIntervalMs = 1000 * kStepsPerFrame / 60;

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
// line shows the rest of the text cut with an ellipsis. Texts are measured for metricsDevice (the
// panel) whatever the painter draws on, so that a cached image holds what the screen would.
void drawWrapped(QPainter& painter, QPaintDevice* metricsDevice, const QString& text, const QRectF& rect,
    const QFont& font, const QColor& colour, qreal lineSpacing)
{
    struct Line {
        int start;
        int length;
        qreal y;
    };
    std::vector<Line> lines;
    bool cut = false;
    QTextLayout layout(text, font, metricsDevice);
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

    const QFontMetricsF metrics(font, metricsDevice);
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
void drawAt(QPainter& painter, QPaintDevice* metricsDevice, const QString& text, qreal x, qreal y,
    const QFont& font, const QColor& colour)
{
    const QFontMetricsF metrics(font, metricsDevice);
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
    void paintEvent(QPaintEvent*) override { }
};

// A row for the keyboard: like the arrows, it lies over the drawn row, lets the pointer through and
// draws nothing; Tab reaches it, the focus ring shows it, and Return or Space open the row's page.
class RowKey final : public FocusableButton {
public:
    explicit RowKey(QWidget* parent)
        : FocusableButton(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setProperty("tarvo2FocusRadius", 4.0);
    }

protected:
    void paintEvent(QPaintEvent*) override { }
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
    for (int row = 0; row < kRowKeys; ++row) {
        m_rowKeys[row] = new RowKey(this);
        connect(m_rowKeys[row], &QAbstractButton::clicked, this, [this, row] { openRow(row); });
    }
    resize(316, 268);
    m_model.setSize(width(), height());
    placeArrows();
    placeRowKeys();

    m_pageTimer.setInterval(kPageIntervalMs);
    connect(&m_pageTimer, &QTimer::timeout, this, &FeaturePanel::pageTick);
    m_pageTimer.start();

    m_fadeTimer.setTimerType(Qt::PreciseTimer);
    m_fadeTimer.setInterval(kFrameIntervalMs);
    connect(&m_fadeTimer, &QTimer::timeout, this, &FeaturePanel::fadeFrame);
}

void FeaturePanel::fadeFrame()
{
    // The steps' repaints are merged into one paint.
    for (int step = 0; step < kStepsPerFrame && m_fadeTimer.isActive(); ++step)
        fadeTick();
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
    if (m_model.page() != m_shownPage) {
        pageShown();
        // One rectangle around the indicator and the rows, rather than the two: a paint clipped to
        // several rectangles takes the raster engine's general path, which hands a fill of this
        // height to its worker threads and wakes them, where one rectangle is a plain blend.
        update(rowsArea().united(indicatorArea()));
        return;
    }
    update(rowsArea());
}

void FeaturePanel::pageShown()
{
    m_shownPage = m_model.page();
    placeRowKeys();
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
    for (bool next : { false, true }) {
        QWidget* arrow = next ? m_nextArrow : m_previousArrow;
        const PanelRect r = m_model.arrowRect(next);
        arrow->setGeometry(QRectF(r.x, r.y, r.width, r.height).toRect());
        arrow->setVisible(shown);
    }
}

void FeaturePanel::placeRowKeys()
{
    // A row key that goes away while focused (a last page with fewer rows) hands the focus to the
    // panel, so that the next Tab goes on from the panel's place.
    for (int row = 0; row < kRowKeys; ++row) {
        FocusableButton* key = m_rowKeys[row];
        const FeatureEntry* entry = m_model.entryAtRow(row);
        const PanelRect r = m_model.rowRect(row);
        key->setGeometry(QRectF(r.x, r.y, r.width, r.height).toRect());
        key->setAccessibleName(entry ? QString::fromStdString(entry->title) : QString());
        if (!entry && key->hasFocus())
            setFocus(Qt::OtherFocusReason);
        key->setVisible(entry != nullptr);
    }
}

QAbstractButton* FeaturePanel::rowKey(int row) const
{
    return row >= 0 && row < kRowKeys ? m_rowKeys[row] : nullptr;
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
    placeRowKeys();
    QWidget::resizeEvent(event);
}

QRect FeaturePanel::rowsArea() const
{
    const PanelRect first = m_model.rowRect(0);
    const PanelRect last = m_model.rowRect(3);
    return QRectF(first.x, first.y, first.width, last.bottom() - first.y)
        .toAlignedRect()
        .adjusted(-1, -1, 1, 1);
}

// Repaints what the hover of a hit code changes: its row, or its arrow with the border around it.
void FeaturePanel::updateHover(int code)
{
    if (code >= 0 && code < 4)
        update(toQt(m_model.rowRect(code)).toAlignedRect());
    else if (code == hit::kPreviousArrow || code == hit::kNextArrow)
        update(toQt(m_model.arrowRect(code == hit::kNextArrow).grown(1)).toAlignedRect());
}

void FeaturePanel::applyPointer(int hoverBefore, const PointerResult& result)
{
    if (result.redraw) {
        updateHover(hoverBefore);
        updateHover(m_model.hoverRow());
    }
    setCursor(result.pointingHand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setToolTip(QString::fromStdString(result.tooltip));
}

void FeaturePanel::enterEvent(QEnterEvent* event)
{
    const int hoverBefore = m_model.hoverRow();
    applyPointer(hoverBefore, m_model.pointerEntered(event->position().x(), event->position().y()));
    QWidget::enterEvent(event);
}

void FeaturePanel::mouseMoveEvent(QMouseEvent* event)
{
    const int hoverBefore = m_model.hoverRow();
    applyPointer(hoverBefore, m_model.track(event->position().x(), event->position().y()));
}

void FeaturePanel::leaveEvent(QEvent* event)
{
    // The tooltip stays as it was.
    const int hoverBefore = m_model.hoverRow();
    m_model.pointerExited();
    setCursor(Qt::ArrowCursor);
    updateHover(hoverBefore);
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

void FeaturePanel::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // The pixel ratio of what is painted on: the screen's backing store, or an image.
    const QPaintDevice* target = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    const qreal ratio = target ? target->devicePixelRatioF() : devicePixelRatioF();
    const int hover = m_model.hoverRow();
    const bool arrowHovered = hover == hit::kPreviousArrow || hover == hit::kNextArrow;
    const LayerKey frameKey { -1, arrowHovered ? hover : hit::kNothing, size(), ratio, font() };
    painter.drawImage(QPointF(0, 0), layer(m_frame, m_frameKey, frameKey, &FeaturePanel::paintFrame));

    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    if (m_model.pages() >= 2 && event->rect().intersects(indicatorArea()))
        paintIndicator(painter);

    const double f = m_model.fade();
    if (f <= 0)
        return;
    for (int row = 0; row < 4 && m_model.entryAtRow(row); ++row)
        paintRowFills(painter, row, f);
    if (f >= 1) {
        // At rest (and at the end of a turn) the rows are drawn as they are: the cached ink is
        // only for the frames of a fade.
        paintRowsInk(painter);
        return;
    }
    const LayerKey inkKey { m_model.page(), hover >= 0 && hover < 4 ? hover : hit::kNothing, size(), ratio,
        font() };
    painter.setOpacity(f);
    painter.drawImage(QPointF(0, 0), layer(m_ink, m_inkKey, inkKey, &FeaturePanel::paintRowsInk));
}

const QImage& FeaturePanel::layer(
    QImage& image, LayerKey& drawnFor, const LayerKey& wanted, void (FeaturePanel::*paint)(QPainter&))
{
    if (drawnFor == wanted && !image.isNull())
        return image;
    image = QImage(wanted.size * wanted.pixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(wanted.pixelRatio);
    // Texts are sized for this widget's resolution; the image must resolve fonts the same way.
    image.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    image.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    (this->*paint)(painter);
    drawnFor = wanted;
    return image;
}

void FeaturePanel::paintFrame(QPainter& painter)
{
    const qreal w = width();
    const qreal h = height();
    QPainterPath card;
    card.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 10, 10);
    painter.fillPath(card, rgba(8, 4, 3, 0.62));
    painter.strokePath(card, QPen(rgba(214, 176, 98, 0.45), 1));

    drawAt(painter, this, QStringLiteral("ÖZELLİKLER"), 16, 12, panelFont(13, QFont::Bold, 1.4),
        rgba(240, 205, 130, 1));

    const QRectF rule(16, 36, w - 32, 1);
    QLinearGradient fadeOut(rule.topLeft(), rule.topRight());
    fadeOut.setColorAt(0, rgba(214, 176, 98, 0.7));
    fadeOut.setColorAt(1, rgba(214, 176, 98, 0.0));
    painter.fillRect(rule, fadeOut);

    if (m_model.pages() < 2)
        return;
    paintArrow(painter, false);
    paintArrow(painter, true);
}

QRectF FeaturePanel::indicatorRect() const
{
    const PanelRect previous = m_model.arrowRect(false);
    const PanelRect next = m_model.arrowRect(true);
    return { previous.right(), 12, next.x - previous.right(), 16 };
}

QRect FeaturePanel::indicatorArea() const
{
    return indicatorRect().toAlignedRect().adjusted(-1, -1, 1, 1);
}

// The page indicator lies between the arrows, apart from everything else of the frame.
void FeaturePanel::paintIndicator(QPainter& painter)
{
    QFont digits = panelFont(11, QFont::Medium);
    if (!digitsHaveOneWidth(digits, this)) {
        // The indicator must not jitter when its digits change: fall back to a fixed-width face.
        digits.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    }
    painter.setFont(digits);
    painter.setPen(rgba(243, 230, 196, 0.75));
    painter.drawText(indicatorRect(), Qt::AlignHCenter | Qt::AlignTop,
        QStringLiteral("%1 / %2").arg(m_model.page() + 1).arg(m_model.pages()));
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

FeaturePanel::RowText FeaturePanel::rowText(int row) const
{
    const FeatureEntry& entry = *m_model.entryAtRow(row);
    const QRectF r = toQt(m_model.rowRect(row));
    RowText text;
    text.x = r.x() + 26;
    text.y = r.y() + 5;
    text.available = r.x() + r.width() - text.x - 8;
    text.titleWidth = text.available;
    if (entry.state == "soon") {
        const QFontMetricsF badgeMetrics(panelFont(9, QFont::Bold, 0.8), this);
        const qreal badgeWidth = std::ceil(badgeMetrics.horizontalAdvance(QStringLiteral("YAKINDA"))) + 12;
        const qreal titleTextWidth = QFontMetricsF(panelFont(13.5, QFont::DemiBold), this)
                                         .horizontalAdvance(QString::fromStdString(entry.title));
        text.titleWidth = std::min(text.available - badgeWidth - 8, std::ceil(titleTextWidth) + 1);
        text.badge = QRectF(text.x + text.titleWidth + 7, text.y + 2, badgeWidth, 15);
    }
    return text;
}

// The translucent fills of a row, under its ink: the hover highlight and the badge's box.
void FeaturePanel::paintRowFills(QPainter& painter, int row, double f)
{
    const QRectF r = toQt(m_model.rowRect(row));
    if (m_model.hoverRow() == row) {
        QPainterPath highlight;
        highlight.addRoundedRect(r.adjusted(0, 2, 0, -2), 6, 6);
        painter.fillPath(highlight, rgba(214, 176, 98, 0.12 * f));
    }
    const RowText text = rowText(row);
    if (!text.badge.isEmpty()) {
        QPainterPath box;
        box.addRoundedRect(text.badge.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
        painter.fillPath(box, rgba(214, 176, 98, 0.16 * f));
    }
}

// Everything of the rows that lies over their fills, at full strength; none of it overlaps.
void FeaturePanel::paintRowsInk(QPainter& painter)
{
    for (int row = 0; row < 4 && m_model.entryAtRow(row); ++row) {
        const FeatureEntry& entry = *m_model.entryAtRow(row);
        const QRectF r = toQt(m_model.rowRect(row));
        const bool hovered = m_model.hoverRow() == row;
        const RowText text = rowText(row);

        const qreal bx = r.x() + 10;
        const qreal by = r.y() + 5;
        QPainterPath diamond;
        diamond.moveTo(bx + 3.5, by + 4);
        diamond.lineTo(bx + 7, by + 7.5);
        diamond.lineTo(bx + 3.5, by + 11);
        diamond.lineTo(bx, by + 7.5);
        diamond.closeSubpath();
        painter.fillPath(diamond, rgba(227, 180, 90, 1));

        QColor titleColour = hovered ? rgba(250, 224, 160, 1) : rgba(255, 255, 255, 1);
        if (!text.badge.isEmpty()) {
            if (!hovered)
                titleColour = rgba(255, 255, 255, 0.72); // announced features have a dimmer title
            const QFont badgeFont = panelFont(9, QFont::Bold, 0.8);
            const QFontMetricsF badgeMetrics(badgeFont, this);
            QPainterPath box;
            box.addRoundedRect(text.badge.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
            painter.strokePath(box, QPen(rgba(214, 176, 98, 0.75), 1));
            drawAt(painter, this, QStringLiteral("YAKINDA"), text.badge.x() + 6,
                text.badge.y() + std::floor((15 - badgeMetrics.height()) / 2), badgeFont,
                rgba(240, 205, 130, 1));
        }

        drawWrapped(painter, this, QString::fromStdString(entry.title),
            QRectF(text.x, text.y, text.titleWidth, 18), panelFont(13.5, QFont::DemiBold), titleColour, 0);
        drawWrapped(painter, this, QString::fromStdString(entry.description),
            QRectF(text.x, text.y + 19, text.available, r.y() + r.height() - (text.y + 19)),
            panelFont(11.5, QFont::Normal), rgba(226, 214, 190, 0.86), 1);
    }
}

} // namespace tarvo2
