/*
 * Publishes large files as content-defined chunks plus one chunk index per file, staging
 * everything before anything is given its final name. publishChunks builds a ChunkWriter, has it
 * create the chunk and index folders, and passes each eligible source to cutFile. cutFile reads
 * the file once through ChunkReader, hashing the whole file and each chunk. It hands every chunk
 * to store, which reuses a chunk already on the site or seen earlier in this run, and otherwise
 * compresses and stages it. cutFile then serializes and stages the index. The writer shares its
 * summary counters, the m_known map and the m_pending list across all files, and place must come
 * last. It syncs once and renames every staged temporary into place. chunkRuleOf and parseSize
 * turn option text into a chunk rule and a byte count.
 */
#include "chunks.h"

#include "core/base/failure.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/chunk_index.h"
#include "core/release/chunker.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace tarvo2::publish {

namespace {

namespace fs = std::filesystem;

// How a chunk is stored on the site: what its index entry says besides size and digest.
struct StoredForm {
    ChunkStorage storage = ChunkStorage::Plain;
    uint32_t storedSize = 0;
};

// Repeats short writes until every byte is out, retrying on EINTR. Any other failure, or a write
// of zero bytes, returns false with errno left for the caller.
bool writeAll(int fd, const char* p, size_t left)
{
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// Holds references to the caller's options and summary, so both must outlive the writer.
class ChunkWriter {
public:
    ChunkWriter(const std::string& siteRoot, const ChunkOptions& options, ChunkSummary& summary)
        : m_chunkDir(joinPath(siteRoot, "chunk"))
        , m_indexDir(joinPath(siteRoot, "index"))
        , m_siteRoot(siteRoot)
        , m_options(options)
        , m_summary(summary)
    {
    }

    // create_directories reports no error for folders that already exist, so a site published
    // before passes here.
    bool makeFolders(std::string& problem)
    {
        for (const std::string& folder : { m_chunkDir, m_indexDir }) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) {
                problem = "Klasör oluşturulamadı: \"" + folder + "\": " + errnoText(ec.value());
                return false;
            }
        }
        return true;
    }

    // Cuts one file and stages its new chunks and its index; the index's url, or empty when the
    // file is too large for one.
    bool cutFile(const ChunkSource& file, std::string& indexUrl, std::string& problem)
    {
        const int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            problem = "Dosya okunamadı: " + file.shownPath + ": " + errnoText(errno);
            return false;
        }
        // The whole-file SHA-256 is fed alongside the chunk digests, so the file is read only
        // once. If the context cannot be made or initialised, hashing stays false and the file is
        // refused after it has been read.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> whole(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        bool hashing = whole && EVP_DigestInit_ex(whole.get(), EVP_sha256(), nullptr) == 1;

        ChunkIndex index;
        index.rule = m_options.rule;
        ChunkReader reader(fd, m_options.rule);
        const unsigned char* data = nullptr;
        size_t length = 0;
        bool ok = true;
        // The loop stops at the first chunk that store fails on, and problem already holds its
        // message.
        while (ok && reader.next(data, length)) {
            hashing = hashing && EVP_DigestUpdate(whole.get(), data, length) == 1;
            IndexedChunk chunk;
            chunk.size = uint32_t(length);
            chunk.digest = sha256Of(data, length);
            ok = store(chunk, data, problem);
            index.fileSize += length;
            index.chunks.push_back(chunk);
        }
        // The read error is taken before the descriptor is closed. A store failure is reported
        // ahead of it.
        const int readError = reader.error();
        ::close(fd);
        if (!ok)
            return false;
        if (readError) {
            problem = "Dosya okunamadı: " + file.shownPath + ": " + errnoText(readError);
            return false;
        }
        unsigned int digestLength = 0;
        if (!hashing || EVP_DigestFinal_ex(whole.get(), index.fileDigest.data(), &digestLength) != 1
            || digestLength != index.fileDigest.size()) {
            problem = "Dosya okunamadı: " + file.shownPath;
            return false;
        }
        // Compares against the size and digest from planning. For example, a file that grew by one
        // byte since it was hashed fails on fileSize alone.
        if (index.fileSize != file.size || hexOf(index.fileDigest) != file.sha256) {
            problem = "Dosya yayımlanırken değişti: " + file.shownPath;
            return false;
        }

