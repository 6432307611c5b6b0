// The demo's self-update the way its README shows it, run for real: `demo.sh --keep` on a virtual
// screen, then `demo.sh --launcher` from a second shell. Only the launcher bundles come from this
// build (tests/demo-bundles, so that no launcher is compiled here); the rest is the demo's own: its
// key pair, sealing and publishing, nginx, Xvfb, and the way it follows the launcher through the
// handover to the new build and takes the screenshot of it.
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <sys/types.h>

namespace tarvo2 {
namespace {

using test::readFile;

const std::string kScript = std::string(TARVO2_SOURCE_DIR) + "/scripts/demo.sh";

// A demo run in the background. Ended like Ctrl+C ends it (which stops the launchers, the virtual
// screen and the web server) when the test is over, also when it failed half-way.
class Demo {
public:
    Demo(const std::string& mode, const std::vector<std::string>& environment)
        : m_process({ "/bin/bash", kScript, mode }, environment)
    {
    }
    ~Demo() { stop(); }

    // Waits for a line of the demo's output; the first phase downloads the whole demo release,
    // which may take longer than a single wait allows on a busy machine.
    bool waitForLine(const std::string& line)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (m_process.waitForLine(line))
                return true;
        }
        return false;
    }
    pid_t pid() const { return m_process.pid(); }
    int stop()
    {
        m_process.signal(SIGINT);
        return m_process.wait();
    }
    const std::string& output() const { return m_process.output(); }

private:
    test::ChildProcess m_process;
};

// Whether a process runs (and is not only waiting to be reaped).
bool alive(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The processes that run this program file, found the way the system names their program.
std::vector<pid_t> processesRunning(const std::string& program)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        if (std::filesystem::equivalent(entry.path() / "exe", program, linkError))
            found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

std::string linkTarget(const std::string& link)
{
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

// One variable of a process's environment; empty when it has none.
std::string environmentOf(pid_t pid, const std::string& name)
{
    std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream entries(all);
    std::string entry;
    while (std::getline(entries, entry, '\0')) {
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1);
    }
    return "";
}

// Width and height of a PNG file from its header; 0 x 0 when it is not one.
std::pair<uint32_t, uint32_t> pngSize(const std::string& path)
{
    const std::string bytes = readFile(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0
        || bytes.compare(12, 4, "IHDR") != 0)
        return { 0, 0 };
    auto big = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
            | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    return { big(16), big(20) };
}

std::string shortVersion(const std::string& bundle)
{
    const std::string plist = readFile(bundle + "/Contents/Info.plist");
    const std::string key = "<key>CFBundleShortVersionString</key>";
    size_t at = plist.find(key);
    if (at == std::string::npos)
        return "";
    size_t open = plist.find("<string>", at);
    size_t close = plist.find("</string>", open);
    if (open == std::string::npos || close == std::string::npos)
        return "";
    return plist.substr(open + 8, close - open - 8);
}

TEST(Demo, KeepFollowsTheLauncherThroughItsSelfUpdateAndShowsTheNewBuild)
{
    test::TempDir dir;
    const std::string demoDir = dir.file("demo");
    const std::string app = demoDir + "/app/Tarvo2.app";
    const std::string program = app + "/Contents/MacOS/tarvo2-launcher";
    const std::vector<std::string> environment = {
        "TARVO2_BUILD_DIR=" + std::string(TARVO2_BINARY_DIR),
        "TARVO2_DEMO_DIR=" + demoDir,
        "TARVO2_DEMO_BUNDLES=" + std::string(TARVO2_BINARY_DIR) + "/tests/demo-bundles",
        "TARVO2_TEST_TRUSTED_KEY=" + demoDir + "/keys/public.pem",
        "TARVO2_TEST_RELEASE_KEY=" + demoDir + "/keys/release-public.pem",
        // No display: the demo makes its virtual screen, as on a machine without one.
        "DISPLAY",
        "WAYLAND_DISPLAY",
        "QT_QPA_PLATFORM",
    };

    Demo demo("--keep", environment);
    ASSERT_TRUE(demo.waitForLine("Ekran görüntüsü: " + demoDir + "/screenshot.png")) << demo.output();
    ASSERT_EQ(shortVersion(app), "1.0.0");
    const std::vector<pid_t> first = processesRunning(program);
    ASSERT_EQ(first.size(), 1u) << demo.output();

    // The second shell.
    test::ProgramResult published = test::runProgram({ "/bin/bash", kScript, "--launcher" }, environment);
    ASSERT_EQ(published.exitCode, 0) << published.output;
    EXPECT_NE(published.output.find("Launcher 1.0.1, demo-2 ile yayımlandı"), std::string::npos)
        << published.output;

    // The open launcher installs it at its next check and hands over; the demo follows.
    ASSERT_TRUE(demo.waitForLine("Yeni sürümün ekran görüntüsü: " + demoDir + "/screenshot-updated.png"))
        << demo.output() << "\n--- launcher.log:\n"
        << readFile(demoDir + "/launcher.log");
    EXPECT_EQ(shortVersion(app), "1.0.1");
    const std::vector<pid_t> second = processesRunning(program);
    ASSERT_EQ(second.size(), 1u) << demo.output();
    EXPECT_NE(second[0], first[0]);
    EXPECT_FALSE(alive(first[0])) << "the old launcher has ended";
    EXPECT_NE(demo.output().find("Launcher kendini güncelledi: 1.0.1 sürümü çalışıyor (süreç "
                  + std::to_string(second[0]) + ")."),
        std::string::npos)
        << demo.output();

    // The new launcher shows on the demo's virtual screen and writes into the demo's log.
    const std::string proc = "/proc/" + std::to_string(second[0]);
    const std::string display = environmentOf(second[0], "DISPLAY");
    EXPECT_NE(
        demo.output().find("Sanal ekran " + display + " üzerinde çalışmaya devam ediyor"), std::string::npos)
        << display << "\n"
        << demo.output();
    EXPECT_EQ(linkTarget(proc + "/fd/1"), demoDir + "/launcher.log");
    EXPECT_EQ(linkTarget(proc + "/fd/2"), demoDir + "/launcher.log");
    EXPECT_EQ(pngSize(demoDir + "/screenshot-updated.png"), std::make_pair(1280u, 800u));

    // And both keep running until Ctrl+C, which ends the new launcher too.
    EXPECT_TRUE(alive(demo.pid())) << demo.output();
    EXPECT_TRUE(alive(second[0])) << demo.output();
    EXPECT_EQ(demo.stop(), 130) << demo.output();
    EXPECT_TRUE(processesRunning(program).empty());
}

} // namespace
} // namespace tarvo2
