// A downloaded launcher archive: unpack it into a fresh folder and make sure nothing landed
// outside that folder, whatever the archive says.

#include "fuzz_support.h"

#include "selfupdate/archive.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Whether path, with every link resolved, lies in root (canonical).
bool resolvesInside(const std::string& root, const std::string& path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return true; // dangling: leads nowhere, so nothing outside is reachable through it
    std::string r = resolved;
    return r == root || r.compare(0, root.size() + 1, root + "/") == 0;
}

// Every link below dir resolves inside root.
bool linksStayInside(const std::string& root, const std::string& dir)
{
    for (const std::string& name : tarvo2::fuzz::listDir(dir)) {
        std::string path = dir + "/" + name;
        struct stat st { };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode) && !resolvesInside(root, path))
            return false;
        if (S_ISDIR(st.st_mode) && !linksStayInside(root, path))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string base = tarvo2::fuzz::freshDir("zip");
    const std::string zip = tarvo2::fuzz::freshDir("archive") + "/launcher.zip";
    tarvo2::fuzz::writeBytes(zip, tarvo2::fuzz::asView(data, size));
    if (mkdir((base + "/a").c_str(), 0700) != 0)
        tarvo2::fuzz::fail("mkdir");
    const std::string target = base + "/a/target";

    std::string error;
    bool ok = tarvo2::unpackZip(zip, target, &error);
    FUZZ_CHECK(ok || !error.empty());

    // Nothing beside the target folder, also after a refusal.
    FUZZ_CHECK(tarvo2::fuzz::listDir(base) == std::vector<std::string> { "a" });
    FUZZ_CHECK(tarvo2::fuzz::listDir(base + "/a") == std::vector<std::string> { "target" });
    // Nothing next to the work folders of this process either (absolute names).
    FUZZ_CHECK(
        tarvo2::fuzz::listDir(tarvo2::fuzz::processDir()) == (std::vector<std::string> { "archive", "zip" }));
    struct stat st { };
    FUZZ_CHECK(lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode));

    // An archive that unpacked offers no way out through its links.
    if (ok) {
        char resolved[PATH_MAX];
        FUZZ_CHECK(realpath(target.c_str(), resolved));
        FUZZ_CHECK(linksStayInside(resolved, target));
    }
    tarvo2::fuzz::removeAll(base);
    return 0;
}
