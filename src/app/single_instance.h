#pragma once

#include <QLocalServer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tarvo2 {

// One launcher window per user and game folder. The first window listens on a local socket whose
// name is made from the user and the folder; a second one finds it there, asks it to come to the
// front and ends. Two windows on different folders, or of different users, never meet.
//
// The folder's updates are kept apart by FolderLock whatever happens here: this only spares the
// player a second window.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const std::string& gameDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Whether a window of this user on this folder is open already; it is then asked to come to
    // the front, and this program should end. Never the window that started this program: a
    // launcher that updated itself starts its new build and ends once it has started, so its
    // window is still there when the new one looks.
    bool handedToFirst();
    // Takes the name for this window: every later window of the folder calls `raise` (GUI thread).
    // False when the name cannot be taken (the launcher then works without). When the window that
    // has it is the one that started this program, the name is taken once that program has ended.
    bool listen(std::function<void()> raise);

    // The socket's name for a game folder: the user's id and a digest of the folder's real path.
    static QString serverName(const std::string& gameDir);

private:
    bool listenNow();
    // Calls listenNow once the program that started this one has ended.
    void listenAfterPredecessor();

    QString m_name;
    pid_t m_predecessor = 0; // the program that started this one, while its window has the name
    std::unique_ptr<QSocketNotifier> m_predecessorEnds;
    QLocalServer m_server;
    std::function<void()> m_raise;
};

} // namespace tarvo2
