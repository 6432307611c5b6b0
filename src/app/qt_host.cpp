#include "app/qt_host.h"

#include "app/launcher_window.h"
#include "core/display_text.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>

#include <memory>

namespace tarvo2 {

QtHost::QtHost() = default;

QtHost::~QtHost()
{
    shutDown();
}

void QtHost::setWindow(LauncherWindow* window)
{
    m_window = window;
}

void QtHost::runOnMain(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown)
            return;
    }
    QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
}

void QtHost::runOnMainAndWait(std::function<void()> task)
{
    if (QThread::currentThread() == m_context.thread()) {
        task();
        return;
    }
    // Like a blocking queued call, but one that shutDown() can release: a run that asks the GUI
    // thread something while the program ends must not keep the process alive.
    auto finished = std::make_shared<bool>(false);
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown)
            return;
    }
    QMetaObject::invokeMethod(
        &m_context,
        [this, finished, task = std::move(task)] {
            task();
            std::lock_guard lock(m_mutex);
            *finished = true;
            m_done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return *finished || m_shutDown; });
}

void QtHost::shutDown()
{
    std::lock_guard lock(m_mutex);
    m_shutDown = true;
    m_done.notify_all();
}

void QtHost::setStatusText(const std::string& text)
{
    if (m_window)
        m_window->setStatusText(QString::fromStdString(text));
}

void QtHost::setStatusColor(StatusColor color)
{
    if (!m_window)
        return;
    m_window->setStatusColor(color == StatusColor::Failure
                                 ? QColor::fromRgbF(float(kFailureRed), float(kFailureGreen), float(kFailureBlue), 1.0f)
                                 : QColor(Qt::white));
}

void QtHost::setDetailText(const std::string& text)
{
    if (m_window)
        m_window->setDetailText(QString::fromStdString(text));
}

void QtHost::setBarValue(double value)
{
    if (m_window)
        m_window->setBarValue(value);
}

void QtHost::setPlayEnabled(bool enabled)
{
    if (m_window)
        m_window->setPlayEnabled(enabled);
}

bool QtHost::playEnabled() const
{
    return m_window && m_window->playEnabled();
}

void QtHost::setRetryVisible(bool visible)
{
    if (m_window)
        m_window->setRetryVisible(visible);
}

void QtHost::setUpdateLinkVisible(bool visible)
{
    if (m_window)
        m_window->setUpdateLinkVisible(visible);
}

void QtHost::layoutBar()
{
    if (m_window)
        m_window->layoutBar();
}

void QtHost::focusPlay()
{
    if (m_window)
        m_window->focusPlay();
}

void QtHost::openUrl(const std::string& url)
{
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QtHost::terminate()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace tarvo2
