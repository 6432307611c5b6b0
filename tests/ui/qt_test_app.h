#pragma once

#include <QApplication>
#include <QImage>
#include <QWidget>

namespace tarvo2::test {

// The one QApplication of a view test program, created on first use. Runs offscreen unless the
// environment already names a platform.
inline QApplication& qtApp()
{
    static int argc = 1;
    static char name[] = "tarvo2-ui-test";
    static char* argv[] = { name, nullptr };
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The widget (and its children) drawn over a transparent image; pixelRatio 2 draws every point as
// 2 x 2 pixels, which separates a hairline border from the fill beside it.
inline QImage renderToImage(QWidget& widget, qreal pixelRatio = 1.0)
{
    QImage image(widget.size() * pixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace tarvo2::test
