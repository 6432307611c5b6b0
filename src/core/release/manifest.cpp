#include "core/release/manifest.h"

#include "core/base/json_simdjson.h"
#include "core/base/paths.h"
#include "core/release/chunk_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace tarvo2 {

static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 48);

struct FileEntry::OwnTexts {
    std::atomic<size_t> users { 1 };
    char* texts() { return reinterpret_cast<char*>(this + 1); }
};

FileEntry::OwnTexts* FileEntry::own() const
{
    return m_owned ? reinterpret_cast<OwnTexts*>(const_cast<char*>(m_text)) - 1 : nullptr;
}

FileEntry::FileEntry(std::string_view path, std::string_view url, int64_t size, std::string_view sha256,
    bool exec, std::string_view chunks)
    : m_size(size)
    , m_exec(exec)
{
    const size_t length = path.size() + url.size() + sha256.size() + chunks.size();
    void* block = ::operator new(sizeof(OwnTexts) + length);
    OwnTexts* texts = new (block) OwnTexts;
    char* p = texts->texts();
    auto keep = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        std::string_view kept(p, text.size());
        p += text.size();
        return kept;
    };
    const std::string_view keptPath = keep(path);
    const std::string_view keptUrl = keep(url);
    const std::string_view keptSha = keep(sha256);
    const std::string_view keptChunks = keep(chunks);
    // One block far shorter than 2 GiB: every offset fits. Longer texts no list holds.
    if (!referTo(keptPath, keptUrl, keptSha, keptChunks)) {
        texts->~OwnTexts();
        ::operator delete(block);
        throw std::length_error("file entry texts too long");
    }
    // The path comes first, so the block lies right before it.
    m_text = texts->texts();
    m_owned = true;
}

FileEntry::FileEntry(const FileEntry& other) noexcept
    : m_text(other.m_text)
    , m_size(other.m_size)
    , m_pathLength(other.m_pathLength)
    , m_urlOffset(other.m_urlOffset)
    , m_urlLength(other.m_urlLength)
    , m_shaOffset(other.m_shaOffset)
    , m_shaLength(other.m_shaLength)
    , m_chunksOffset(other.m_chunksOffset)
    , m_chunksLength(other.m_chunksLength)
    , m_exec(other.m_exec)
    , m_owned(other.m_owned)
{
    if (OwnTexts* texts = own())
        texts->users.fetch_add(1, std::memory_order_relaxed);
}

FileEntry::FileEntry(FileEntry&& other) noexcept
{
    swapWith(other);
}

FileEntry& FileEntry::operator=(FileEntry other) noexcept
{
    swapWith(other);
    return *this;
}

void FileEntry::swapWith(FileEntry& other) noexcept
{
    std::swap(m_text, other.m_text);
    std::swap(m_size, other.m_size);
    std::swap(m_pathLength, other.m_pathLength);
    std::swap(m_urlOffset, other.m_urlOffset);
    std::swap(m_urlLength, other.m_urlLength);
    std::swap(m_shaOffset, other.m_shaOffset);
    std::swap(m_shaLength, other.m_shaLength);
    std::swap(m_chunksOffset, other.m_chunksOffset);
    std::swap(m_chunksLength, other.m_chunksLength);
    std::swap(m_exec, other.m_exec);
    std::swap(m_owned, other.m_owned);
}

FileEntry::~FileEntry()
{
    if (OwnTexts* texts = own(); texts && texts->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        texts->~OwnTexts();
        ::operator delete(static_cast<void*>(texts));
    }
}

FileEntry FileEntry::referring(std::string_view path, std::string_view url, int64_t size,
    std::string_view sha256, bool exec, std::string_view chunks)
{
    FileEntry entry;
    if (!entry.referTo(path, url, sha256, chunks))
        return FileEntry(path, url, size, sha256, exec, chunks);
    entry.m_size = size;
    entry.m_exec = exec;
    return entry;
}

