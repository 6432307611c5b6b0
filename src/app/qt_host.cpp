#include "app/qt_host.h"

#include "app/launcher_window.h"

#include <QCoreApplication>
#include <QThread>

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

void QtHost::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown)
            return;
    }
    QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
}

void QtHost::postAndWait(std::function<void()> task)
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

void QtHost::report(const Event& event)
{
    if (m_window)
        m_window->apply(event);
    if (endsLauncher(event.kind))
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace tarvo2
