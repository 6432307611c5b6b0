#include "app/app_test_support.h"
#include "app/bar_widgets.h"
#include "app/launcher_app.h"
#include "app/window_parts.h"
#include "support/fault_server.h"
#include "support/launcher_config.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/launcher_button.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tarvo2 {
namespace {

using test::barShown;
using test::detailOf;
using test::playOf;
using test::retryOf;
using test::statusOf;

// A release of two files published as the site would publish it, served by a real nginx.
class LauncherAppTest : public ::testing::Test, public test::WithApplication {
protected:
    LauncherAppTest()
    {
        addFile("bin/oyun", "#!/bin/sh\nexit 0\n");
        addFile("data/harita.dat", std::string(300000, 'h'));
        test::writeFile(
            site.file("mac/files.json"), R"({"version":"t-7","run":"bin/oyun","files":[)" + entries + "]}");
    }

    void addFile(const std::string& path, const std::string& bytes)
    {
        const std::string digest = test::sha256Hex(bytes);
        const std::string url = "/pack/" + digest.substr(0, 32) + ".bin";
        test::writeFile(site.path() + url, bytes);
        if (!entries.empty())
            entries += ",";
        entries += R"({"path":")" + path + R"(","url":")" + url + R"(","size":)"
            + std::to_string(bytes.size()) + R"(,"sha256":")" + digest + "\"}";
    }

    test::TempDir site;
    test::TempDir game;
    std::string entries;
};

TEST_F(LauncherAppTest, StartsUpdatesAndEnablesPlay)
{
    test::NginxServer server(site.path());
    ASSERT_TRUE(server.running());
    const std::string gameDir = game.path() + "/Tarvo2";
    test::ScopedEnv dir("VUREK2_LAUNCHER_DIR", gameDir.c_str());

    // The game folder as the program finds it: created when it is not there yet.
    LauncherApp app(test::configFor(server.base(), gameDirFromEnvironment()));
    app.start();
    LauncherWindow* window = app.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(app.launcher().config().gameDir, gameDir);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(app.pollTimer().isActive());
    EXPECT_EQ(app.pollTimer().interval(), 5000);
    EXPECT_FALSE(playOf(*window)->isEnabled());

    ASSERT_TRUE(test::processEventsUntil([&] {
        return playOf(*window)->isEnabled() || !retryOf(*window)->isHidden();
    })) << statusOf(*window)->text().toStdString();
    EXPECT_TRUE(playOf(*window)->isEnabled()) << statusOf(*window)->text().toStdString();
    EXPECT_EQ(statusOf(*window)->text(), QStringLiteral("Oyun hazır."));
    EXPECT_TRUE(detailOf(*window)->text().startsWith(QStringLiteral("Sürüm t-7  ·  Launcher ")))
        << detailOf(*window)->text().toStdString();
    EXPECT_EQ(barShown(*window), 1.0);
    EXPECT_EQ(test::readFile(gameDir + "/data/harita.dat"), std::string(300000, 'h'));
    EXPECT_TRUE(app.launcher().ready());
}

TEST_F(LauncherAppTest, FailureShowsRetryAndRetryRunsAgain)
{
    // Nothing listens here yet: the first run fails.
    const int port = test::freePort();
    ASSERT_GT(port, 0);
    LauncherApp app(test::configFor("http://127.0.0.1:" + std::to_string(port), game.path()));
    app.start();
    LauncherWindow* window = app.window();
    ASSERT_TRUE(test::processEventsUntil([&] { return !retryOf(*window)->isHidden(); }));
    EXPECT_TRUE(statusOf(*window)->text().startsWith(QStringLiteral("Sunucuya ulaşılamadı: ")))
        << statusOf(*window)->text().toStdString();
    EXPECT_EQ(statusOf(*window)->textColor(), QColor::fromRgbF(1.0f, 0.45f, 0.4f));
    EXPECT_FALSE(app.launcher().busy());

    test::NginxServer server(site.path(), {}, port);
    ASSERT_TRUE(server.running());
    retryOf(*window)->click();
    EXPECT_TRUE(retryOf(*window)->isHidden());
    EXPECT_EQ(statusOf(*window)->textColor(), QColor(Qt::white));
    ASSERT_TRUE(test::processEventsUntil([&] { return playOf(*window)->isEnabled(); }));
    EXPECT_EQ(statusOf(*window)->text(), QStringLiteral("Oyun hazır."));
}

TEST_F(LauncherAppTest, EndingDuringARunReturnsPromptly)
{
    // The list's answer stalls far longer than the bound below, and longer than a transfer waits
    // for bytes before it gives up: a launcher that waited for its run instead of stopping it
    // could not end in time.
    test::FaultServer server;
    server.serve("/mac/files.json", test::Reply::stall(test::readFile(site.file("mac/files.json")), 120));
    auto app = std::make_unique<LauncherApp>(test::configFor(server.origin(), game.path()));
    app->start();
    ASSERT_TRUE(test::processEventsUntil([&] { return server.requests("/mac/files.json") == 1; }));
    // The run is under way on its own thread, waiting for the list; the app goes away.
    EXPECT_TRUE(app->launcher().busy());
    const auto began = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

} // namespace
} // namespace tarvo2
