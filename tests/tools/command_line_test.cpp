// The command-line conventions of every program: --help and --version on standard output with
// status 0, a usage error on standard error with status 2, and the launcher answering both without
// a display. One table over all four programs.
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX process environment, copied below so that the child gets it without the display
// variables.
extern char** environ;

namespace tarvo2 {
namespace {

// exitCode stays -1 when the program could not be spawned at all.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program with its standard output and error kept apart, and without any display: a
// program that tried to open a window would fail.
Outcome runApart(const std::vector<std::string>& args, const test::TempDir& temp)
{
    // The same two files serve every call; O_TRUNC empties them, so each Outcome holds only its
    // own run's output.
    const std::string outPath = temp.file("stdout");
    const std::string errPath = temp.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a program that reads input gets end-of-file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(
        &actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Dropping DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM leaves the programs no display to
    // open.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")
            && !entry.starts_with("QT_QPA_PLATFORM="))
            environment.push_back(entry);
    }
    // These pointers point into `args` and `environment`, which outlive posix_spawn, so no copies
    // are needed.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome outcome;
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path, as toolPath and the
    // launcher path are.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return outcome;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) { }
    // A killed program reports 128 plus the signal number, following the shell convention; SIGTERM
    // (15) gives 143.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = test::readFile(outPath);
    outcome.err = test::readFile(errPath);
    return outcome;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

TEST(CommandLine, EveryProgramFollowsTheConventions)
{
    test::TempDir temp;
    test::writeFile(temp.file("build/bin/game"), "game");
    // Only exists in builds that include the window; the launcher cases are added below only if it
    // is there.
    const std::string launcher = std::string(TARVO2_BINARY_DIR) + "/src/app/tarvo2-launcher";
    const std::string version = TARVO2_EXPECTED_VERSION;
    const std::string oldSpellingNote
        = "tarvo2-publish: --version SÜRÜM eski yazımdır; --release SÜRÜM kullanın.";

    struct Case {
        std::vector<std::string> args; // the program first
        int exitCode;
        std::string out; // first line of standard output
        std::string err; // first line of standard error
    };
    const std::string update = test::toolPath("tarvo2-update");
    const std::string publish = test::toolPath("tarvo2-publish");
    const std::string seal = test::toolPath("tarvo2-seal");
    const std::string build = temp.file("build");
    std::vector<Case> cases = {
        { { update, "--help" }, 0, "Kullanım: tarvo2-update [SEÇENEKLER]", "" },
        { { update, "--version" }, 0, "tarvo2-update " + version, "" },
        { { update, "--fast" }, 2, "", "tarvo2-update: bilinmeyen seçenek: --fast" },
        { { update, "--tick-ms" }, 2, "", "tarvo2-update: --tick-ms bir değer ister" },
        { { update, "--idle-timeout=0" }, 2, "",
            "tarvo2-update: --idle-timeout için 1 ile 86400 arasında bir tam sayı gerekir: 0" },

        { { publish, "--help" }, 0,
            "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL", "" },
        { { publish, "--version" }, 0, "tarvo2-publish " + version, "" },
        { { publish, build, temp.file("site1"), "--release", "r1", "--run", "bin/game" }, 0,
            "Yayımlandı: sürüm r1, 1 dosya, 1 yeni paket (4 bayt).", "" },
        // The old spelling of the release's name still publishes, with a note.
        { { publish, build, temp.file("site2"), "--version", "r2", "--run", "bin/game" }, 0,
            "Yayımlandı: sürüm r2, 1 dosya, 1 yeni paket (4 bayt).", oldSpellingNote },
        { { publish, build, temp.file("site3"), "--run", "bin/game", "--version" }, 2, "",
            "tarvo2-publish: --version bir değer ister" },
        { { publish, build, temp.file("site3"), "--run", "bin/game" }, 2, "",
            "tarvo2-publish: --release gerekli" },
        { { publish }, 2, "", "tarvo2-publish: YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli" },

        { { seal, "--help" }, 0, "Kullanım: tarvo2-seal KOMUT BAĞIMSIZ_DEĞİŞKENLER", "" },
        { { seal, "-h" }, 0, "Kullanım: tarvo2-seal KOMUT BAĞIMSIZ_DEĞİŞKENLER", "" },
        { { seal, "--version" }, 0, "tarvo2-seal " + version, "" },
        { { seal }, 2, "", "tarvo2-seal: bir komut gerekli" },
        { { seal, "verify" }, 2, "", "tarvo2-seal: verify, PAKET.app ister" },
        { { seal, "seal", "a.app" }, 2, "", "tarvo2-seal: seal, PAKET.app ve --key ÖZEL.pem ister" },
        { { seal, "seal", "a.app", "--key" }, 2, "", "tarvo2-seal: --key bir değer ister" },
        { { seal, "pack", "a.app", "--fast", "b.zip" }, 2, "", "tarvo2-seal: bilinmeyen seçenek: --fast" },
        { { seal, "unseal" }, 2, "", "tarvo2-seal: bilinmeyen komut: unseal" },
    };
    // Built only with the window.
    if (test::exists(launcher)) {
        cases.push_back({ { launcher, "--help" }, 0, "Kullanım: tarvo2-launcher [SEÇENEKLER]", "" });
        cases.push_back({ { launcher, "-h" }, 0, "Kullanım: tarvo2-launcher [SEÇENEKLER]", "" });
        cases.push_back({ { launcher, "--version" }, 0, "tarvo2-launcher " + version, "" });
    }
    // Builds a readable trace from the basename of each argument. For an argument with no slash,
    // rfind gives npos and npos + 1 wraps to 0, so "--help" stays whole.
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& a : c.args)
            command += a.substr(a.rfind('/') + 1) + " ";
        SCOPED_TRACE(command);
        Outcome o = runApart(c.args, temp);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.out << o.err;
        EXPECT_EQ(firstLine(o.out), c.out);
        EXPECT_EQ(firstLine(o.err), c.err);
        // What a script reads from standard output is only the answer; a note stays on stderr.
        if (!c.err.empty() && c.exitCode != 0) {
            EXPECT_EQ(o.out, "");
        }
    }
    // The old spelling still published into site2, while both site3 runs stopped at the usage
    // error before creating anything.
    EXPECT_TRUE(test::exists(temp.file("site2/mac/files.json")));
    EXPECT_FALSE(test::exists(temp.file("site3")));
}