        // The url is derived from the index bytes, so an identical index for identical content
        // gets the same name in every release.
        const std::string bytes = serializeChunkIndex(index);
        if (bytes.size() > kChunkIndexMaxBytes)
            return true; // the launchers would refuse it: the file is published whole only
        indexUrl = chunkIndexUrl(bytes);
        ++m_summary.files;
        m_summary.chunks += index.chunks.size();
        // Drops the url's first character so the rest joins under the site root.
        const std::string destination = joinPath(m_siteRoot, indexUrl.substr(1));
        // Indexes are named by content, so a regular file of the same length under this name is
        // taken as this index. It is neither restaged nor counted as new.
        struct stat st { };
        if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)
            && uint64_t(st.st_size) == bytes.size())
            return true;
        if (!stage(destination, bytes.data(), bytes.size(), problem))
            return false;
        ++m_summary.newIndexes;
        return true;
    }

    // Makes the staged files durable with one sync and renames them into place.
    bool place(std::string& problem)
    {
        // With nothing staged there is nothing to sync or rename.
        if (m_pending.empty())
            return true;
        std::string error;
        // The sync comes before any rename, so no chunk or index name is given to bytes that are
        // not yet on disk.
        if (!syncFileSystemOf(m_chunkDir, &error)) {
            problem = "Parçalar diske yazılamadı: \"" + m_chunkDir + "\": " + error;
            return false;
        }
        for (auto& [temporary, destination] : m_pending) {
            // Renames stop at the first failure. The temporaries not yet placed are dropped with
            // the list.
            if (const int err = temporary.placeAt(destination)) {
                problem = "Parça yazılamadı: \"" + destination + "\": " + errnoText(err);
                m_pending.clear();
                return false;
            }
        }
        m_pending.clear();
        // Syncing both folders after the renames makes the new entries themselves durable. The
        // results are not checked.
        for (const std::string& folder : { m_chunkDir, m_indexDir })
            syncFolder(folder);
        return true;
    }

private:
    // Fills in how the chunk is stored: as the site has it already, as this run stored it for
    // another file, or freshly written.
    bool store(IndexedChunk& chunk, const unsigned char* data, std::string& problem)
    {
        // The key is the first 32 hex digits (128 bits) of the chunk digest, so equal chunks from
        // different files meet here.
        const std::string name = hexOf(chunk.digest).substr(0, 32);
        if (auto known = m_known.find(name); known != m_known.end()) {
            apply(chunk, known->second);
            return true;
        }
        const std::string destination = joinPath(m_siteRoot, chunkUrl(chunk.digest).substr(1));
        StoredForm form;
        // A chunk file already on the site keeps its form, which its length tells: a compressed
        // one is always shorter than its chunk (see compressChunk). Any other length is damage
        // and is written anew.
        struct stat st { };
        // For example, with a 65536-byte chunk, a 65536-byte file is Plain and a 30000-byte file
        // is Zstd with storedSize 30000. A 70000-byte or empty file is written again.
        if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
            && uint64_t(st.st_size) <= chunk.size) {
            form.storage = uint64_t(st.st_size) == chunk.size ? ChunkStorage::Plain : ChunkStorage::Zstd;
            form.storedSize = uint32_t(st.st_size);
        } else {
            // Without a frame from compressChunk, the raw chunk bytes are staged and recorded as
            // Plain with their own size.
            const std::optional<std::string> frame = compressChunk(data, chunk.size, m_options.level);
            const char* bytes = frame ? frame->data() : reinterpret_cast<const char*>(data);
            form.storage = frame ? ChunkStorage::Zstd : ChunkStorage::Plain;
            form.storedSize = frame ? uint32_t(frame->size()) : chunk.size;
            if (!stage(destination, bytes, form.storedSize, problem))
                return false;
            ++m_summary.newChunks;
            m_summary.newChunkBytes += form.storedSize;
        }
        // The form is recorded whether it was found on disk or just written, so later files
        // sharing this chunk neither stat nor stage it again.
        m_known.emplace(name, form);
        apply(chunk, form);
        return true;
    }

    static void apply(IndexedChunk& chunk, const StoredForm& form)
    {
        chunk.storage = form.storage;
        chunk.storedSize = form.storedSize;
    }

    // Writes bytes into a temporary beside destination, readable by all (0644), and queues it for
    // place. The first error met is the one reported.
    bool stage(const std::string& destination, const char* bytes, size_t size, std::string& problem)
    {
        TemporaryFile temporary(destination);
        int err = temporary.valid() ? 0 : temporary.error();
        if (!err && !writeAll(temporary.fd(), bytes, size))
            err = errno ? errno : EIO;
        if (!err && ::fchmod(temporary.fd(), 0644) != 0)
            err = errno;
        // Close is still attempted after an earlier failure. Its error counts only when nothing
        // failed before it.
        if (const int closed = temporary.valid() ? temporary.close() : 0; closed && !err)
            err = closed;
        if (err) {
            problem = "Parça yazılamadı: \"" + destination + "\": " + errnoText(err);
            return false;
        }
        m_pending.emplace_back(std::move(temporary), destination);
        return true;
    }

    const std::string m_chunkDir;
    const std::string m_indexDir;
    const std::string m_siteRoot;
    // A reference to the caller's options; the writer does not copy them.
    const ChunkOptions& m_options;
    ChunkSummary& m_summary;
    std::unordered_map<std::string, StoredForm> m_known; // by the 32 hex digits of the name
    std::vector<std::pair<TemporaryFile, std::string>> m_pending; // temporary, destination
};

} // namespace

