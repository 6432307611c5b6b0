#include "app/app_test_support.h"
#include "app/links.h"
#include "core/base/env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace tarvo2 {
namespace {

TEST(Links, WebPagesAlwaysUseTheBuiltInSite)
{
    // The override moves downloads, never the web links.
    test::ScopedEnv base("VUREK2_LAUNCHER_BASE", "http://127.0.0.1:9");
    const std::string site = defaultSiteBase();
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { std::nullopt, site + "/" },
        { "/", site + "/" },
        { "/?register=1", site + "/?register=1" },
        { "/wiki/baslangic", site + "/wiki/baslangic" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(webAddress(c.path), c.expected) << c.path.value_or("<none>");
    EXPECT_EQ(siteAddress(), site + "/");
    EXPECT_EQ(wikiAddress(), site + "/wiki");
}

// Catches what would go to the file browser.
class Opened : public QObject {
    Q_OBJECT

public:
    std::vector<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

class FolderLinks : public ::testing::Test, public test::WithApplication {
protected:
    FolderLinks() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open"); }
    ~FolderLinks() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    Opened opened;
    test::TempDir game;
    // No session bus: no file manager can be asked to select the log.
    test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
};

TEST_F(FolderLinks, OpenFolderOpensTheGameDirectory)
{
    openFolder(game.path());
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(QString::fromStdString(game.path())));
}

TEST_F(FolderLinks, ShowLogFallsBackToTheFolder)
{
    showLog(game.path()); // no log.txt at all
    test::writeFile(game.file("log.txt"), "oyun başladı\n");
    showLog(game.path()); // a log, but no file manager to select it
    ASSERT_EQ(opened.urls.size(), 2u);
    for (const QUrl& url : opened.urls)
        EXPECT_EQ(url, QUrl::fromLocalFile(QString::fromStdString(game.path())));
}

} // namespace
} // namespace tarvo2

#include "links_test.moc"
