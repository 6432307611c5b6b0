/*
 * Checks the launcher's path and origin helpers: the site and CDN origins read from
 * VUREK2_LAUNCHER_BASE and the built-in endpoints. It also covers the rules for safe relative
 * paths, release file paths and URL paths, and the string helpers that join and split paths.
 * Finally, it tests whether a symbolic link stays inside its folder and runs realPath against a
 * real temporary folder.
 */
#include "core/base/env.h"
#include "core/base/paths.h"
#include "core/update/launcher_config.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

using test::ScopedEnv;

TEST(Origins, FollowTheBaseVariable)
{
    // The built-in defaults are read first so that rows with no usable variable can expect them.
    const std::string site = defaultSiteBase();
    const std::string cdn = defaultCdnBase();
    struct Case {
        const char* value; // nullptr: unset
        std::string site;
        std::string cdn;
    };
    // A set variable loses its trailing slashes and serves as both site and CDN. One made only of
    // slashes trims to nothing and counts as unset, and the CDN then takes the site default as
    // well.
    const std::vector<Case> cases = {
        { nullptr, site, cdn },
        { "", site, cdn },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "https://mirror.example///", "https://mirror.example", "https://mirror.example" },
        { "https://mirror.example/sub/", "https://mirror.example/sub", "https://mirror.example/sub" },
        // Only slashes: the site default from both, so the CDN is not used either.
        { "/", site, site },
        { "////", site, site },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A nullptr value leaves the variable unset for this row.
        ScopedEnv env("VUREK2_LAUNCHER_BASE", cases[i].value);
        const Origins origins = originsFromEnvironment();
        EXPECT_EQ(origins.site, cases[i].site) << "row " << i;
        EXPECT_EQ(origins.cdn, cases[i].cdn) << "row " << i;
    }
}

TEST(Origins, BuiltInEndpointsHaveNoTrailingSlash)
{
    for (const std::string& origin : { defaultSiteBase(), defaultCdnBase() }) {
        ASSERT_FALSE(origin.empty());
        EXPECT_NE(origin.back(), '/') << origin;
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
    }
    EXPECT_EQ(defaultGameEndpoint().rfind("wss://", 0), 0u);
    EXPECT_NE(defaultGameEndpoint().find(":443"), std::string::npos);
}

