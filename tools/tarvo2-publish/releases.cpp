/*
 * Keeps a numbered record of each published list in the site's releases folder, finds the highest
 * serial the site has used, and deletes pack, chunk, index and launcher files that no kept list
 * names. recordRelease numbers each new record after the highest existing one, and highestSerial
 * reads the live list, the next list and the newest record. pruneSite first gathers every name
 * that the live list, the next list and the newest `keep` records reach through addNamedFiles, and
 * only then deletes, so an unreadable list or index stops it before anything is removed.
 */
#include "releases.h"

#include "core/base/failure.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/chunk_index.h"
#include "core/release/manifest.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace tarvo2::publish {

namespace {

namespace fs = std::filesystem;

constexpr const char* kReleasesFolder = "releases";

// The records by number, oldest first.
std::map<long long, std::string> records(const std::string& site)
{
    std::map<long long, std::string> found;
    // At most 15 digits, so std::stoll cannot overflow; "000007.json" parses as 7.
    static const std::regex name("([0-9]{1,15})\\.json");
    std::error_code ec;
    // With `ec`, a missing releases folder yields an empty map instead of throwing.
    for (const auto& entry : fs::directory_iterator(joinPath(site, kReleasesFolder), ec)) {
        std::smatch match;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, match, name) && entry.is_regular_file(ec))
            found[std::stoll(match[1].str())] = entry.path().string();
    }
    return found;
}

ManifestPtr readList(const std::string& path)
{
    std::string body;
    if (!readWholeFile(path, body))
        return nullptr;
    return parseManifest(std::move(body));
}

// The site paths of a list's packs, chunk indexes and the chunks they name, and its launcher
// archive. False when an index that the list names cannot be read: which chunks it keeps is then
// unknown.
bool addNamedFiles(const std::string& site, const Manifest& list, std::set<std::string>& named)
{
    for (const FileEntry& file : list.files) {
        // The first character of the url is dropped so the name compares with the "folder/name"
        // keys built in pruneSite.
        named.emplace(file.url().substr(1));
        // An index already named by an earlier entry or list is not read again, because emplace's
        // second is then false.
        if (file.chunks().empty() || !named.emplace(file.chunks().substr(1)).second)
            continue;
        const std::string path = joinPath(site, file.chunks().substr(1));
        std::string bytes;
        std::optional<ChunkIndex> index;
        // The read is bounded by kChunkIndexMaxBytes; a larger or unparsable index counts as
        // unreadable.
        if (readWholeFile(path, bytes, kChunkIndexMaxBytes))
            index = parseChunkIndex(bytes);
        if (!index) {
            std::fprintf(stderr,
                "tarvo2-publish: Parça dizini okunamadı ya da bozuk: %s\nHiçbir şey silinmedi.\n",
                path.c_str());
            return false;
        }
        for (const IndexedChunk& chunk : index->chunks)
            named.insert(chunkUrl(chunk.digest).substr(1));
    }
    if (list.launcher && list.launcher->isObject()) {
        const JsonValue* url = list.launcher->find("url");
        // A launcher url that is missing, not a string or not a safe path names nothing.
        if (url && url->isString() && isSafeUrlPath(url->asString()))
            named.insert(url->asString().substr(1));
    }
    return true;
}

} // namespace

bool recordRelease(const std::string& site, const std::string& listText, std::string* error)
{
    const std::string folder = joinPath(site, kReleasesFolder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = folder + " oluşturulamadı: " + errnoText(ec.value());
        return false;
    }
    const auto existing = records(site);
    // Numbering continues after the highest record, without filling gaps: records 1, 2 and 7 give
    // 8, written "000008.json"; an empty folder gives 1.
    const long long next = existing.empty() ? 1 : existing.rbegin()->first + 1;
    char name[32];
    std::snprintf(name, sizeof name, "%06lld.json", next);
    return writeFileAtomically(joinPath(folder, name), listText, error);
}

std::optional<int64_t> highestSerial(const std::string& site)
{
    std::optional<int64_t> highest;
    auto consider = [&](const std::string& path) {
        // value_or on the first serial found makes that serial the starting maximum.
        if (ManifestPtr list = readList(path); list && list->serial)
            highest = std::max(highest.value_or(*list->serial), *list->serial);
    };
    consider(joinPath(site, "mac/files.json"));
    consider(joinPath(site, "mac/next.json"));
    // Only the newest record is read, not every record.
    if (const auto existing = records(site); !existing.empty())
        consider(existing.rbegin()->second);
    return highest;
}