// A disabled run or an empty list returns true without touching the site. A source smaller than
// fromSize is skipped, as is one whose sha256 is already in the map: identical content at another
// path, or an entry the caller put there. The first failing file returns false before place, so
// nothing staged is renamed.
bool publishChunks(const std::string& siteRoot, const std::vector<ChunkSource>& sources,
    const ChunkOptions& options, std::map<std::string, std::string>& indexUrlBySha, ChunkSummary& summary,
    std::string& problem)
{
    if (!options.enabled || sources.empty())
        return true;
    ChunkWriter writer(siteRoot, options, summary);
    if (!writer.makeFolders(problem))
        return false;
    for (const ChunkSource& source : sources) {
        if (source.size < options.fromSize || indexUrlBySha.count(source.sha256))
            continue;
        std::string url;
        if (!writer.cutFile(source, url, problem))
            return false;
        if (!url.empty())
            indexUrlBySha.emplace(source.sha256, std::move(url));
    }
    return writer.place(problem);
}

std::optional<ChunkRule> chunkRuleOf(uint64_t average)
{
    if (average > kLargestChunkMax)
        return std::nullopt;
    // For example, an average of 65536 gives a minimum of 16384, an average of 65536 and a maximum
    // of 262144. Averages above kLargestChunkMax were already turned away before these uint32
    // casts.
    const ChunkRule rule { uint32_t(average / 4), uint32_t(average), uint32_t(average * 4) };
    // Whether the rule is one the launchers accept is left to isUsableChunkRule.
    if (!isUsableChunkRule(rule))
        return std::nullopt;
    return rule;
}

bool parseSize(const std::string& text, uint64_t& bytes)
{
    // std::stoull itself accepts leading whitespace and a sign, so requiring a digit first refuses
    // " 4M" and "-1".
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    size_t end = 0;
    unsigned long long value = 0;
    try {
        // stoull throws on text with no number and on values beyond unsigned long long. Both
        // become false.
        value = std::stoull(text, &end, 10);
    } catch (const std::exception&) {
        return false;
    }
    int shift = 0;
    const std::string suffix = text.substr(end);
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return false;
    // Refuses values whose shift would lose bits. For example, "17179869184G" (2^34) exceeds
    // UINT64_MAX >> 30 and is refused.
    if (shift && value > (UINT64_MAX >> shift))
        return false;
    // For example, "4M" gives 4 << 20 = 4194304 bytes, and "4194304" gives itself with a shift of
    // 0.
    bytes = uint64_t(value) << shift;
    return true;
}

} // namespace tarvo2::publish
