#include "core/disk/atomic_file.h"

#include "core/base/failure.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {
namespace {

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path)
{
    struct stat st { };
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(WriteFileAtomically, CreatesAndReplacesWithoutLeftovers)
{
    test::TempDir dir;
    const std::string path = dir.file("launcher-state.json");
    std::string error = "stale";
    ASSERT_TRUE(writeFileAtomically(path, "first", &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0644u) << "a new file is readable by others, like any game file";

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(writeFileAtomically(path, std::string(300000, 'x')));
    EXPECT_EQ(test::readFile(path), std::string(300000, 'x'));
    EXPECT_EQ(modeOf(path), 0600u) << "the replaced file's mode is kept";

    const std::string longName = dir.file(std::string(250, 'n'));
    ASSERT_TRUE(writeFileAtomically(longName, "long")) << "a legal name however long";
    EXPECT_EQ(test::readFile(longName), "long");
    std::filesystem::remove(longName);

    ASSERT_TRUE(writeFileAtomically(path, ""));
    EXPECT_EQ(test::readFile(path), "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string> { "launcher-state.json" })
        << "no temporary left behind";
}

TEST(WriteFileAtomically, FailureLeavesTheOldStateAndSaysWhy)
{
    test::TempDir dir;
    struct Case {
        const char* why;
        std::string path;
        std::string error;
    };
    test::writeFile(dir.file("plain"), "old");
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
    test::writeFile(dir.file("folder/inside"), "kept");
    const std::vector<Case> cases = {
        { "missing folder", dir.file("missing/file"), "Dosya ya da klasör bulunamadı" },
        { "folder in the way", dir.file("folder"), "Dosyanın yerinde bir klasör var" },
        { "file used as a folder", dir.file("plain/file"), "Yoldaki bir öğe klasör değil" },
        { "name too long", dir.file(std::string(300, 'n')), "Dosya adı çok uzun" },
        { "empty path", "", "Dosya ya da klasör bulunamadı" },
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(writeFileAtomically(c.path, "new", &error)) << c.why;
        EXPECT_EQ(error, c.error) << c.why;
    }
    EXPECT_EQ(test::readFile(dir.file("plain")), "old");
    EXPECT_EQ(test::readFile(dir.file("folder/inside")), "kept");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string> { "folder", "plain" }));
    EXPECT_EQ(namesIn(dir.file("folder")), std::vector<std::string> { "inside" });
    EXPECT_FALSE(writeFileAtomically(dir.file("missing/file"), "x", nullptr)) << "no out-parameter";

    if (geteuid() != 0) {
        const std::string locked = dir.file("locked");
        ASSERT_TRUE(std::filesystem::create_directory(locked));
        ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
        std::string error;
        EXPECT_FALSE(writeFileAtomically(locked + "/f", "x", &error));
        EXPECT_EQ(error, "Erişim izni yok");
    }
}

TEST(SyncFileSystemOf, SyncsThroughFilesAndFoldersAndNamesWhatIsMissing)
{
    test::TempDir dir;
    test::writeFile(dir.file("file"), "x");
    struct Case {
        const char* why;
        std::string path;
        bool ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "folder", dir.path(), true, "" },
        { "file", dir.file("file"), true, "" },
        { "missing", dir.file("missing"), false, "Dosya ya da klasör bulunamadı" },
        { "empty path", "", false, "Dosya ya da klasör bulunamadı" },
    };
    for (const Case& c : cases) {
        std::string error = "stale";
        EXPECT_EQ(syncFileSystemOf(c.path, &error), c.ok) << c.why;
        EXPECT_EQ(error, c.error) << c.why;
    }
    EXPECT_FALSE(syncFileSystemOf(dir.file("missing"))) << "no out-parameter";
}