bool FileEntry::referTo(
    std::string_view path, std::string_view url, std::string_view sha256, std::string_view chunks)
{
    const auto base = reinterpret_cast<intptr_t>(path.data());
    auto fits = [base](std::string_view text, int32_t& offset, uint32_t& length) {
        if (text.empty()) {
            offset = 0;
            length = 0;
            return true;
        }
        const intptr_t distance = reinterpret_cast<intptr_t>(text.data()) - base;
        if (distance < INT32_MIN || distance > INT32_MAX || text.size() > UINT32_MAX)
            return false;
        offset = int32_t(distance);
        length = uint32_t(text.size());
        return true;
    };
    if (path.size() > UINT32_MAX || !fits(url, m_urlOffset, m_urlLength)
        || !fits(sha256, m_shaOffset, m_shaLength) || !fits(chunks, m_chunksOffset, m_chunksLength))
        return false;
    m_text = path.data();
    m_pathLength = uint32_t(path.size());
    return true;
}

namespace {

namespace ondemand = simdjson::ondemand;
using ondemand::json_type;

// Reads the manifest in one pass over simdjson's on-demand iterator. Texts without escapes
// (nearly all of them) are not copied: the entries refer to them inside the body, which the
// manifest keeps. Every value is checked as strictly as a full parse would, including the ones
// the launcher does not use, so that a damaged document is refused as a whole.
class ManifestReader {
public:
    // `watcher`, when given, sees the files of `list` as they are parsed.
    ManifestReader(const std::shared_ptr<Manifest>& list, ListParseWatcher* watcher, ListBytes bytes)
        : m_manifest(*list)
        , m_list(list)
        , m_watcher(watcher)
        , m_textsOnly(bytes == ListBytes::TextsOnly)
    {
    }

    // For ListBytes::TextsOnly, after read(): the body keeps only the files' texts, and the memory
    // after them goes back to the system.
    void endTexts()
    {
        if (!m_textsOnly)
            return;
        std::string& body = m_manifest.body;
        // Without a `files` read, no text refers into the body.
        const size_t kept = m_write ? size_t(m_write - body.data()) : 0;
        body.resize(kept);
        releasePages(body.data() + kept + 1, body.capacity() - kept);
    }

    // Tells the watcher that the parse is over; `whole` when read() succeeded.
    void end(bool whole)
    {
        if (m_watcher && m_began)
            m_watcher->ended(whole);
        m_watcher = nullptr;
    }

    bool read()
    {
        std::string& body = m_manifest.body;
        static_assert(kManifestPadding >= simdjson::SIMDJSON_PADDING);
        if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
            body.reserve(body.size() + kManifestPadding);
        ondemand::parser parser;
        ondemand::document document;
        if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
                .get(document))
            return false;
        ondemand::object top;
        if (document.get_object().get(top))
            return false;

        bool haveFiles = false, haveRun = false;
        for (auto result : top) {
            ondemand::field field;
            std::string_view key;
            if (std::move(result).get(field) || !keyOf(field, key))
                return false;
            ondemand::value value = field.value();
            // A repeated key keeps its last value.
            if (key == "files") {
                if (!readFiles(value))
                    return false;
                haveFiles = true;
            } else if (key == "run") {
                std::string_view run;
                if (!readText(value, run))
                    return false;
                m_manifest.run.assign(run);
                haveRun = true;
            } else if (key == "version") {
                JsonValue version;
                if (!jsonFromValue(value, &version))
                    return false;
                m_manifest.version = std::move(version);
            } else if (key == "launcher") {
                JsonValue launcher;
                if (!jsonFromValue(value, &launcher))
                    return false;
                m_manifest.launcher = std::move(launcher);
            } else if (key == "serial" || key == "expires") {
                JsonValue stamp;
                if (!jsonFromValue(value, &stamp))
                    return false;
                if (key == "serial")
                    m_manifest.serial = stamp.isNumber() && stamp.isIntegral() && stamp.asInt64() >= 0
                        ? std::optional<int64_t>(stamp.asInt64())
                        : std::nullopt;
                else
                    m_manifest.expires
                        = stamp.isString() ? std::optional<std::string>(stamp.asString()) : std::nullopt;
            } else if (!jsonFromValue(value, nullptr)) {
                return false;
            }
        }
        // Nothing may follow the object.
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
            return false;
        // A NUL or another control character in `run` would start and look for another file than
        // the one the release names.
        return haveFiles && !m_manifest.files.empty() && haveRun && isSafeRelativePath(m_manifest.run)
            && !hasControlCharacter(m_manifest.run);
    }

private:
    // A key compared as written; a key with escapes is unescaped first.
    static bool keyOf(ondemand::field& field, std::string_view& key)
    {
        const char* start = field.key().raw();
        const char* end = start;
        while (*end != '"' && *end != '\\')
            ++end;
        if (*end == '"') {
            key = std::string_view(start, size_t(end - start));
            return true;
        }
        return !field.unescaped_key().get(key);
    }

