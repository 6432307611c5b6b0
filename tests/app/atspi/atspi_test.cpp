// The launcher window as a screen reader meets it: through the accessibility bus (AT-SPI), read by
// probe.py with the same library screen readers use. Runs on a virtual screen of its own with the
// accessibility bridge on (run_on_virtual_screen.sh), never offscreen.
#include "app/bar_widgets.h"
#include "app/launcher_app.h"
#include "app/launcher_window.h"
#include "app/window_parts.h"
#include "support/launcher_config.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "ui/feature_panel.h"
#include "ui/launcher_button.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo2 {
namespace {

using test::retryOf;
using test::statusOf;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "tarvo2_atspi_test";
    static char* argv[] = { name, nullptr };
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        // Asking wakes the accessibility bridge, which then joins the accessibility bus; otherwise
        // it waits for the first window.
        (void)QAccessible::isActive();
        return made;
    }();
    return *app;
}

std::string text(const QJsonValue& value)
{
    return value.toString().toStdString();
}

// probe.py, started for this process; its answers arrive while the event loop runs, so that this
// process can answer the probe's own questions meanwhile.
class Probe {
public:
    Probe()
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({ QStringLiteral(TARVO2_SOURCE_DIR "/tests/app/atspi/probe.py"),
            QString::number(QCoreApplication::applicationPid()) });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        const QJsonObject first = reply();
        m_ready = first.value(QStringLiteral("ready")).toBool();
        m_why = first.value(QStringLiteral("why")).toString().toStdString();
    }

    ~Probe()
    {
        // The probe may still ask this process something on its way out: keep answering.
        m_process.closeWriteChannel();
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, 10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }

    QJsonObject ask(const QString& command)
    {
        m_process.write(command.toUtf8() + '\n');
        return reply();
    }

    QJsonObject tree() { return ask(QStringLiteral("tree")).value(QStringLiteral("tree")).toObject(); }

    // Every notification shown since the last call.
    QStringList notifications()
    {
        QStringList all;
        for (const QJsonValue& v : ask(QStringLiteral("events")).value(QStringLiteral("events")).toArray())
            all << v.toString();
        return all;
    }

    // Waits until the notifications seen so far contain `message`; all of them, in order.
    QStringList waitForNotification(const QString& message)
    {
        QStringList seen;
        // The caller checks what was seen; a message that never comes shows there.
        (void)QTest::qWaitFor(
            [&] {
                seen << notifications();
                return seen.contains(message);
            },
            20000);
        return seen;
    }

private:
    QJsonObject reply()
    {
        // A probe that does not answer leaves an empty reply, which the caller's checks show.
        (void)QTest::qWaitFor(
            [this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }, 30000);
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QProcess m_process;
    bool m_ready = false;
    std::string m_why;
};

// The first node, depth first, for which `match` holds.
QJsonObject findNode(const QJsonObject& node, const std::function<bool(const QJsonObject&)>& match)
{
    if (match(node))
        return node;
    for (const QJsonValue& child : node.value(QStringLiteral("children")).toArray()) {
        QJsonObject found = findNode(child.toObject(), match);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

QJsonObject findNode(const QJsonObject& tree, const QString& role, const QString& name)
{
    return findNode(tree, [&](const QJsonObject& n) {
        return n.value(QStringLiteral("role")).toString() == role
            && n.value(QStringLiteral("name")).toString() == name;
    });
}

void collect(const QJsonObject& node, std::vector<QJsonObject>& out)
{
    out.push_back(node);
    for (const QJsonValue& child : node.value(QStringLiteral("children")).toArray())
        collect(child.toObject(), out);
}

class AtSpiTest : public ::testing::Test {
protected:
    AtSpiTest() { application(); }

    // Qt sends accessibility events only for the kinds a listener has asked for, and learns of a
    // new listener a moment later: a throwaway notification repeated until the probe hears it.
    void syncWithProbe()
    {
        Announcer sync;
        int round = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sync.announce(QStringLiteral("eşitleme %1").arg(++round));
                QTest::qWait(50);
                return !probe->notifications().isEmpty();
            },
            20000))
            << "the probe never heard a notification";
        probe->notifications();
    }

    void SetUp() override
    {
        probe = std::make_unique<Probe>();
        ASSERT_TRUE(probe->ready()) << probe->why();
        syncWithProbe();
    }

    std::unique_ptr<Probe> probe;
};