TEST(ReadWholeFile, ReadsFilesOfEveryKind)
{
    test::TempDir dir;
    std::string out = "stale";
    EXPECT_FALSE(readWholeFile(dir.file("missing"), out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(readWholeFile(dir.path(), out)) << "a directory";

    const std::string bytes = std::string("a\0b", 3) + std::string(100000, 'z');
    test::writeFile(dir.file("f"), bytes);
    ASSERT_TRUE(readWholeFile(dir.file("f"), out));
    EXPECT_EQ(out, bytes);
    EXPECT_GE(out.capacity(), out.size() + 64) << "room for parsers that read past the end";

    EXPECT_TRUE(readWholeFile(dir.file("f"), out, bytes.size()));
    EXPECT_FALSE(readWholeFile(dir.file("f"), out, bytes.size() - 1)) << "a longer file is refused, not cut";
    EXPECT_EQ(out, "");

    test::writeFile(dir.file("empty"), "");
    EXPECT_TRUE(readWholeFile(dir.file("empty"), out));
    EXPECT_EQ(out, "");

    // Files that report no length still read whole.
    ASSERT_TRUE(readWholeFile("/proc/self/status", out));
    EXPECT_NE(out.find("Pid:"), std::string::npos);
}

TEST(ErrnoText, TurkishForWhatAPlayerMeets)
{
    struct Case {
        int err;
        std::string text;
    };
    const std::vector<Case> cases = {
        { ENOSPC, "Diskte yeterli boş yer yok" },
        { EACCES, "Erişim izni yok" },
        { EPERM, "Erişim izni yok" },
        { ENOENT, "Dosya ya da klasör bulunamadı" },
        { EROFS, "Disk salt okunur" },
        { EDQUOT, "Disk kotası doldu" },
        { EISDIR, "Dosyanın yerinde bir klasör var" },
        { ENOTDIR, "Yoldaki bir öğe klasör değil" },
        { EEXIST, "Dosya zaten var" },
        { EIO, "Disk okunurken ya da yazılırken bir giriş/çıkış hatası oluştu" },
        { EMFILE, "Açık dosya sınırına ulaşıldı" },
        { ENAMETOOLONG, "Dosya adı çok uzun" },
        { EBUSY, "Dosya ya da klasör kullanımda" },
        { ETXTBSY, "Dosya çalışan bir program tarafından kullanılıyor" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(errnoText(c.err), c.text) << c.err;
    EXPECT_EQ(errnoText(EHOSTDOWN).rfind("Sistem hatası " + std::to_string(EHOSTDOWN) + ": ", 0), 0u)
        << errnoText(EHOSTDOWN);
}

} // namespace
} // namespace tarvo2

TEST(RemoveLeftoverTemporaries, RemovesOnlyTheFilesOwnTemporaries)
{
    tarvo2::test::TempDir dir;
    const std::string target = dir.file("launcher-state.json");
    const std::vector<std::pair<std::string, bool>> files = {
        { ".launcher-state.json..tmp-Ab12Cd", true }, // what a killed save leaves
        { ".launcher-state.json..tmp-Ab12C", false }, // not the mkstemp shape
        { ".launcher-state.json..tmp-Ab12Cde", false },
        { ".launcher-state.json.tmp-Ab12Cd", false }, // a name a release could list
        { ".last-update.txt..tmp-Ab12Cd", false }, // another file's temporary
        { "launcher-state.json", false },
        { "launcher-state.json.part", false },
    };
    for (const auto& [name, removed] : files)
        tarvo2::test::writeFile(dir.file(name), "x");

    tarvo2::removeLeftoverTemporaries(target);

    for (const auto& [name, removed] : files)
        EXPECT_EQ(tarvo2::test::exists(dir.file(name)), !removed) << name;

    // Several files of one folder at once: the temporaries of the named files only.
    for (const char* name : { ".a..tmp-000000", ".b..tmp-111111", ".c..tmp-222222", "a" })
        tarvo2::test::writeFile(dir.file(name), "x");
    tarvo2::removeLeftoverTemporaries(dir.path(), { "a", "b", "missing" });
    EXPECT_FALSE(tarvo2::test::exists(dir.file(".a..tmp-000000")));
    EXPECT_FALSE(tarvo2::test::exists(dir.file(".b..tmp-111111")));
    EXPECT_TRUE(tarvo2::test::exists(dir.file(".c..tmp-222222")));
    EXPECT_TRUE(tarvo2::test::exists(dir.file("a")));
}

// A temporary is a new file of its own, never a name that a release can list or that another
// writer holds, and it is gone unless it was put in place.
TEST(TemporaryFile, IsExclusiveUnlistableAndCleansUp)
{
    tarvo2::test::TempDir dir;
    const std::string target = dir.file("data/pak");
    tarvo2::test::writeFile(target, "old");
    tarvo2::test::writeFile(target + ".part", "a listed file named like a part file");
    {
        tarvo2::TemporaryFile first(target);
        tarvo2::TemporaryFile second(target);
        ASSERT_TRUE(first.valid() && second.valid());
        EXPECT_NE(first.path(), second.path());
        for (const tarvo2::TemporaryFile* temp : { &first, &second }) {
            const std::string name = std::filesystem::path(temp->path()).filename().string();
            EXPECT_EQ(std::filesystem::path(temp->path()).parent_path(), dir.file("data"));
            EXPECT_NE(name.find(".."), std::string::npos) << name << " could be listed by a release";
            EXPECT_EQ(tarvo2::test::readFile(temp->path()), "");
        }
        ASSERT_EQ(::write(first.fd(), "new", 3), 3);
        // Whatever now takes the temporary's name, the file written is the one that is placed.
        EXPECT_EQ(first.close(), 0);
        EXPECT_EQ(first.close(), 0) << "closing twice is harmless";
        EXPECT_EQ(first.placeAt(target), 0);
        EXPECT_EQ(tarvo2::test::readFile(target), "new");
    }
    EXPECT_EQ(tarvo2::test::leftoverTemporaries(dir.path()), std::vector<std::string> {})
        << "the unplaced one is removed";
    EXPECT_EQ(tarvo2::test::readFile(target + ".part"), "a listed file named like a part file");

    tarvo2::TemporaryFile nowhere(dir.file("missing/f"));
    EXPECT_FALSE(nowhere.valid());
    EXPECT_EQ(nowhere.error(), ENOENT);
    EXPECT_EQ(nowhere.fd(), -1);
}