TEST(SafePaths, RelativePathRule)
{
    struct Case {
        std::string path;
        bool safe;
    };
    // ".." is refused anywhere, even inside a name like "a..b", as are empty and absolute paths,
    // colons and backslashes. "." components and names that begin with a dot are allowed.
    const std::vector<Case> cases = {
        { "bin/game", true },
        { "./a", true },
        { "a/./b", true },
        { "Tarvo2.app/Contents/MacOS/Tarvo2", true },
        { "dosya adı.txt", true },
        { ".hidden", true },
        { "a.b/c", true },
        { "", false },
        { "/etc/x", false },
        { "/", false },
        { "a/../b", false },
        { "..", false },
        { "../x", false },
        { "a..b", false },
        { "a/b..", false },
        { "x:y", false },
        { "C:/x", false },
        { "a\\b", false },
        { "\\", false },
        { "a/b\\", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSafeRelativePath(c.path), c.safe) << '"' << c.path << '"';
}

// One spelling per file: what a release may list, and the spelling an older one may have used.
TEST(SafePaths, ReleaseFilePathRule)
{
    struct Case {
        std::string path;
        bool listable;
        std::string file; // withoutDotComponents
    };
    // isReleaseFilePath adds to that rule: no "." component, no empty component, no trailing slash
    // and no control character. withoutDotComponents drops "." and empty components and a leading
    // slash and leaves every other byte as it is. So "./bin/game", "bin//game" and "/bin/game" all
    // give "bin/game", and "." gives the empty string.
    const std::vector<Case> cases = {
        { "bin/game", true, "bin/game" },
        { "data/pak.part", true, "data/pak.part" },
        { ".hidden/x", true, ".hidden/x" },
        { "a.b/c", true, "a.b/c" },
        { "dosya adı.txt", true, "dosya adı.txt" },
        { "./bin/game", false, "bin/game" },
        { "bin/./game", false, "bin/game" },
        { "bin//game", false, "bin/game" },
        { "bin/game/", false, "bin/game" },
        { ".", false, "" },
        { "./", false, "" },
        { std::string("bin/game\0x", 10), false, std::string("bin/game\0x", 10) },
        { "bin/ga\nme", false, "bin/ga\nme" },
        { "bin/\x7f", false, "bin/\x7f" },
        { "\t", false, "\t" },
        // What isSafeRelativePath refuses stays refused.
        { "", false, "" },
        { "/bin/game", false, "bin/game" },
        { "a/../b", false, "a/../b" },
        { "a..b", false, "a..b" },
        { "x:y", false, "x:y" },
        { "a\\b", false, "a\\b" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isReleaseFilePath(c.path), c.listable) << '"' << c.path << '"';
        EXPECT_EQ(withoutDotComponents(c.path), c.file) << '"' << c.path << '"';
        // The expected value is whether the path holds NUL, newline, tab or DEL, the only control
        // bytes these rows use.
        EXPECT_EQ(hasControlCharacter(c.path),
            c.path.find_first_of(std::string("\0\n\t\x7f", 4)) != std::string::npos)
            << '"' << c.path << '"';
    }
}

TEST(SafePaths, UrlPathRule)
{
    struct Case {
        std::string url;
        bool safe;
    };
    // Only a path that begins with exactly one slash is accepted, since "//x" names another host.
    // A query string and an inner double slash are allowed, but '@' and backslashes are refused.
    const std::vector<Case> cases = {
        { "/pack/x.bin", true },
        { "/", true },
        { "/mac/files.json?t=1", true },
        { "/a//b", true },
        { "pack/x.bin", false },
        { "", false },
        { "//x/y", false },
        { "//", false },
        { "https://evil.example/x", false },
        { "/x@evil.example", false },
        { "/a\\b", false },
        { "\\\\host/x", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSafeUrlPath(c.url), c.safe) << '"' << c.url << '"';
}

TEST(PathHelpers, Join)
{
    // joinPath puts exactly one slash between a folder and a name.
    EXPECT_EQ(joinPath("/g", "a/b"), "/g/a/b");
    EXPECT_EQ(joinPath("/g/", "a"), "/g/a");
    EXPECT_EQ(joinPath("/", "a"), "/a");
    EXPECT_EQ(joinPath("rel", "a"), "rel/a");
    EXPECT_EQ(joinPath("", "a"), "a") << "an empty directory must not make the path absolute";
}

TEST(PathHelpers, TakePathsApart)
{
    struct Case {
        std::string path;
        std::string trimmed, last, parent;
        std::vector<std::string> components;
    };
    // Trailing slashes are trimmed except for the root. The parent of a single relative name is
    // ".", and the parent of "a//b" keeps its slash as "a/" because only the last component is cut
    // off. pathComponents skips empty components but keeps "." and "..".
    const std::vector<Case> cases = {
        { "/x/Tarvo2.app", "/x/Tarvo2.app", "Tarvo2.app", "/x", { "x", "Tarvo2.app" } },
        { "/x/Tarvo2.app//", "/x/Tarvo2.app", "Tarvo2.app", "/x", { "x", "Tarvo2.app" } },
        { "/a", "/a", "a", "/", { "a" } },
        { "/", "/", "", "/", {} },
        { "//", "/", "", "/", {} }, // only slashes: the root stays
        { "a", "a", "a", ".", { "a" } },
        { "a/", "a", "a", ".", { "a" } },
        { "a//b", "a//b", "b", "a/", { "a", "b" } }, // an empty component is not a folder of its own
        { "./a/../b", "./a/../b", "b", "./a/..", { ".", "a", "..", "b" } },
        { "", "", "", ".", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE('"' + c.path + '"');
        EXPECT_EQ(withoutTrailingSlashes(c.path), c.trimmed);
        EXPECT_EQ(lastPathComponent(c.path), c.last);
        EXPECT_EQ(parentPath(c.path), c.parent);
        EXPECT_EQ(pathComponents(c.path), c.components);
    }
}

TEST(PathHelpers, WithinFolderAndLinksThatStayInside)
{
    // isWithinFolder compares whole components, so "/rx" is outside "/r".
    EXPECT_TRUE(isWithinFolder("/r", "/r"));
    EXPECT_TRUE(isWithinFolder("/r", "/r/a/b"));
    EXPECT_FALSE(isWithinFolder("/r", "/rx")) << "a sibling that shares the prefix";
    EXPECT_FALSE(isWithinFolder("/r/a", "/r"));
    EXPECT_TRUE(isWithinFolder("/", "/x"));

    struct Case {
        std::string name, target;
        bool inside;
    };
    // The expected results follow from walking the target from the link's folder. For "a/link"
    // with "./.././../x", the depth goes from 1 to 0 at the first "..", stays at ".", then drops
    // to -1 and leaves the folder. With "b/../../x" it goes 1, 2, 1, 0 and ends inside. Absolute
    // and empty targets count as outside.
    const std::vector<Case> cases = {
        { "link", "file", true },
        { "a/link", "../file", true },
        { "link", "../file", false },
        { "a/b/link", "../../x", true },
        { "a/b/link", "../../../x", false },
        { "a/link", "./.././../x", false },
        { "a/link", "b/../../x", true }, // down then up: still inside
        { "link", "/etc/passwd", false },
        { "link", "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(linkStaysInside(c.name, c.target), c.inside) << c.name << " -> " << c.target;
}

TEST(PathHelpers, RealPathResolvesLinks)
{
    test::TempDir dir;
    test::writeFile(dir.file("file"), "x");
    // The link's target is relative, so realPath must resolve it against the link's folder. The
    // "/./link" form also needs its "." removed, and a missing file gives no value.
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    const std::optional<std::string> real = realPath(dir.file("file"));
    ASSERT_TRUE(real);
    EXPECT_EQ(realPath(dir.file("link")), real);
    EXPECT_EQ(realPath(dir.path() + "/./link"), real);
    EXPECT_FALSE(realPath(dir.file("missing")));
}

} // namespace
} // namespace tarvo2