TEST_F(AtSpiTest, EveryControlHasANameAndARole)
{
    LauncherWindow window;
    auto* panel = new FeaturePanel;
    std::vector<QUrl> opened;
    panel->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    window.setFeaturePanel(panel);
    // A failed run that was tried again and is downloading, with a new launcher on offer: every
    // control of the bar is shown.
    window.apply(Event::failed(Failure::status(503)));
    window.apply(Event::of(EventKind::DownloadingFiles));
    window.apply(Event::downloadProgress(32000000, 56000000, 8000000));
    window.apply(Event::launcherOffer(true));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The pointer rests on the panel, which then keeps its page instead of turning every 7 seconds.
    QCursor::setPos(panel->mapToGlobal(QPoint(150, 150)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->model().inside(); }, 5000));

    const QJsonObject tree = probe->tree();
    const QJsonObject frame = findNode(tree, QStringLiteral("frame"), QStringLiteral("Tarvo2"));
    ASSERT_FALSE(frame.isEmpty()) << QJsonDocument(tree).toJson().toStdString();

    struct Expected {
        const char* role;
        const char* name;
        const char* description; // nullptr: not checked
    };
    const std::vector<Expected> controls = {
        { "status bar", "Oyun dosyaları indiriliyor…", nullptr },
        { "label", "32.0 MB / 56.0 MB  \u00b7  8.0 MB/sn", nullptr },
        { "progress bar", "İlerleme", nullptr },
        { "push button", "Oyna", nullptr },
        { "push button", "Diğer seçenekler", nullptr },
        { "push button", "Tekrar dene", nullptr },
        { "push button", "Launcher'ın yeni sürümü var: indir", "İndirme sayfasını açar" },
        { "panel", "Özellikler", "Sayfa 1 / 8" },
        { "label", "Sayfa 1 / 8", nullptr },
        { "push button", "Önceki sayfa", nullptr },
        { "push button", "Sonraki sayfa", nullptr },
        { "link", "Kızıl Kule Zindanı", nullptr },
    };
    for (const Expected& c : controls) {
        SCOPED_TRACE(std::string(c.role) + " " + c.name);
        const QJsonObject node = findNode(frame, QString::fromUtf8(c.role), QString::fromUtf8(c.name));
        ASSERT_FALSE(node.isEmpty()) << QJsonDocument(frame).toJson().toStdString();
        EXPECT_TRUE(node.value(QStringLiteral("showing")).toBool());
        if (c.description) {
            EXPECT_EQ(text(node.value(QStringLiteral("description"))), c.description);
        }
    }

    // The panel's rows are links named by their titles and described by their descriptions, in
    // the order shown; the buttons can be pressed and reached by Tab.
    const QJsonObject group = findNode(frame, QStringLiteral("panel"), QStringLiteral("Özellikler"));
    std::vector<std::string> rows;
    for (const QJsonValue& child : group.value(QStringLiteral("children")).toArray()) {
        const QJsonObject row = child.toObject();
        if (row.value(QStringLiteral("role")).toString() != QStringLiteral("link"))
            continue;
        rows.push_back(text(row.value(QStringLiteral("name"))));
        EXPECT_FALSE(row.value(QStringLiteral("description")).toString().isEmpty()) << rows.back();
        EXPECT_TRUE(row.value(QStringLiteral("actions")).toArray().contains(QStringLiteral("Press")))
            << rows.back();
    }
    EXPECT_EQ(rows.size(), 4u);

    std::vector<QJsonObject> all;
    collect(frame, all);
    for (const QJsonObject& node : all) {
        const QString role = node.value(QStringLiteral("role")).toString();
        if (role == QStringLiteral("push button") && node.value(QStringLiteral("enabled")).toBool()) {
            EXPECT_TRUE(node.value(QStringLiteral("focusable")).toBool())
                << text(node.value(QStringLiteral("name")));
            EXPECT_TRUE(node.value(QStringLiteral("actions")).toArray().contains(QStringLiteral("Press")))
                << text(node.value(QStringLiteral("name"))) << ": "
                << QJsonDocument(node.value(QStringLiteral("actions")).toArray()).toJson().toStdString();
        }
        const bool control = role == QStringLiteral("push button") || role == QStringLiteral("status bar")
            || role == QStringLiteral("progress bar") || role == QStringLiteral("link");
        if (control && node.value(QStringLiteral("showing")).toBool()) {
            EXPECT_FALSE(node.value(QStringLiteral("name")).toString().isEmpty())
                << "a nameless " << role.toStdString();
        }
    }

    // A screen reader's press on a row opens its wiki page; on the next arrow it turns the page,
    // and the tree then reads the new page.
    EXPECT_TRUE(
        probe->ask(QStringLiteral("do link|Kızıl Kule Zindanı")).value(QStringLiteral("done")).toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 5000));
    EXPECT_TRUE(opened.front().toString().contains(QStringLiteral("/wiki/")))
        << opened.front().toString().toStdString();

    const int before = panel->model().page();
    EXPECT_TRUE(
        probe->ask(QStringLiteral("do push button|Sonraki sayfa")).value(QStringLiteral("done")).toBool());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel->model().page() != before && !panel->fadeTimerActive(); }, 5000));
    const int page = panel->model().page();
    const QJsonObject turned = findNode(probe->tree(), QStringLiteral("panel"), QStringLiteral("Özellikler"));
    EXPECT_EQ(
        text(turned.value(QStringLiteral("description"))), "Sayfa " + std::to_string(page + 1) + " / 8");
    EXPECT_EQ(text(turned.value(QStringLiteral("children"))
                       .toArray()
                       .at(0)
                       .toObject()
                       .value(QStringLiteral("name"))),
        "Sayfa " + std::to_string(page + 1) + " / 8");
    const FeatureEntry& first = panel->model().features()[size_t(page) * 4];
    const QJsonObject row = findNode(turned, QStringLiteral("link"), QString::fromStdString(first.title));
    EXPECT_EQ(text(row.value(QStringLiteral("description"))), first.description);
}

