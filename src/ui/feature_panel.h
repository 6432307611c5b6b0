#pragma once

#include <QFont>
#include <QImage>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "ui/feature_catalogue.h"
#include "ui/feature_panel_model.h"

class QAbstractButton;
class QPainter;

namespace tarvo2 {

class FocusableButton;

// The paged catalogue of game features on the left of the launcher window: four rows a page, an
// automatic turn every 7 seconds with a fade, previous/next arrows, row hover and a click that
// opens the feature's wiki page. Geometry and state live in FeaturePanelModel; this class paints
// it and feeds it pointer events and timer ticks.
//
// For the keyboard, the two arrows and the rows of the page on screen are also buttons of their
// own that Tab reaches, with the window's focus ring, and Return or Space press: an arrow turns the
// page, a row opens its page (they let the pointer through to the panel). Screen readers see the panel as a
// group named after its heading, with the page indicator, the arrows and the rows of the page on screen as
// its children. Main thread only.
class FeaturePanel : public QWidget {
    Q_OBJECT

public:
    using UrlOpener = std::function<void(const QUrl&)>;

    explicit FeaturePanel(QWidget* parent = nullptr);
    FeaturePanel(FeatureList features, QWidget* parent = nullptr);

    // Opens a row's wiki page; QDesktopServices::openUrl unless replaced (tests capture it here).
    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

    const FeaturePanelModel& model() const { return m_model; }
    // For the window and tests that put the panel into a given state before drawing it.
    FeaturePanelModel& model() { return m_model; }

    // The page timer's current interval in milliseconds: 7000, or 14000 right after an arrow click.
    int pageTimerInterval() const { return m_pageTimer.interval(); }
    bool fadeTimerActive() const { return m_fadeTimer.isActive(); }

    // The arrows as keyboard buttons; hidden while there is only one page.
    QAbstractButton* previousArrow() const;
    QAbstractButton* nextArrow() const;
    // The keyboard button over a row of the page on screen (0 to 3); hidden where the page has
    // no such row. Its accessible name is the row's title.
    QAbstractButton* rowKey(int row) const;
    // An arrow pressed from the keyboard or by a screen reader: the same turn as a click on it.
    void pressArrow(bool next);
    // Opens the wiki page of a row of the page on screen, as a click on the row does.
    void openRow(int row);
    // "Sayfa 3 / 8" on the third of eight pages; empty with one page or none.
    QString pageText() const;

    QSize sizeHint() const override { return { 316, 268 }; }

public slots:
    // The page timer fired: turn to the next page unless the pointer is inside, there is one page
    // or the window is not visible.
    void pageTick();
    // One step of a running page turn (its timer draws a frame every second step).
    void fadeTick();
    // One frame of a running page turn: the steps of a frame's time.
    void fadeFrame();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // What a cached layer was drawn for: it is drawn again when any of it changes.
    struct LayerKey {
        int page = -1;
        int hover = hit::kNothing;
        QSize size;
        qreal pixelRatio = 0;
        QFont font;
        bool operator==(const LayerKey&) const = default;
    };
    // The geometry of one row's title and, for an announced feature, its badge.
    struct RowText {
        qreal x = 0;
        qreal y = 0;
        qreal available = 0; // width of the text area
        qreal titleWidth = 0;
        QRectF badge; // empty unless the entry is announced
    };

    void applyPointer(int hoverBefore, const PointerResult& result);
    void updateHover(int code);
    QRect rowsArea() const;
    QRectF indicatorRect() const;
    QRect indicatorArea() const;
    void placeArrows();
    void placeRowKeys();
    void pageShown();
    void startFadeIfNeeded();
    QFont panelFont(qreal size, int weight, qreal kern = 0) const;
    RowText rowText(int row) const;
    const QImage& layer(
        QImage& image, LayerKey& drawnFor, const LayerKey& wanted, void (FeaturePanel::*paint)(QPainter&));
    void paintFrame(QPainter& painter);
    void paintArrow(QPainter& painter, bool next);
    void paintIndicator(QPainter& painter);
    void paintRowFills(QPainter& painter, int row, double fade);
    void paintRowsInk(QPainter& painter);

    FeaturePanelModel m_model;
    QTimer m_pageTimer;
    QTimer m_fadeTimer;
    UrlOpener m_openUrl;
    FocusableButton* m_previousArrow = nullptr;
    FocusableButton* m_nextArrow = nullptr;
    static constexpr int kRowKeys = 4; // the rows of a page
    FocusableButton* m_rowKeys[kRowKeys] = {};
    int m_shownPage = 0;
    // A frame of a page turn composites two cached images rather than drawing the panel: the
    // frame (card, header and arrows), which never fades and is the same on every page, and the
    // ink of the page's rows (bullets, texts, badge outlines) at full strength, laid over it with
    // the fade as opacity. The few translucent fills under the ink, and the page indicator, are
    // drawn directly, so that the result equals drawing every element with its alpha scaled by
    // the fade. At rest the rows are drawn directly too.
    QImage m_frame;
    LayerKey m_frameKey;
    QImage m_ink;
    LayerKey m_inkKey;
};

} // namespace tarvo2