    // A string value; it points into the body unless it had to be unescaped.
    bool readText(ondemand::value& value, std::string_view& out)
    {
        json_type type;
        if (value.type().get(type) || type != json_type::string)
            return false;
        std::string_view token = value.raw_json_token(); // the quoted text and any spaces after it
        const size_t close = token.find_last_not_of(" \t\r\n");
        if (close == std::string_view::npos || close == 0 || token[close] != '"')
            return false;
        std::string_view inside = token.substr(1, close - 1);
        if (inside.find('\\') == std::string_view::npos) {
            out = inside;
            return true;
        }
        std::string_view text;
        if (value.get_string().get(text))
            return false;
        out = m_manifest.unescaped.emplace_back(text);
        return true;
    }

    // `size`: a whole number of bytes from 0 to 2^53 (the integers a double holds exactly), so
    // that the progress totals hold it exactly too. Anything else (a negative, a fraction, a length no disk
    // holds) could make the space check add up to less than the download and fill the disk.
    static bool readSize(ondemand::value& value, int64_t& size)
    {
        json_type type;
        ondemand::number_type kind;
        if (value.type().get(type) || type != json_type::number || value.get_number_type().get(kind))
            return false;
        switch (kind) {
        case ondemand::number_type::signed_integer: {
            int64_t i = 0;
            if (value.get_int64().get(i) || i < 0 || i > kMaxFileSize)
                return false;
            size = i;
            break;
        }
        case ondemand::number_type::unsigned_integer: {
            uint64_t u = 0;
            if (value.get_uint64().get(u) || u > uint64_t(kMaxFileSize))
                return false;
            size = int64_t(u);
            break;
        }
        case ondemand::number_type::floating_point_number: {
            // "1e3" is a whole number too; "-0.0" is 0.
            double d = 0;
            if (value.get_double().get(d) || !(d >= 0) || d > double(kMaxFileSize) || d != std::floor(d))
                return false;
            size = int64_t(d);
            break;
        }
        default:
            return false;
        }
        return true;
    }

    // `exec` marks a file executable when it is true or a nonzero number. A string counts only as
    // "true" or "1": publishing tools that write every value as a string use those spellings,
    // while any other text ("false", "0", "no", "") is more likely meant as false than as true.
    bool readExec(ondemand::value& value, bool& exec)
    {
        json_type type;
        if (value.type().get(type))
            return false;
        if (type == json_type::string) {
            std::string_view text;
            if (!readText(value, text))
                return false;
            exec = text == "true" || text == "1";
            return true;
        }
        JsonValue parsed;
        if (!jsonFromValue(value, &parsed))
            return false;
        exec = (parsed.isBool() && parsed.asBool()) || (parsed.isNumber() && parsed.asDouble() != 0);
        return true;
    }

    // `chunks` names the file's chunk index. Launchers that know no chunks ignore the member, so
    // one that is not a string of the index url's form is ignored too, instead of refusing the
    // release: the file is then fetched whole, as they fetch it. A repeated member keeps the last.
    bool readChunks(ondemand::value& value, std::string_view& chunks)
    {
        json_type type;
        if (value.type().get(type))
            return false;
        chunks = {};
        if (type != json_type::string)
            return jsonFromValue(value, nullptr);
        std::string_view text;
        if (!readText(value, text))
            return false;
        if (isChunkIndexUrl(text))
            chunks = text;
        return true;
    }

