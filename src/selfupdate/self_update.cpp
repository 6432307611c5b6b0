#include "selfupdate/self_update.h"

#include "core/base/digest.h"
#include "core/base/env.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/disk/detached_process.h"
#include "core/disk/info_plist.h"
#include "core/launcher.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/seal.h"
#include "selfupdate/self_record.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace tarvo2 {

SelfUpdateEnv::SelfUpdateEnv()
    : canReplace([](const std::string& bundle) { return canReplaceBundle(bundle); })
    , unpack([](const std::string& zip, const std::string& folder) { return unpackZip(zip, folder); })
    , verify([](const std::string& bundle, const std::string& key) { return verifySeal(bundle, key); })
    , copy([](const std::string& from, const std::string& to) { return copyTree(from, to); })
    , exchange([](const std::string& a, const std::string& b) { return exchangePaths(a, b); })
    , rename([](const std::string& from, const std::string& to) { return renamePath(from, to); })
    , relaunch([](const std::string& executable, std::vector<std::string> environment,
                   std::function<void(bool)> done) {
        // Started like the game, in our working directory (a relative game folder stays the same).
        done(spawnDetached(executable, "", environment, nullptr).has_value());
    })
{
}

SelfUpdateEnv realSelfUpdateEnv()
{
    SelfUpdateEnv env;
    if (auto running = runningBundle()) {
        env.bundlePath = running->bundlePath;
        env.executablePath = running->executablePath;
        env.packageManaged = installedByPackage(running->executablePath);
    }
    env.trustedKey = trustedPublicKey();
    return env;
}

