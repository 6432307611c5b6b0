/*
 * Builds the framework-style app tree that its header describes, writing five files with fixed
 * modes and then adding the links; writeFile comes from the temp-dir support.
 */
#include "support/build_trees.h"

#include "support/temp_dir.h"

#include <filesystem>

namespace tarvo2::test {

namespace fs = std::filesystem;

void makeFrameworkApp(const std::string& root)
{
    const std::string framework = root + "/Game.app/Contents/Frameworks/Engine.framework/";
    // Setting the mode after writing gives each file exactly the given permission bits, whatever
    // the umask left.
    auto add = [](const std::string& path, const std::string& content, fs::perms mode) {
        writeFile(path, content);
        fs::permissions(path, mode);
    };
    add(root + "/Game.app/Contents/Info.plist", "<plist><dict/></plist>", fs::perms(0644));
    add(root + "/Game.app/Contents/MacOS/Game", "game program", fs::perms(0755));
    add(framework + "Versions/A/Engine", "engine library", fs::perms(0755));
    add(framework + "Versions/A/Resources/Info.plist", "<plist>engine</plist>", fs::perms(0644));
    add(root + "/Game.app/Contents/Resources/maps/ova.pak", "ova", fs::perms(0644));
    // Every link target is relative, so each link resolves from its own folder and still works
    // after the tree is copied. Engine and Resources resolve through Current, which takes two
    // hops.
    fs::create_directory_symlink("A", framework + "Versions/Current");
    fs::create_symlink("Versions/Current/Engine", framework + "Engine");
    fs::create_directory_symlink("Versions/Current/Resources", framework + "Resources");
    fs::create_directories(root + "/shared");
    fs::create_directory_symlink("../Game.app/Contents/Resources/maps", root + "/shared/maps");
}

} // namespace tarvo2::test
