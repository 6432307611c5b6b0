#pragma once

#include "core/launcher.h"
#include "core/release/manifest.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvo2 {

class Launcher;

// Everything the self-update takes from the platform, one replaceable piece per step, so that a
// test can make any step fail. realSelfUpdateEnv() fills it for the running program.
struct SelfUpdateEnv {
    std::string bundlePath; // B: the installed Name.app, or a folder without ".app"
    std::string executablePath; // the running program inside B
    // The program lies in the standard layout that a system package installs (installedByPackage):
    // the package manager owns it, so it is never replaced, but a new build is announced.
    bool packageManaged = false;
    std::string trustedKey; // PEM public key that new builds must be sealed with
    std::string tempDir; // where the work folder is made; empty: $TMPDIR, else /tmp
    std::chrono::milliseconds relaunchWait { 30000 };

    std::function<bool(const std::string& bundle)> canReplace;
    std::function<bool(const std::string& zip, const std::string& folder)> unpack;
    std::function<bool(const std::string& bundle, const std::string& key)> verify;
    std::function<bool(const std::string& from, const std::string& to)> copy;
    std::function<bool(const std::string& a, const std::string& b)> exchange;
    std::function<bool(const std::string& from, const std::string& to)> rename;
    // Starts the executable detached with the environment and calls `done` once, from any thread
    // and at any time (also never), with whether it started.
    std::function<void(const std::string& executable, std::vector<std::string> environment,
        std::function<void(bool started)> done)>
        relaunch;

    // The platform pieces filled in; bundlePath, executablePath and trustedKey left empty.
    SelfUpdateEnv();
};

// What the self-update works with, as the update run has its RunContext: the parts it uses and
// the game probe, given by the launcher whose run it follows (selfUpdateContextOf).
struct SelfUpdateContext {
    Transport& transport;
    Host& host;
    DiagnosticLog& log;
    std::string gameDir;
    // Whether the game runs now; asked on the main thread.
    std::function<bool()> gameRunning;
};

// The environment of the running launcher: its bundle from /proc/self/exe and the built-in key.
SelfUpdateEnv realSelfUpdateEnv();

// Looks at the manifest's launcher offer and, when it is another build and the bundle may be
// replaced, downloads, unpacks and verifies it, swaps it into the place of the installed bundle,
// starts it: HandingOver, and the launcher then hands over to it. Waiting while the game runs,
// NoOffer without a well-formed offer, Stay otherwise. Runs on the update run's thread, never on
// the main thread; shows no error text (only the update link). Removes stale work folders first
// (removeStaleWorkFolders), offer or not.
SelfUpdateOutcome updateSelf(
    const SelfUpdateContext& context, const ManifestPtr& manifest, const SelfUpdateEnv& env);

// The work folders that a self-update killed half way leaves in `tempDir` (empty: $TMPDIR, else
// /tmp): this user's own folders "tarvo2-launcher.XXXXXX" in which nothing has changed for
// `maxAge`, removed with everything in them. Others' folders and links are left alone.
void removeStaleWorkFolders(const std::string& tempDir, std::chrono::seconds maxAge = std::chrono::hours(1));

// The context of `launcher`'s self-update: its transport, host, log, game folder and game probe.
SelfUpdateContext selfUpdateContextOf(Launcher& launcher);

// Installs updateSelf with realSelfUpdateEnv() as the launcher's self-updater.
void attachSelfUpdater(Launcher& launcher);

} // namespace tarvo2
