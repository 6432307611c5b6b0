#pragma once

#include "chunks.h"
#include "common/options.h"
#include "core/base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo2::publish {

// What a publication is made of: the command line, the release that the build folder gives, and
// the steps that check it (plan.cpp) and write it (write.cpp).

struct Options {
    std::string buildDir;
    std::string siteRoot;
    std::optional<std::string> version;
    std::optional<std::string> run;
    std::optional<std::string> launcher;
    std::optional<std::string> pubkey;
    std::vector<std::string> excludes;
    bool followExternal = false;
    std::optional<std::string> key; // private key that signs the list
    int expiresInDays = 14;
    bool resign = false; // --resign SITE: sign the site's list anew, nothing else
    bool preload = false; // --preload: the release is written as the next one, not made live
    std::optional<std::string> opensAt; // --opens-at: when the next release opens, "2026-12-20T13:00:00Z"
    publish::ChunkOptions chunks;
};

constexpr const char* kListPath = "mac/files.json";
constexpr const char* kSignatureFile = "mac/files.json.sig";
// The next release, published ahead so that launchers can download it before it opens: a list of
// the live list's format, with "opens" when its opening time is known, and its signature.
constexpr const char* kNextListPath = "mac/next.json";
constexpr const char* kNextSignatureFile = "mac/next.json.sig";

// Where a list goes on the site: the live list (kept in the release records too) or the next one.
struct ListFiles {
    const char* list;
    const char* signature;
    bool recorded; // kept as a release record, which prune reads
};
constexpr ListFiles kLiveList { kListPath, kSignatureFile, true };
constexpr ListFiles kNextList { kNextListPath, kNextSignatureFile, false };

// The launcher bundle that an archive must hold at its top level, by the installed bundle's name.
constexpr const char* kLauncherBundle = "Tarvo2.app";

// One file of the release as it will appear in the list.
struct PublishedFile {
    std::string path; // relative to the build folder, "/" between folders
    std::string source; // the file whose bytes are published (a link's target)
    int64_t size = 0;
    std::string sha256;
    bool exec = false;
    std::string chunks; // the url of its chunk index, when it has one
    std::string packName() const { return sha256.substr(0, 32) + ".bin"; }
};

struct Release {
    std::string version;
    std::string run;
    std::vector<PublishedFile> files; // sorted by path
    // Further top-level members ("name", serialised JSON value), written after `files`.
    std::vector<std::pair<std::string, std::string>> extraMembers;
    // Of a release published ahead: when it opens (UTC, "2026-12-20T13:00:00Z"), if known.
    std::optional<std::string> opens;
    // The launcher archive offered to running launchers, published as launcher/<32 hex>.zip.
    std::optional<PublishedFile> launcher;
    // With --key: the stamp that the list carries ("serial", "expires") and the key that signs it.
    std::vector<std::pair<std::string, std::string>> stamp;
    std::string privateKey;
    size_t excludedCount = 0; // files and folders left out by --exclude
    bool refusedExternalLink = false; // a link out of the build was refused
};

// A refusal: the message goes to the operator and nothing is written.
struct Refusal {
    std::string message;
};

using Members = std::vector<std::pair<std::string, std::string>>; // name, JSON text

// ---- The command line (options.cpp) ------------------------------------------------------------

// The options of a publication; nullopt with `help` set, or with the problem in one line.
std::optional<Options> parseArguments(int argc, char** argv, bool& help, std::string& problem);

// "--expires-in DAYS" (1 to 3650) into `options`, for every command that signs a list.
tools::Option expiresInOption(Options& options);

// ---- The release (plan.cpp) --------------------------------------------------------------------

// A path for the operator's eyes, in quotes, with control characters written as \xNN.
std::string inQuotes(const std::string& path);
// Whether the file that --run names starts with "#!": the launcher then finds the game running
// through the interpreter that runs it, not through the file itself.
bool runIsScript(const Release& release);
// The list's layout: the members before `files`, `files` with one entry a line (small enough for
// the launcher, readable in a diff between releases), then the rest.
std::string layoutList(const Members& head, const std::vector<std::string>& files, const Members& tail);
// A JSON string written without its quotes (it holds nothing that needs escapes).
std::string unquoted(const std::string& json);
std::string manifestText(const Release& release);
std::string launcherUrl(const PublishedFile& archive);
// The signing key and the stamp of the next signed list of `site`: a serial above every one the
// site has had, and the end of its validity.
std::optional<Refusal> planSigning(
    const Options& options, const std::string& site, std::string& privateKey, Members& stamp);
// Writes the signature, then the list: a launcher that fetches between the two finds a list that
// the signature does not match, and fetches both again a moment later. When the list cannot be
// written, the signature that was there before is put back.
std::optional<Refusal> writeSignedList(const std::string& site, const std::string& list,
    const std::string& privateKey, const ListFiles& where = kLiveList);
// A list of the site laid out again as the publisher lays one out, with `stamp` in place of the
// old "serial" and "expires" and without the members named in `dropped`.
std::string relayoutList(
    const JsonValue& document, const Members& stamp, const std::vector<std::string>& dropped = {});
// Why a list of `site` cannot be published unsigned: the site publishes signed lists.
std::optional<Refusal> unsignedSiteRefusal(const std::string& site);
// Why a release published ahead cannot open at `opensAt` (UTC, "2026-12-20T13:00:00Z"): the time
// has passed, or the signed list (`stamp`, when signed) expires before it.
std::optional<Refusal> checkOpeningTime(const std::string& opensAt, const Members& stamp);
// Every problem that keeps the build from being published, in one list; empty when it can be.
std::vector<Refusal> planRelease(const Options& options, Release& release);

// ---- Writing it (write.cpp) --------------------------------------------------------------------

struct WriteSummary {
    size_t newPacks = 0;
    uint64_t newBytes = 0;
};

// Cuts the large files of the release into chunks on the site and names each one's index in its
// list entry. Runs before the list is written, which is what makes the chunks reachable.
std::optional<Refusal> publishFileChunks(Release& release, const Options& options, ChunkSummary& summary);
// The packs, then the launcher archive, then the (signed) list, which makes the release visible
// (or, written as the next list, available for downloading ahead).
std::optional<Refusal> writeRelease(const Release& release, const std::string& siteRoot,
    WriteSummary& summary, const ListFiles& where = kLiveList);

} // namespace tarvo2::publish