    bool readFiles(ondemand::value& value)
    {
        // A second `files` replaces the first one's entries, which the watcher must let go of.
        if (m_watcher && m_began) {
            m_watcher->dropped();
            m_watcher = nullptr;
        }
        m_manifest.files.clear();
        if (m_textsOnly) {
            // The texts are moved to the start of the array: what lies before it may still be
            // needed (nothing is, but the parser's own business is not ours to assume).
            const std::string_view token = value.raw_json_token();
            m_write = m_manifest.body.data() + (token.data() - m_manifest.body.data()) + 1;
        }
        ondemand::array array;
        size_t count = 0;
        if (value.get_array().get(array) || array.count_elements().get(count))
            return false;
        m_manifest.files.reserve(count);
        // The entries fill while the whole body and the parser's index are held: that is when a
        // large list's check holds the most, and huge pages would add up to 2 MiB to it.
        preferSmallPages(m_manifest.files.data(), count * sizeof(FileEntry));
        if (m_watcher) {
            m_watcher->began(m_list, count);
            m_began = true;
        }
        for (auto item : array) {
            ondemand::value element;
            // More elements than counted would move the entries the watcher was shown.
            if (m_manifest.files.size() == count || std::move(item).get(element) || !readEntry(element))
                return false;
            if (m_watcher && m_manifest.files.size() % kReportEvery == 0)
                m_watcher->parsed(m_manifest.files.size());
        }
        if (m_watcher)
            m_watcher->parsed(m_manifest.files.size());
        return true;
    }

    // One element of `files`. Repeated keys keep their last value.
    bool readEntry(ondemand::value& item)
    {
        ondemand::object object;
        if (item.get_object().get(object))
            return false;
        std::string_view path, url, sha256, chunks;
        int64_t size = 0;
        bool exec = false;
        bool havePath = false, haveUrl = false, haveSha = false, haveSize = false;
        for (auto result : object) {
            ondemand::field field;
            std::string_view key;
            if (std::move(result).get(field) || !keyOf(field, key))
                return false;
            ondemand::value value = field.value();
            bool ok;
            if (key == "path")
                ok = havePath = readText(value, path);
            else if (key == "url")
                ok = haveUrl = readText(value, url);
            else if (key == "sha256")
                ok = haveSha = readText(value, sha256);
            else if (key == "size")
                ok = haveSize = readSize(value, size);
            else if (key == "exec")
                ok = readExec(value, exec);
            else if (key == "chunks")
                ok = readChunks(value, chunks);
            else
                ok = jsonFromValue(value, nullptr);
            if (!ok)
                return false;
        }
        // The path is checked with all the others, by findReleasePathProblem.
        if (!havePath || !haveUrl || !haveSha || !haveSize || !isSafeUrlPath(url))
            return false;
        if (m_textsOnly)
            moveTexts({ &path, &url, &sha256, &chunks });
        m_manifest.files.push_back(FileEntry::referring(path, url, size, sha256, exec, chunks));
        return true;
    }

    // ListBytes::TextsOnly: moves the texts of the element just read (its texts inside the body)
    // to the end of those kept so far, and gives back the whole pages between them and the
    // element's end. The parser has read everything up to there and never reads it again, and the
    // kept texts take no more room than the elements they came from, so nothing is written over
    // a byte that is still to be read.
    void moveTexts(std::array<std::string_view*, 4> texts)
    {
        const char* begin = m_manifest.body.data();
        const char* end = begin + m_manifest.body.size();
        auto inBody = [&](const std::string_view* text) {
            return !text->empty() && text->data() >= begin && text->data() < end;
        };
        // In the order they lie, so that each moves down onto bytes already read.
        std::sort(texts.begin(), texts.end(),
            [](const std::string_view* a, const std::string_view* b) { return a->data() < b->data(); });
        const char* read = m_write;
        for (std::string_view* text : texts) {
            if (!inBody(text))
                continue;
            read = text->data() + text->size();
            std::memmove(m_write, text->data(), text->size());
            *text = std::string_view(m_write, text->size());
            m_write += text->size();
        }
        // A few pages at a time, as soon as there are that many behind the kept texts: a huge page
        // waits for 2 MiB behind them, which a large list's texts reach only near its end.
        constexpr uintptr_t kPage = 4096, kStep = 16 * kPage;
        const uintptr_t from
            = std::max((reinterpret_cast<uintptr_t>(m_write) + kPage - 1) & ~(kPage - 1), m_released);
        const uintptr_t to = reinterpret_cast<uintptr_t>(read) & ~(kPage - 1);
        if (to >= from + kStep) {
            releasePages(reinterpret_cast<void*>(from), to - from);
            m_released = to;
        }
    }