std::set<std::string> optionsIn(const std::string& text)
{
    // Matches two dashes followed by lowercase letters and dashes, so "--idle-timeout=0" yields
    // "--idle-timeout". The set drops repeats.
    static const std::regex option("--[a-z][a-z-]*");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

// The README's word on tarvo2-update and its --help (from which its manual page is made) name the
// same options and the same exit statuses.
TEST(CommandLine, ReadmeAndHelpOfTheUpdaterAgree)
{
    test::TempDir temp;
    Outcome help = runApart({ test::toolPath("tarvo2-update"), "--help" }, temp);
    ASSERT_EQ(help.exitCode, 0);
    const std::string readme = test::readFile(std::string(TARVO2_SOURCE_DIR) + "/README.md");
    // The updater's part of the README runs from its bullet up to the publisher's bullet. Both
    // must be found, or the slice would be meaningless.
    const size_t from = readme.find("- `tarvo2-update ");
    const size_t to = readme.find("- `tarvo2-publish`", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string usage = readme.substr(from, to - from);

    // --help and --version are said once for every program, above.
    std::set<std::string> helpOptions = optionsIn(help.out);
    helpOptions.erase("--help");
    helpOptions.erase("--version");
    EXPECT_EQ(optionsIn(usage), helpOptions) << usage;
    // The exit statuses are the lines after this heading that start with two spaces and a number.
    // Each number must appear between spaces in the README part.
    const size_t statuses = help.out.find("\nÇıkış durumu:\n");
    ASSERT_NE(statuses, std::string::npos);
    static const std::regex status("\n  ([0-9]+) ");
    const std::string section = help.out.substr(statuses);
    int count = 0;
    for (std::sregex_iterator it(section.begin(), section.end(), status), end; it != end; ++it, ++count) {
        EXPECT_NE(usage.find(" " + (*it)[1].str() + " "), std::string::npos) << "exit status " << (*it)[1];
    }
    // Checking the count as well keeps the help from losing a status without the README check
    // noticing.
    EXPECT_EQ(count, 7); // 0, 1, 2, 3, 4, 130, 143
}

} // namespace
} // namespace tarvo2