namespace {

struct Offer {
    std::string sha256; // lowercased
    std::string url;
    int64_t size = -1;
};

std::optional<Offer> readOffer(const Manifest* manifest)
{
    if (!manifest || !manifest->launcher || !manifest->launcher->isObject())
        return std::nullopt;
    const JsonValue& entry = *manifest->launcher;
    Offer offer;
    const JsonValue* sha = entry.find("sha256");
    const JsonValue* url = entry.find("url");
    const JsonValue* size = entry.find("size");
    if (!sha || !sha->isString() || !url || !url->isString())
        return std::nullopt;
    offer.sha256 = sha->asString();
    std::transform(offer.sha256.begin(), offer.sha256.end(), offer.sha256.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    offer.url = url->asString();
    offer.size = size && size->isNumber() ? size->asInt64() : -1;
    if (offer.sha256.size() != 64 || !isSafeUrlPath(offer.url) || offer.size < 1)
        return std::nullopt;
    return offer;
}

constexpr std::string_view kWorkFolderPrefix = "tarvo2-launcher.";

std::string workFolderBase(const std::string& tempDir)
{
    if (!tempDir.empty())
        return tempDir;
    return envValue("TMPDIR").value_or("/tmp");
}

// The work folder of one attempt, removed with everything in it on every way out.
class WorkDir {
public:
    explicit WorkDir(const std::string& tempDir)
    {
        const std::string base = workFolderBase(tempDir);
        char buffer[1024];
        int n = std::snprintf(buffer, sizeof buffer, "%s/%sXXXXXX", base.c_str(), kWorkFolderPrefix.data());
        if (n < 0 || size_t(n) >= sizeof buffer)
            return;
        if (mkdtemp(buffer))
            m_path = buffer;
    }
    ~WorkDir()
    {
        if (!m_path.empty())
            removeTree(m_path);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    bool made() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Where the relaunch's answer lands. Shared with the completion, which may come after we have
// stopped waiting (and then writes into a state nobody reads any more).
struct RelaunchState {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> started;
};

bool relaunchAndWait(const SelfUpdateEnv& env, const std::string& executable)
{
    auto state = std::make_shared<RelaunchState>();
    env.relaunch(executable, currentEnvironment(), [state](bool started) {
        std::lock_guard lock(state->mutex);
        if (!state->started)
            state->started = started;
        state->answered.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->answered.wait_for(lock, env.relaunchWait, [&] { return state->started.has_value(); });
    return state->started.value_or(false);
}

// How one look at an offer ended, and why (for the log).
struct Decision {
    enum class Verdict {
        Skip, // nothing to say to the player: the attempt could not begin
        Current, // the running build is the offered one: no link
        ByHand, // the player updates by hand: the link
        Wait, // the game runs: a later check comes back
        Replaced, // the new build runs now
    };
    Verdict verdict;
    std::string why;
};

const char* verdictName(Decision::Verdict verdict)
{
    switch (verdict) {
    case Decision::Verdict::Skip:
        return "skipped";
    case Decision::Verdict::Current:
        return "current";
    case Decision::Verdict::ByHand:
        return "by hand";
    case Decision::Verdict::Wait:
        return "waiting";
    case Decision::Verdict::Replaced:
        return "replaced";
    }
    return "?";
}

Decision byHand(std::string why)
{
    return { Decision::Verdict::ByHand, std::move(why) };
}

// What the record already knows about this offer, when that decides.
std::optional<Decision> decideFromRecord(
    const SelfRecord& record, const Offer& offer, const std::string& running, const SelfUpdateEnv& env)
{
    if (!record.zip || *record.zip != offer.sha256)
        return std::nullopt;
    if (record.exe && *record.exe == running)
        return Decision { Decision::Verdict::Current, "the offer was installed before" };
    if (record.tries >= 1)
        return byHand("an install of this offer was tried before");
    if (record.exe && !env.canReplace(env.bundlePath))
        return byHand("the installed launcher may not be replaced");
    return std::nullopt;
}

// The offered build, downloaded into the work folder, verified by length and digest, unpacked
// and sealed by the trusted key, unchanged since; only then is anything in it read, so that the
// property-list parser sees nothing but sealed input. Then a safe executable name whose digest
// can be taken.
struct FreshBuild {
    std::string bundle; // in the work folder
    std::string executable; // inside `bundle`
    std::string digest; // of `executable`
};

std::variant<FreshBuild, Decision> fetchFreshBuild(
    const SelfUpdateContext& context, const Offer& offer, const SelfUpdateEnv& env, const WorkDir& work)
{
    const std::string archive = work.path() + "/Tarvo2-mac.zip";
    const std::string unpacked = work.path() + "/x";
    FreshBuild fresh;
    fresh.bundle = unpacked + "/" + std::string(lastPathComponent(env.bundlePath));

    postEvent(context.host, Event::of(EventKind::DownloadingLauncher));
    const FileEntry entry("Tarvo2-mac.zip", offer.url, offer.size, offer.sha256);
    if (std::optional<Failure> failure = context.transport.fetchTo(archive, entry))
        return byHand("the download failed: " + describeFailure(*failure));

    if (!env.unpack(archive, unpacked))
        return byHand("the archive could not be unpacked");
    if (!env.verify(fresh.bundle, env.trustedKey))
        return byHand("the build is not sealed by the trusted key");
    std::optional<std::string> executable = bundleExecutable(fresh.bundle);
    std::optional<std::string> digest = executable ? fileSha256Hex(*executable) : std::nullopt;
    if (!digest)
        return byHand("the build has no readable program");
    fresh.executable = std::move(*executable);
    fresh.digest = std::move(*digest);
    return fresh;
}

// Puts the fresh build in place of the installed one: a verified copy beside it, on the same
// file system, then one exchange, or two renames that put the previous build back on failure.
// False when the installed build is unchanged.
bool swapIn(const FreshBuild& fresh, const SelfUpdateEnv& env)
{
    const std::string& bundle = env.bundlePath;
    const std::string staged = bundle + ".new";
    const std::string previous = bundle + ".old";
    removeTree(staged);
    removeTree(previous);
    if (!env.copy(fresh.bundle, staged) || !env.verify(staged, env.trustedKey)) {
        removeTree(staged);
        return false;
    }

    // The copy was written without a sync. Its blocks reach the disk before it becomes the
    // installed build, so that a power loss right after the swap cannot leave a launcher made of
    // unwritten blocks. A failed sync does not stop the update: the swap then is only as durable
    // as the system makes it on its own.
    syncFileSystemOf(staged);

    if (env.exchange(staged, bundle)) {
        removeTree(staged);
        return true;
    }
    if (!env.rename(bundle, previous)) {
        removeTree(staged);
        return false;
    }
    if (!env.rename(staged, bundle)) {
        env.rename(previous, bundle);
        removeTree(staged);
        return false;
    }
    removeTree(previous);
    return true;
}

Decision install(const SelfUpdateContext& context, const Offer& offer, const SelfUpdateEnv& env)
{
    const std::string& bundle = env.bundlePath;
    auto running = fileSha256Hex(env.executablePath);
    if (!running)
        return { Decision::Verdict::Skip, "the running program cannot be read" };
    if (pathExtension(bundle) != "app" && !env.packageManaged)
        return { Decision::Verdict::Skip, "the launcher does not run from a bundle" };

    const std::string& dir = context.gameDir;
    const SelfRecord record = loadSelf(dir);
    if (std::optional<Decision> known = decideFromRecord(record, offer, *running, env))
        return *known;
    const bool sameOffer = record.zip && *record.zip == offer.sha256;

    // Without a key no build can be verified: fetching one would only throw it away, at every
    // run. A launcher that a system package installed belongs to the package manager. Either way
    // the player updates by hand.
    if (env.packageManaged)
        return byHand("a system package installed the launcher");
    if (!isUsablePublicKey(env.trustedKey))
        return byHand("the launcher was built without a trusted key");

    // Never replace the launcher while the game runs; a later poll brings us back here.
    bool gameRuns = false;
    context.host.postAndWait([&] { gameRuns = context.gameRunning(); });
    if (gameRuns)
        return { Decision::Verdict::Wait, "the game runs" };

    WorkDir work(env.tempDir);
    if (!work.made())
        return { Decision::Verdict::Skip, "no work folder could be made" };
    std::variant<FreshBuild, Decision> fetched = fetchFreshBuild(context, offer, env, work);
    if (Decision* refused = std::get_if<Decision>(&fetched))
        return *refused;
    const FreshBuild& fresh = std::get<FreshBuild>(fetched);

    if (fresh.digest == *running) {
        saveSelf(dir, offer.sha256, *running, 0);
        return { Decision::Verdict::Current, "the offered build is the running one" };
    }
    if (!env.canReplace(bundle)) {
        saveSelf(dir, offer.sha256, fresh.digest, 0);
        return byHand("the installed launcher may not be replaced");
    }

    // The attempt is counted before the installed bundle is touched, so that a build that
    // breaks the install is never tried again automatically.
    postEvent(context.host, Event::of(EventKind::InstallingLauncher));
    saveSelf(dir, offer.sha256, fresh.digest, sameOffer ? record.tries + 1 : 1);
    if (!swapIn(fresh, env))
        return byHand("the new build could not be put in place");

    // Start the new build; it stays in place even when this fails.
    if (!relaunchAndWait(env, bundle + fresh.executable.substr(fresh.bundle.size())))
        return byHand("the new build is in place but did not start");
    return { Decision::Verdict::Replaced, "the new build runs" };
}

// What the player sees of the decision, its line in the log, and what it means for the launcher.
SelfUpdateOutcome carryOut(const SelfUpdateContext& context, const Decision& decision)
{
    context.log.write(std::string("self-update ") + verdictName(decision.verdict) + ": " + decision.why);
    switch (decision.verdict) {
    case Decision::Verdict::Skip:
        return SelfUpdateOutcome::Stay;
    case Decision::Verdict::Current:
        showUpdateLink(context.host, false);
        return SelfUpdateOutcome::Stay;
    case Decision::Verdict::ByHand:
        showUpdateLink(context.host, true);
        return SelfUpdateOutcome::Stay;
    case Decision::Verdict::Wait:
        return SelfUpdateOutcome::Waiting;
    case Decision::Verdict::Replaced:
        return SelfUpdateOutcome::HandingOver;
    }
    return SelfUpdateOutcome::Stay;
}

} // namespace

void removeStaleWorkFolders(const std::string& tempDir, std::chrono::seconds maxAge)
{
    const std::string base = workFolderBase(tempDir);
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return;
    const time_t now = time(nullptr);
    std::vector<std::string> stale;
    while (dirent* d = readdir(dir)) {
        const std::string_view name = d->d_name;
        // mkdtemp replaced exactly six X after the prefix.
        if (name.size() != kWorkFolderPrefix.size() + 6 || !name.starts_with(kWorkFolderPrefix))
            continue;
        const std::string path = base + "/" + std::string(name);
        struct stat st { };
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        // A download in progress keeps touching its archive, not the folder.
        time_t newest = st.st_mtime;
        if (DIR* inside = opendir(path.c_str())) {
            while (dirent* e = readdir(inside)) {
                const std::string_view entry = e->d_name;
                struct stat child { };
                if (entry != "." && entry != ".."
                    && fstatat(dirfd(inside), e->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0)
                    newest = std::max(newest, child.st_mtime);
            }
            closedir(inside);
        }
        if (now - newest >= maxAge.count())
            stale.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : stale)
        removeTree(path);
}

SelfUpdateOutcome updateSelf(
    const SelfUpdateContext& context, const ManifestPtr& manifest, const SelfUpdateEnv& env)
{
    // What a killed attempt left (after a zip bomb, gigabytes) is gone before anything else.
    removeStaleWorkFolders(env.tempDir);

    // Only a complete, well-formed offer is looked at.
    auto offer = readOffer(manifest.get());
    if (!offer)
        return SelfUpdateOutcome::NoOffer;
    try {
        return carryOut(context, install(context, *offer, env));
    } catch (...) {
        // Out of memory or a library throwing: the work folder is already gone; keep running.
        return SelfUpdateOutcome::Stay;
    }
}

SelfUpdateContext selfUpdateContextOf(Launcher& launcher)
{
    return SelfUpdateContext {
        .transport = launcher.transport(),
        .host = launcher.host(),
        .log = launcher.log(),
        .gameDir = launcher.config().gameDir,
        .gameRunning = [&launcher] { return launcher.gameRunning(); },
    };
}

void attachSelfUpdater(Launcher& launcher)
{
    auto env = std::make_shared<const SelfUpdateEnv>(realSelfUpdateEnv());
    launcher.setSelfUpdater([context = selfUpdateContextOf(launcher), env](
                                const ManifestPtr& manifest) { return updateSelf(context, manifest, *env); });
}

} // namespace tarvo2
