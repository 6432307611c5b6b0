#pragma once

#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "ui/feature_catalogue.h"
#include "ui/feature_panel_model.h"

class QPainter;

namespace tarvo2 {

// The paged catalogue of game features on the left of the launcher window: four rows a page, an
// automatic turn every 7 seconds with a fade, previous/next arrows, row hover and a click that
// opens the feature's wiki page. Geometry and state live in FeaturePanelModel; this class paints
// it and feeds it pointer events and timer ticks. Main thread only.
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

    QSize sizeHint() const override { return { 316, 268 }; }

public slots:
    // The page timer fired: turn to the next page unless the pointer is inside, there is one page
    // or the window is not visible.
    void pageTick();
    // One frame of a running page turn.
    void fadeTick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyPointer(const PointerResult& result);
    void startFadeIfNeeded();
    QFont panelFont(qreal size, int weight, qreal kern = 0) const;
    void paintHeader(QPainter& painter);
    void paintArrow(QPainter& painter, bool next);
    void paintRow(QPainter& painter, int row);

    FeaturePanelModel m_model;
    QTimer m_pageTimer;
    QTimer m_fadeTimer;
    UrlOpener m_openUrl;
};

} // namespace tarvo2