bool pruneSite(const std::string& site, int keep)
{
    const ManifestPtr current = readList(joinPath(site, "mac/files.json"));
    if (!current) {
        std::fprintf(stderr,
            "tarvo2-publish: Dosya listesi okunamadı ya da bozuk: %s\nHiçbir şey silinmedi.\n",
            joinPath(site, "mac/files.json").c_str());
        return false;
    }
    const auto existing = records(site);
    // Fewer records than asked for: which files the older releases still need is not known.
    if (existing.size() < size_t(keep)) {
        std::printf("%zu sürüm kayıtlı (%s/), %d istendi; hiçbir şey silinmedi.\n", existing.size(),
            joinPath(site, kReleasesFolder).c_str(), keep);
        return true;
    }

    std::set<std::string> named;
    if (!addNamedFiles(site, *current, named))
        return false;
    // The release published ahead: launchers are downloading it already.
    const std::string nextPath = joinPath(site, "mac/next.json");
    // An error while checking existence counts as present, so the read fails and pruning stops
    // instead of ignoring the next release.
    if (std::error_code ec; fs::exists(nextPath, ec) || ec) {
        const ManifestPtr next = readList(nextPath);
        if (!next) {
            std::fprintf(stderr,
                "tarvo2-publish: Sonraki sürümün listesi okunamadı ya da bozuk: %s\nHiçbir şey silinmedi.\n",
                nextPath.c_str());
            return false;
        }
        if (!addNamedFiles(site, *next, named))
            return false;
    }
    std::vector<std::string> oldRecords;
    size_t index = 0;
    for (const auto& [number, path] : existing) {
        // With 5 records and keep 2, the positions give 5, 4, 3, 2, 1 remaining; the first three
        // exceed 2 and are only queued for removal, and the newest two are read.
        if (existing.size() - index++ > size_t(keep)) {
            oldRecords.push_back(path);
            continue;
        }
        const ManifestPtr list = readList(path);
        if (!list) {
            std::fprintf(stderr,
                "tarvo2-publish: Sürüm kaydı okunamadı ya da bozuk: %s\nHiçbir şey silinmedi.\n",
                path.c_str());
            return false;
        }
        if (!addNamedFiles(site, *list, named))
            return false;
    }

    static const std::regex packName("[0-9a-f]{32}\\.bin");
    static const std::regex archiveName("[0-9a-f]{32}\\.zip");
    size_t removed = 0;
    uint64_t bytes = 0;
    // Chunks and indexes use the same 32-hex ".bin" name pattern as packs; files with other names
    // are never touched.
    for (const auto& [folder, pattern] : { std::pair { "pack", &packName }, std::pair { "chunk", &packName },
             std::pair { "index", &packName }, std::pair { "launcher", &archiveName } }) {
        std::error_code ec;
        std::vector<fs::path> files;
        // The names are collected first, so removing files does not disturb the directory
        // iteration.
        for (const auto& entry : fs::directory_iterator(joinPath(site, folder), ec))
            files.push_back(entry.path());
        for (const fs::path& file : files) {
            const std::string name = file.filename().string();
            if (!std::regex_match(name, *pattern) || named.count(std::string(folder) + "/" + name))
                continue;
            struct stat st { };
            // lstat leaves links and anything that is not a regular file in place, and gives the
            // size added to the byte total.
            if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (!fs::remove(file, ec)) {
                std::fprintf(stderr, "tarvo2-publish: %s silinemedi: %s\n", file.c_str(),
                    errnoText(ec.value()).c_str());
                return false;
            }
            ++removed;
            bytes += uint64_t(st.st_size);
        }
    }
    // Old records go last, with errors ignored, after every file they could have kept has already
    // been judged.
    for (const std::string& path : oldRecords) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    std::printf("Son %d sürümün kullanmadığı %zu dosya silindi (%llu bayt); %zu eski sürüm kaydı silindi.\n",
        keep, removed, static_cast<unsigned long long>(bytes), oldRecords.size());
    return true;
}

} // namespace tarvo2::publish
