#include "core/disk/info_plist.h"

#include "support/plist_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo2 {
namespace {

using test::binaryPlistOfStrings;

std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">"
        + body + "</plist>\n";
}

// One reader for the game start and the self-update. Before it, the game start took a name with a
// NUL byte and started the program named by the part before it, while the self-update refused the
// same bundle; the rows marked so are those cases.
TEST(InfoPlist, ReadsTheExecutableTheSameWayForEveryCaller)
{
    const std::string kNoName = "Uygulama paketinde geçerli bir CFBundleExecutable yok";
    const std::string kDamaged = "Uygulama paketinin Info.plist dosyası bozuk";
    const std::string kUnreadable = "Uygulama paketinin Info.plist dosyası okunamadı";
    struct Case {
        const char* name;
        std::optional<std::string> plist; // nullopt: no Info.plist at all
        std::optional<std::string> value; // infoPlistString(CFBundleExecutable)
        std::optional<PlistFailure> failure; // why not
        std::string executableOrReason; // bundleExecutable: path below the bundle, or the reason
    };
    const std::vector<Case> cases = {
        { "xml", xmlPlist("<dict><key>CFBundleExecutable</key><string>Tarvo2</string></dict>"), "Tarvo2",
            std::nullopt, "/Contents/MacOS/Tarvo2" },
        { "binary",
            binaryPlistOfStrings(
                { { "CFBundleIdentifier", "ornek.oyun" }, { "CFBundleExecutable", "Tarvo2 Launcher" } }),
            "Tarvo2 Launcher", std::nullopt, "/Contents/MacOS/Tarvo2 Launcher" },
        { "a name in a folder below MacOS",
            xmlPlist("<dict><key>CFBundleExecutable</key><string>bin/Tarvo2</string></dict>"), "bin/Tarvo2",
            std::nullopt, "/Contents/MacOS/bin/Tarvo2" },
        // Used to differ: the game start cut the name at the NUL byte.
        { "a NUL byte in a binary name",
            binaryPlistOfStrings({ { "CFBundleExecutable", std::string("sh\0Tarvo2", 9) } }), std::nullopt,
            PlistFailure::NoString, kNoName },
        { "a name that climbs out",
            xmlPlist("<dict><key>CFBundleExecutable</key><string>../../bin/sh</string></dict>"),
            "../../bin/sh", std::nullopt, kNoName },
        { "an absolute name", xmlPlist("<dict><key>CFBundleExecutable</key><string>/bin/sh</string></dict>"),
            "/bin/sh", std::nullopt, kNoName },
        { "an empty name", xmlPlist("<dict><key>CFBundleExecutable</key><string></string></dict>"), "",
            std::nullopt, kNoName },
        { "a number", xmlPlist("<dict><key>CFBundleExecutable</key><integer>7</integer></dict>"),
            std::nullopt, PlistFailure::NoString, kNoName },
        { "no name", xmlPlist("<dict><key>CFBundleIdentifier</key><string>x</string></dict>"), std::nullopt,
            PlistFailure::NoString, kNoName },
        { "an array at the top", xmlPlist("<array><string>Tarvo2</string></array>"), std::nullopt,
            PlistFailure::Damaged, kDamaged },
        { "cut short", std::string("<plist><dict><key>CFBundleExecutable"), std::nullopt,
            PlistFailure::Damaged, kDamaged },
        { "empty", std::string(), std::nullopt, PlistFailure::Unreadable, kUnreadable },
        { "missing", std::nullopt, std::nullopt, PlistFailure::Unreadable, kUnreadable },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string bundle = dir.file("Game.app");
        if (c.plist)
            test::writeFile(bundle + "/Contents/Info.plist", *c.plist);
        PlistFailure failure = PlistFailure::Unreadable;
        if (!c.failure)
            failure = PlistFailure::Damaged; // must stay untouched on success
        EXPECT_EQ(infoPlistString(bundle + "/Contents/Info.plist", "CFBundleExecutable", &failure), c.value);
        EXPECT_EQ(failure, c.failure.value_or(PlistFailure::Damaged));

        std::string error;
        std::optional<std::string> executable = bundleExecutable(bundle, &error);
        if (c.executableOrReason.starts_with("/")) {
            EXPECT_EQ(executable, bundle + c.executableOrReason);
        } else {
            EXPECT_EQ(executable, std::nullopt);
            EXPECT_EQ(error, c.executableOrReason);
        }
    }
}

} // namespace
} // namespace tarvo2
