#include "launch/play.h"

#include "core/atomic_file.h"
#include "core/env.h"
#include "core/launcher.h"
#include "core/paths.h"

#include <plist/plist.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>

extern char** environ;

namespace tarvo2 {

namespace {

std::string withoutTrailingSlashes(const std::string& path)
{
    std::string result = path;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

bool hasName(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Frees a plist tree when it goes out of scope.
struct PlistHolder {
    plist_t node = nullptr;
    ~PlistHolder()
    {
        if (node)
            plist_free(node);
    }
};

// Owns the attributes and file actions of one posix_spawn call.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool haveAttr = false;
    bool haveActions = false;
    ~SpawnSetup()
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (haveAttr)
            posix_spawnattr_destroy(&attr);
    }
};

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Why a program did not start. The shared texts cover the file system; a start adds the case of
// a file that is there but is no program this system can run.
std::string startErrorText(int err)
{
    if (err == ENOEXEC)
        return "Dosya bu sistemde çalıştırılabilen bir program değil";
    return errnoText(err);
}

}  // namespace

std::string deletingLastPathComponent(const std::string& path)
{
    const std::string trimmed = withoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::optional<std::string> findBundle(const std::string& fullPath)
{
    std::string candidate = fullPath;
    if (candidate.size() >= 2) {
        do {
            if (pathExtension(candidate) == "app")
                break;
            candidate = deletingLastPathComponent(candidate);
        } while (candidate.size() >= 2);
    }
    if (pathExtension(candidate) == "app")
        return candidate;
    return std::nullopt;
}

std::vector<std::string> gameEnvironment(const char* const* base, const std::string& dir, const std::string& endpoint)
{
    std::vector<std::string> environment;
    for (const char* const* entry = base; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (hasName(text, "VUREK2_DATA") || hasName(text, "VUREK2_ENDPOINT"))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("VUREK2_DATA=" + dir);
    environment.push_back("VUREK2_ENDPOINT=" + endpoint);
    return environment;
}

std::vector<std::string> gameEnvironment(const std::string& dir)
{
    return gameEnvironment(environ, dir, defaultGameEndpoint());
}

std::optional<std::string> bundleExecutable(const std::string& bundle, std::string* error)
{
    const std::string contents = joinPath(bundle, "Contents");
    std::string bytes;
    if (!readWholeFile(joinPath(contents, "Info.plist"), bytes, size_t(16) << 20) || bytes.empty()) {
        setError(error, "Uygulama paketinin Info.plist dosyası okunamadı");
        return std::nullopt;
    }
    PlistHolder root;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root.node);
    if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) {
        setError(error, "Uygulama paketinin Info.plist dosyası bozuk");
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(root.node, "CFBundleExecutable");
    uint64_t length = 0;
    const char* name = item && plist_get_node_type(item) == PLIST_STRING ? plist_get_string_ptr(item, &length) : nullptr;
    // The name must stay inside Contents/MacOS: the same rule as every path taken from a download.
    if (!name || !isSafeRelativePath(std::string(name, length))) {
        setError(error, "Uygulama paketinde geçerli bir CFBundleExecutable yok");
        return std::nullopt;
    }
    return joinPath(joinPath(contents, "MacOS"), std::string(name, length));
}

std::optional<pid_t> spawnDetached(const std::string& executable, const std::string& workingDirectory,
    const std::vector<std::string>& environment, std::string* error)
{
    // Everything the child needs is prepared before it exists. glibc's posix_spawn runs the child
    // in the parent's memory until exec and hands an exec failure (with its errno) back as the
    // return value, so a program that does not start is reported here, synchronously.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};

    auto failed = [error](int code) -> std::optional<pid_t> {
        setError(error, startErrorText(code));
        return std::nullopt;
    };

    SpawnSetup setup;
    int rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0)
        return failed(rc);
    setup.haveAttr = true;
    rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0)
        return failed(rc);
    setup.haveActions = true;

    // A new session: no controlling terminal, no hang-up when ours closes. Signals that this
    // process blocks or ignores (the network library ignores SIGPIPE) are not passed on.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc == 0 && !workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str());
    if (rc != 0)
        return failed(rc);

    pid_t pid = 0;
    rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv, envp.data());
    if (rc != 0)
        return failed(rc);
    return pid;
}

void play(Launcher& launcher)
{
    ManifestPtr list = launcher.list();
    if (!launcher.ready() || !list || launcher.busy() || launcher.playing())
        return;
    Host& host = launcher.host();
    launcher.setPlaying(true);
    launcher.setReady(false);
    host.setPlayEnabled(false);

    const std::string dir = launcher.dir();
    const std::string fullPath = joinPath(dir, list->run);
    const std::optional<std::string> bundle = findBundle(fullPath);
    const std::vector<std::string> environment = gameEnvironment(dir);

    std::string error;
    if (bundle) {
        // An opened application starts in "/", as it would from the desktop.
        std::optional<std::string> executable = bundleExecutable(*bundle, &error);
        if (executable && spawnDetached(*executable, "/", environment, &error)) {
            host.terminate();
            return;
        }
        launcher.fail(kGameStartFailed + error);
        host.runOnMain([&launcher] {
            launcher.host().setPlayEnabled(true);
            launcher.setReady(true);
            launcher.setPlaying(false);
        });
        return;
    }

    if (spawnDetached(fullPath, dir, environment, &error)) {
        host.terminate();
        return;
    }
    launcher.setPlaying(false);
    launcher.fail(kGameStartFailed + error);
}

}  // namespace tarvo2