    // Files parsed between two reports to the watcher.
    static constexpr size_t kReportEvery = 64;

    Manifest& m_manifest;
    std::shared_ptr<Manifest> m_list;
    ListParseWatcher* m_watcher;
    bool m_began = false;
    const bool m_textsOnly;
    char* m_write = nullptr; // TextsOnly: where the next text moves to
    uintptr_t m_released = 0; // TextsOnly: the pages below this address were given back
};

// The launcher entry's digest as compared between releases: a missing entry, an entry that is
// not an object and a missing digest all count as the empty string.
JsonValue launcherDigest(const Manifest& manifest)
{
    if (manifest.launcher) {
        if (const JsonValue* sha = manifest.launcher->find("sha256"))
            return *sha;
    }
    return JsonValue::string("");
}

} // namespace

namespace {

// The set of a release's paths, for the checks below. Open addressing over a power-of-two table
// at most half full, each bucket the upper half of the path's hash and its position in `paths`
// (a list holds far fewer than 2^32 paths): no node per path, since a large release lists a
// hundred thousand of them.
class ListedPaths {
public:
    explicit ListedPaths(const std::vector<std::string_view>& paths)
        : m_paths(paths)
        , m_buckets(std::bit_ceil(std::max<size_t>(paths.size() * 2, 16)))
    {
    }

    // Adds paths[index]; false when the same path is there already.
    bool insert(uint32_t index)
    {
        const std::string_view path = m_paths[index];
        const uint64_t hash = std::hash<std::string_view> {}(path);
        const size_t mask = m_buckets.size() - 1;
        for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
            Bucket& bucket = m_buckets[i];
            if (bucket.index == kEmpty) {
                bucket = { uint32_t(hash >> 32), index };
                return true;
            }
            if (bucket.hash == uint32_t(hash >> 32) && m_paths[bucket.index] == path)
                return false;
        }
    }

    bool contains(std::string_view path) const
    {
        const uint64_t hash = std::hash<std::string_view> {}(path);
        const size_t mask = m_buckets.size() - 1;
        for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
            const Bucket& bucket = m_buckets[i];
            if (bucket.index == kEmpty)
                return false;
            if (bucket.hash == uint32_t(hash >> 32) && m_paths[bucket.index] == path)
                return true;
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Bucket {
        uint32_t hash = 0;
        uint32_t index = kEmpty;
    };
    const std::vector<std::string_view>& m_paths;
    std::vector<Bucket> m_buckets;
};

} // namespace

std::optional<ReleasePathProblem> findReleasePathProblem(const std::vector<std::string_view>& paths)
{
    using Kind = ReleasePathProblem::Kind;
    for (std::string_view path : paths) {
        if (!isReleaseFilePath(path))
            return ReleasePathProblem { isSafeRelativePath(path) ? Kind::Spelling : Kind::Unsafe,
                std::string(path) };
        const std::string_view top = path.substr(0, path.find('/'));
        if (top == kStateFileName || top == kLastUpdateFileName || top == kSelfRecordFileName
            || top == kKeptSerialFileName || top == kKeptListFileName || top == kKeptListRecordFileName
            || top == kKeptNextFileName || top == kKeptNextRecordFileName || top == kPartListFileName
            || top == kFolderLockFileName)
            return ReleasePathProblem { Kind::LauncherFile, std::string(top) };
    }

    // With one spelling per file, a file listed twice has the same path twice.
    ListedPaths listed(paths);
    for (uint32_t i = 0; i < paths.size(); ++i) {
        if (!listed.insert(i))
            return ReleasePathProblem { Kind::Twice, std::string(paths[i]) };
    }
    // A listed file where another listed file needs a folder: one of the two could never be
    // there. Each folder is looked up once, though many files share it; a small cache of the
    // folders met lately spares most lookups in the set of all of them.
    std::unordered_set<std::string_view> folders;
    std::array<std::string_view, 256> recent {};
    for (std::string_view path : paths) {
        const size_t slash = path.rfind('/');
        if (slash == std::string_view::npos)
            continue;
        std::string_view folder = path.substr(0, slash);
        std::string_view& cached = recent[(folder.size() * 31 + uint8_t(folder.back())) & 255];
        if (cached == folder)
            continue;
        cached = folder;
        while (folders.insert(folder).second) {
            if (listed.contains(folder))
                return ReleasePathProblem { Kind::FileAndFolder, std::string(folder) };
            const size_t up = folder.rfind('/');
            if (up == std::string_view::npos)
                break;
            folder = folder.substr(0, up);
        }
    }
    return std::nullopt;
}

