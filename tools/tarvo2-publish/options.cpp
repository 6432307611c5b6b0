// The command line of a publication, read through the tools' option table.
#include "release_plan.h"

#include "chunks.h"
#include "common/options.h"
#include "core/base/digest.h"
#include "core/base/env.h"
#include "core/base/failure.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/disk/info_plist.h"
#include "core/release/manifest.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "releases.h"
#include "selfupdate/archive.h"
#include "selfupdate/bundle.h"
#include "selfupdate/seal.h"
#include "upload.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvo2::publish {

namespace fs = std::filesystem;

namespace {

// Handles the three chunk options. Any name other than --chunks-from and --chunk-size is read as
// --chunk-level.
bool parseChunkOption(
    const std::string& name, const std::string& text, publish::ChunkOptions& chunks, std::string& problem)
{
    if (name == "--chunks-from") {
        // A size of zero is refused even though it parses.
        if (!publish::parseSize(text, chunks.fromSize) || chunks.fromSize == 0) {
            problem = "--chunks-from bir boyut ister (örneğin 4M): " + text;
            return false;
        }
        return true;
    }
    if (name == "--chunk-size") {
        uint64_t average = 0;
        const std::optional<ChunkRule> rule
            = publish::parseSize(text, average) ? publish::chunkRuleOf(average) : std::nullopt;
        if (!rule) {
            problem
                = "--chunk-size 16K ile 1M arasında ikinin kuvveti bir boyut ister (örneğin 32K): " + text;
            return false;
        }
        chunks.rule = *rule;
        return true;
    }
    char* end = nullptr;
    // The empty check is needed because strtol leaves end at the start of empty text. "3x" fails
    // on the trailing character and "20" on the range, while strtol's own acceptance of a leading
    // sign or space lets "+5" through.
    const long level = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || level < 1 || level > 19) {
        problem = "--chunk-level 1 ile 19 arasında bir sayı ister: " + text;
        return false;
    }
    chunks.level = int(level);
    return true;
}

} // namespace

// Builds the --expires-in entry. Its handler writes into options by reference, so options must
// outlive the table that uses it.
tools::Option expiresInOption(Options& options)
{
    return tools::Option { "--expires-in", {}, true,
        [&options](const std::string& days) -> std::optional<std::string> {
            // A count outside 1 to 3650 days is refused with the text shown back.
            const std::optional<long> n = tools::wholeNumber(days, 1, 3650);
            if (!n)
                return "--expires-in için 1 ile 3650 arasında bir gün sayısı gerekir: " + days;
            options.expiresInDays = int(*n);
            return std::nullopt;
        } };
}

std::optional<Options> parseArguments(int argc, char** argv, bool& help, std::string& problem)
{
    Options options;
    // Makes a handler that stores the option's text into the given field, which is captured by
    // reference.
    auto into = [](std::optional<std::string>& field) {
        return [&field](const std::string& value) { field = value; };
    };
    // name is captured by value, so each of the three chunk options keeps its own name.
    // parseChunkOption's message becomes that option's refusal.
    auto chunkOption = [&options](std::string name) {
        return tools::Option { name, {}, true, [&options, name](const std::string& text) {
                                  std::string refused;
                                  return parseChunkOption(name, text, options.chunks, refused)
                                      ? std::nullopt
                                      : std::optional<std::string>(refused);
                              } };
    };
    const std::vector<tools::Option> table = {
        tools::valued("--release", into(options.version)),
        // The release's name under its old option, which every other tool uses for its own version.
        tools::valued("--version",
            [&](const std::string& value) {
                // The old spelling still sets the release and only warns. Whichever of --release
                // and --version comes last wins.
                options.version = value;
                std::fputs(
                    "tarvo2-publish: --version SÜRÜM eski yazımdır; --release SÜRÜM kullanın.\n", stderr);
            }),
        tools::valued("--run", into(options.run)),
        tools::valued("--launcher", into(options.launcher)),
        tools::valued("--pubkey", into(options.pubkey)),
        tools::Option { "--exclude", {}, true,
            [&](const std::string& pattern) -> std::optional<std::string> {
                // A lone "/" would leave an empty pattern once ExcludePattern drops its leading
                // slash, so it is refused with the empty one.
                if (pattern.empty() || pattern == "/")
                    return "--exclude boş bir desen alamaz";
                options.excludes.push_back(pattern);
                return std::nullopt;
            } },
        tools::flag("--follow-external", [&] { options.followExternal = true; }),
        tools::valued("--key", into(options.key)),
        expiresInOption(options),
        tools::flag("--resign", [&] { options.resign = true; }),
        tools::flag("--preload", [&] { options.preload = true; }),
        tools::Option { "--opens-at", {}, true,
            [&](const std::string& text) -> std::optional<std::string> {
                if (!parseUtcTime(text))
                    return "--opens-at, UTC bir zaman ister, örneğin 2026-12-20T13:00:00Z: " + text;
                options.opensAt = text;
                return std::nullopt;
            } },
        tools::flag("--no-chunks", [&] { options.chunks.enabled = false; }),
        chunkOption("--chunks-from"),
        chunkOption("--chunk-level"),
        chunkOption("--chunk-size"),
    };
    // argv + 1 skips the program's own name.
    const tools::CommandLine line = tools::parseCommandLine(table, { argv + 1, argv + argc }, true);
    if (line.help) {
        help = true;
        return std::nullopt;
    }
    if (line.problem) {
        problem = *line.problem;
        return std::nullopt;
    }
    const std::vector<std::string>& positional = line.positional;
    // Checks run in a fixed order: help, parse problems, the --opens-at pairing, then the --resign
    // form, then the normal form.
    if (options.opensAt && !options.preload) {
        problem = "--opens-at yalnızca --preload ile verilir";
        return std::nullopt;
    }
    if (options.resign) {
        // Besides the site folder, a re-signing takes only --key and --expires-in; every other
        // publishing option is refused.
        if (positional.size() != 1 || options.version || options.run || options.launcher
            || !options.excludes.empty() || options.preload) {
            problem = "--resign yalnızca SİTE_KLASÖRÜ, --key ve --expires-in alır";
            return std::nullopt;
        }
        if (!options.key) {
            problem = "--resign, --key ile birlikte verilmeli";
            return std::nullopt;
        }
        // Re-signing returns here, before the --release and --run requirements of a normal
        // publication.
        options.siteRoot = positional[0];
        return options;
    }
    if (positional.size() != 2) {
        problem = "YAPI_KLASÖRÜ ve SİTE_KLASÖRÜ gerekli";
        return std::nullopt;
    }
    if (!options.version || options.version->empty()) {
        problem = "--release gerekli";
        return std::nullopt;
    }
    if (!options.run) {
        problem = "--run gerekli";
        return std::nullopt;
    }
    // Every launcher downloads what is offered: an archive that they would all refuse is checked
    // here, with the key they trust, instead.
    if (options.launcher && !options.pubkey) {
        problem = "--launcher, --pubkey ile birlikte verilmeli";
        return std::nullopt;
    }
    // The first positional argument is the build folder and the second the site folder.
    options.buildDir = positional[0];
    options.siteRoot = positional[1];
    return options;
}

} // namespace tarvo2::publish
