/*
 * Test helpers that lay out an app bundle on disk, seal it with a key pair and pack it into a zip,
 * checking each step with gtest. makeBundle writes an Info.plist built by infoPlistXml, an
 * executable with mode 0755, a resource file and a relative link to it. sealWith and packInto then
 * work on that tree and fail the calling test with the error text they get back. packWithExtra
 * rebuilds the archive entry by entry so a test can append entries of its own, and freshKeys
 * returns a key pair, or empty keys after recording a failure. An ASSERT inside these void helpers
 * returns only from the helper, not from the calling test.
 */
#pragma once

// Builds launcher bundles and their archives on disk for the self-update tests.

#include "selfupdate/archive.h"
#include "selfupdate/seal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo2::test {

// A null executable leaves the CFBundleExecutable key out entirely, so a test can build a plist
// without it; the version entry is always written.
inline std::string infoPlistXml(const std::string* executable, const std::string& version = "2.1.0")
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n";
    if (executable)
        xml += "  <key>CFBundleExecutable</key>\n  <string>" + *executable + "</string>\n";
    xml += "  <key>CFBundleShortVersionString</key>\n  <string>" + version
        + "</string>\n"
          "</dict>\n</plist>\n";
    return xml;
}

// A bundle at `path` (".../Name.app") whose executable Contents/MacOS/<executable> holds
// `program`, plus a resource file and a link into the bundle.
inline void makeBundle(
    const std::string& path, const std::string& program, const std::string& executable = "Tarvo2")
{
    writeFile(path + "/Contents/Info.plist", infoPlistXml(&executable));
    writeFile(path + "/Contents/MacOS/" + executable, program);
    // Sets 0755 explicitly so the executable bits do not depend on the umask the test runs under.
    ASSERT_EQ(chmod((path + "/Contents/MacOS/" + executable).c_str(), 0755), 0);
    writeFile(path + "/Contents/Resources/feature.txt", "özellikler\n");
    // The target is relative to Contents, so the link resolves to the resource file inside the
    // bundle and keeps working after the bundle is copied or moved.
    ASSERT_EQ(symlink("Resources/feature.txt", (path + "/Contents/current-feature").c_str()), 0);
}

inline void sealWith(const std::string& bundle, const SealKeys& keys)
{
    std::string error;
    // The error text is added to the failure message and only shows when sealing fails.
    ASSERT_TRUE(sealBundle(bundle, keys.privatePem, &error)) << error;
}

inline void packInto(const std::string& bundle, const std::string& zip)
{
    std::string error;
    ASSERT_TRUE(packDirectory(bundle, zip, &error)) << error;
}

// Like packInto, then lets `extra` add entries of its own after the bundle's.
inline void packWithExtra(
    const std::string& bundle, const std::string& zip, const std::function<void(ZipWriter&)>& extra)
{
    namespace fs = std::filesystem;
    ZipWriter writer;
    ASSERT_TRUE(writer.open(zip));
    std::string top = fs::path(bundle).filename().string();
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path());
    // recursive_directory_iterator gives no defined order, so sorting keeps the entry order the
    // same on every run.
    std::sort(paths.begin(), paths.end());
    // The top folder entry comes first, named after the bundle's last component, so
    // "/tmp/x/Tarvo2.app" gives "Tarvo2.app" and every later name starts with "Tarvo2.app/".
    ASSERT_TRUE(writer.addDirectory(top));
    for (const auto& p : paths) {
        std::string name = top + "/" + p.lexically_relative(bundle).string();
        struct stat st { };
        // Uses lstat rather than stat so a symlink is stored as a link with its target text, not
        // as the file it points to.
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode))
            ASSERT_TRUE(writer.addSymlink(name, fs::read_symlink(p).string()));
        else if (S_ISDIR(st.st_mode))
            ASSERT_TRUE(writer.addDirectory(name, st.st_mode & 07777));
        else
            ASSERT_TRUE(writer.addFile(name, readFile(p.string()), st.st_mode & 07777));
    }
    // Runs after every bundle entry and before close, so whatever it adds lands at the end of the
    // archive.
    extra(writer);
    ASSERT_TRUE(writer.close());
}

inline SealKeys freshKeys()
{
    std::string error;
    auto keys = generateSealKeys(&error);
    EXPECT_TRUE(keys) << error;
    // EXPECT rather than ASSERT: the test goes on, with default-constructed keys, after the
    // failure is recorded.
    return keys ? *keys : SealKeys {};
}

} // namespace tarvo2::test