namespace {

// Why a release cannot list a path, for the diagnostic log.
std::string problemDetail(const ReleasePathProblem& problem)
{
    switch (problem.kind) {
    case ReleasePathProblem::Kind::Unsafe:
        return "unsafe path: " + problem.path;
    case ReleasePathProblem::Kind::Spelling:
        return "another spelling of a path: " + problem.path;
    case ReleasePathProblem::Kind::Twice:
        return "listed twice: " + problem.path;
    case ReleasePathProblem::Kind::FileAndFolder:
        return "a file where a folder must be: " + problem.path;
    case ReleasePathProblem::Kind::LauncherFile:
        return problem.path;
    }
    return {};
}

} // namespace

namespace {

thread_local ListParseWatcher* t_watcher = nullptr;

} // namespace

WatchNextListParse::WatchNextListParse(ListParseWatcher& watcher)
    : m_outer(std::exchange(t_watcher, &watcher))
{
}

WatchNextListParse::~WatchNextListParse()
{
    t_watcher = m_outer;
}

UnwatchedListParse::UnwatchedListParse()
    : m_outer(std::exchange(t_watcher, nullptr))
{
}

UnwatchedListParse::~UnwatchedListParse()
{
    t_watcher = m_outer;
}

Outcome<ManifestPtr> readManifest(std::string body, ListBytes bytes)
{
    auto manifest = std::make_shared<Manifest>();
    // The entries refer into the body, so it moves into the manifest before it is read.
    manifest->body = std::move(body);
    // Only the first list parsed is watched.
    ManifestReader reader(manifest, std::exchange(t_watcher, nullptr), bytes);
    const bool read = reader.read();
    reader.end(read);
    if (!read)
        return Failure::of(FailureKind::ListBroken);
    reader.endTexts();
    std::vector<std::string_view> paths;
    paths.reserve(manifest->files.size());
    for (const FileEntry& entry : manifest->files)
        paths.push_back(entry.path());
    if (std::optional<ReleasePathProblem> problem = findReleasePathProblem(paths)) {
        const bool ownFile = problem->kind == ReleasePathProblem::Kind::LauncherFile;
        return Failure::of(
            ownFile ? FailureKind::ListNamesOwnFile : FailureKind::ListBroken, problemDetail(*problem));
    }
    return ManifestPtr(std::move(manifest));
}

ManifestPtr parseManifest(std::string body, std::string* error, ListBytes bytes)
{
    Outcome<ManifestPtr> manifest = readManifest(std::move(body), bytes);
    if (error)
        *error = manifest ? std::string() : causeText(manifest.failure());
    return manifest ? *manifest : nullptr;
}

bool listChangedTo(const Manifest* current, const Manifest* next)
{
    if (!current || !next)
        return true;
    // A release without an identifier can never be shown to be the same release.
    if (!current->version || !next->version || !(*current->version == *next->version))
        return true;
    if (current->run != next->run)
        return true;
    if (current->files.size() != next->files.size())
        return true;
    return !(launcherDigest(*current) == launcherDigest(*next));
}

bool isContentAddressed(std::string_view url)
{
    constexpr std::string_view kPrefix = "/pack/";
    constexpr std::string_view kSuffix = ".bin";
    if (url.size() != 42 || !url.starts_with(kPrefix) || !url.ends_with(kSuffix))
        return false;
    for (size_t i = kPrefix.size(); i < kPrefix.size() + 32; ++i) {
        char c = url[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

} // namespace tarvo2