// A release of one file served by nginx, for a real update run.
class AnnouncementTest : public AtSpiTest {
protected:
    AnnouncementTest()
    {
        const std::string bytes = "#!/bin/sh\nexit 0\n";
        const std::string digest = test::sha256Hex(bytes);
        test::writeFile(site.path() + test::packUrl(bytes), bytes);
        test::writeFile(site.file("mac/files.json"),
            R"({"version":"a-1","run":"bin/oyun","files":[{"path":"bin/oyun","url":")" + test::packUrl(bytes)
                + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + digest + R"("}]})");
    }

    test::TempDir site;
    test::TempDir game;
};

TEST_F(AnnouncementTest, StatusChangesAreSpokenAsTheyHappen)
{
    {
        test::NginxServer server(site.path());
        ASSERT_TRUE(server.running());
        LauncherApp app(test::configFor(server.base(), game.path()));
        app.start();
        const QStringList heard = probe->waitForNotification(QStringLiteral("Oyun hazır."));
        EXPECT_EQ(heard.join(" | ").toStdString(),
            "Güncellemeler kontrol ediliyor… | Dosyalar kontrol ediliyor… | "
            "Oyun dosyaları indiriliyor… | Oyun hazır.");

        // The game runs and a new release waits for it: the player hears that it was put off.
        app.host().report(Event::of(EventKind::PutOff));
        const QStringList putOff
            = probe->waitForNotification(QStringLiteral("Oyun açık. Kapatınca güncelleme indirilecek."));
        EXPECT_EQ(putOff.join(" | ").toStdString(), "Oyun açık. Kapatınca güncelleme indirilecek.");
    }

    // Nothing listens here: the failure is spoken once, and the progress of the detail line never is.
    LauncherApp app(test::configFor("http://127.0.0.1:1", game.path()));
    app.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !retryOf(*app.window())->isHidden(); }, 20000));
    const QString failure = statusOf(*app.window())->text();
    ASSERT_TRUE(failure.startsWith(QStringLiteral("Sunucuya ulaşılamadı: "))) << failure.toStdString();
    const QStringList heard = probe->waitForNotification(failure);
    EXPECT_EQ(heard.join(" | ").toStdString(), "Güncellemeler kontrol ediliyor… | " + failure.toStdString());
}

} // namespace
} // namespace tarvo2
