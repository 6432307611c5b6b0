/*
 * Decides whether listed files on disk hold their listed contents, trusting a stored record of
 * length and modification second where one matches and hashing the file otherwise. FileCheck cuts
 * a list into chunks; helper threads stat chunks ahead into m_seen while the calling thread judges
 * chunks in list order against the store, which only it touches. Each chunk's atomic state goes
 * free, taken, statted, and whichever thread wins the compare-exchange stats it. A check made
 * without files follows a list as it is parsed: began starts with nothing available, parsed raises
 * the count and wakes helpers, ended closes the parse, and take() then either keeps that work or
 * restarts on other files.
 */
#include "core/update/up_to_date.h"

#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/release/manifest.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tarvo2 {

namespace {

// Whole seconds only: the sub-second part is dropped, so two writes within one second leave the
// same mod.
int64_t modSeconds(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

} // namespace

std::optional<StateEntry> entryFor(const std::string& path, std::string_view sha256)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return entryFor(st, sha256);
}

StateEntry entryFor(const struct stat& st, std::string_view sha256)
{
    StateEntry entry;
    entry.size = static_cast<int64_t>(st.st_size);
    entry.mod = modSeconds(st);
    entry.sha256 = std::string(sha256);
    return entry;
}

// An empty path is never opened, so fd() is -1 and every relative fstatat then fails, making each
// file look absent.
OpenDirectory::OpenDirectory(std::string path)
    : m_path(std::move(path))
    , m_fd(m_path.empty() ? -1 : ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

OpenDirectory::~OpenDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

using Seen = FileCheck::Seen;

namespace {

// The string_view is not NUL-terminated, so it is copied into a terminated buffer; a path of
// PATH_MAX bytes or more is treated as absent. A failed stat returns Seen{} with size -1.
Seen look(int dirFd, std::string_view path)
{
    char relative[PATH_MAX];
    if (path.size() >= sizeof relative)
        return {};
    std::memcpy(relative, path.data(), path.size());
    relative[path.size()] = '\0';
    struct stat st { };
    if (::fstatat(dirFd, relative, &st, 0) != 0)
        return {};
    return { static_cast<int64_t>(st.st_size), modSeconds(st) };
}

// upToDate for a file whose stat found `seen`.
bool judge(const OpenDirectory& dir, const FileEntry& entry, StateStore& store, const Seen& seen)
{
    const std::string_view path = entry.path();
    // An absent file (size -1) or one of another length is judged changed at once, without reading
    // it.
    if (seen.size < 0 || seen.size != entry.size())
        return false;

    // A record made when the file had this length and time vouches for the contents unread.
    if (const std::optional<StateRecord> record = store.find(path);
        record && record->isObject && record->size == seen.size && record->mod == seen.mod)
        return record->sha256 && equalsIgnoringCase(*record->sha256, entry.sha256());

    // The file is hashed through the joined path name, not through the directory descriptor.
    const SteadyDigest read = steadyFileDigest(joinPath(dir.path(), path));
    if (!read.sha256)
        return false;
    // A file written while it was read holds neither the bytes read nor, for sure, any others the
    // list names: it is fetched again, and nothing is recorded of it.
    if (!read.readUnder) {
        store.erase(path);
        return false;
    }
    // Record the digest the file really has, so that a wrong file is not hashed again until it
    // changes.
    store.set(entry, entryFor(*read.readUnder, *read.sha256));
    return equalsIgnoringCase(*read.sha256, entry.sha256());
}

} // namespace

bool upToDate(const OpenDirectory& dir, const FileEntry& entry, StateStore& store)
{
    return judge(dir, entry, store, look(dir.fd(), entry.path()));
}

// m_chunk is at least 1, so a reportEvery of 0 gives one file per chunk.
FileCheck::FileCheck(const OpenDirectory& dir, std::span<const FileEntry> files, CheckOptions options)
    : m_dir(dir)
    , m_options(std::move(options))
    , m_chunk(std::max<size_t>(m_options.reportEvery, 1))
{
    start(files, files.size());
}

FileCheck::FileCheck(const OpenDirectory& dir, CheckOptions options)
    : m_dir(dir)
    , m_options(std::move(options))
    , m_chunk(std::max<size_t>(m_options.reportEvery, 1))
{
    m_watch.emplace(static_cast<ListParseWatcher&>(*this));
}

FileCheck::~FileCheck()
{
    stopHelpers();
}

void FileCheck::start(std::span<const FileEntry> files, size_t available)
{
    m_files = files;
    // Rounds up: 2001 files at 50 a chunk make 41 chunks, the last holding one file.
    m_chunks = (files.size() + m_chunk - 1) / m_chunk;
    m_seen.reset(new Seen[files.size()]);
    m_state.reset(new std::atomic<uint8_t>[m_chunks]);
    for (size_t c = 0; c < m_chunks; ++c)
        m_state[c].store(kFree, std::memory_order_relaxed);
    m_available.store(available, std::memory_order_relaxed);
    // With every file available up front, helpers never wait on a parse.
    m_parseOver.store(available == files.size(), std::memory_order_relaxed);
    m_next.store(0, std::memory_order_relaxed);
    m_stop.store(false, std::memory_order_relaxed);
    // Helpers number threads minus one, and only from kParallelCheckFrom files: 5000 files with 4
    // threads give 3 helpers; 1999 files give none.
    const unsigned helpers = files.size() >= kParallelCheckFrom ? std::max(m_options.threads, 1u) - 1 : 0;
    m_threads.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            m_threads.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
            break; // fewer helpers: the judging thread stats more chunks itself
        }
    }
}

void FileCheck::stopHelpers()
{
    // Setting stop before waking lets helpers blocked in waitForFiles see it and return before the
    // join.
    m_stop.store(true, std::memory_order_relaxed);
    wake();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
}

void FileCheck::wake()
{
    // Changing the counter makes any m_wake.wait on an older value return.
    m_wake.fetch_add(1, std::memory_order_release);
    m_wake.notify_all();
}

void FileCheck::began(std::shared_ptr<const Manifest> list, size_t count)
{
    m_watched = std::move(list);
    m_validated.store(false, std::memory_order_relaxed);
    start(std::span<const FileEntry>(m_watched->files.data(), count), 0);
}

void FileCheck::parsed(size_t files)
{
    m_available.store(files, std::memory_order_release);
    wake();
}

void FileCheck::ended(bool whole)
{
    // Whole only if the parse said so and every file of the span was reported parsed.
    m_whole = whole && m_available.load(std::memory_order_relaxed) == m_files.size();
    m_parseOver.store(true, std::memory_order_release);
    wake();
}

void FileCheck::dropped()
{
    stopHelpers();
    m_watched.reset();
    m_files = {};
    m_chunks = 0;
}

void FileCheck::take(std::span<const FileEntry> files)
{
    m_watch.reset();
    // The same data pointer and size mean the watched list itself, so the helpers' stats are kept
    // as they stand.
    if (m_watched && m_whole && files.data() == m_files.data() && files.size() == m_files.size()) {
        // The list that was parsed while the helpers statted it, now checked whole.
        m_validated.store(true, std::memory_order_relaxed);
        return;
    }
    stopHelpers();
    m_watched.reset();
    m_whole = false;
    // Files given here are not subject to the path check in stat().
    m_validated.store(true, std::memory_order_relaxed);
    start(files, files.size());
}

bool FileCheck::waitForFiles(size_t end)
{
    for (;;) {
        // The counter is read before the checks, so a wake arriving between a check and the wait
        // still ends the wait.
        const uint32_t wake = m_wake.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed))
            return false;
        if (m_available.load(std::memory_order_acquire) >= end)
            return true;
        if (m_parseOver.load(std::memory_order_acquire))
            return false;
        m_wake.wait(wake, std::memory_order_acquire);
    }
}

void FileCheck::stat(size_t c)
{
    const size_t end = std::min(m_files.size(), (c + 1) * m_chunk);
    const bool validated = m_validated.load(std::memory_order_relaxed);
    for (size_t i = c * m_chunk; i < end; ++i) {
        const std::string_view path = m_files[i].path();
        // Before validation, an absolute path or one containing ".." is recorded as absent instead
        // of statted.
        const bool below
            = validated || (!path.empty() && path.front() != '/' && path.find("..") == path.npos);
        m_seen[i] = below ? look(m_dir.fd(), path) : Seen {};
    }
}

void FileCheck::help()
{
    while (!m_stop.load(std::memory_order_relaxed)) {
        const size_t c = m_next.fetch_add(1, std::memory_order_relaxed);
        if (c >= m_chunks)
            return;
        // A helper claims chunks in order; one whose files are not yet parsed blocks it until they
        // are or the parse ends.
        if (!waitForFiles(std::min(m_files.size(), (c + 1) * m_chunk)))
            return;
        statIfFree(c);
    }
}

void FileCheck::statIfFree(size_t c)
{
    uint8_t expected = kFree;
    // Only the thread that moves a chunk from free to taken stats it, so no chunk is statted
    // twice.
    if (!m_state[c].compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
        return;
    stat(c);
    // The release store and notify let judge(), waiting on kTaken, wake and see the finished
    // m_seen entries.
    m_state[c].store(kStatted, std::memory_order_release);
    m_state[c].notify_all();
}

bool FileCheck::statNextFree()
{
    // Shares m_next with the helpers, so this thread claims the same kind of next chunk they
    // would.
    const size_t c = m_next.fetch_add(1, std::memory_order_relaxed);
    if (c >= m_chunks)
        return false;
    statIfFree(c);
    return true;
}

std::optional<std::vector<size_t>> FileCheck::judge(StateStore& store)
{
    // This thread judges the chunks in list order (the store is for one thread), statting a chunk
    // itself unless a helper has taken it, and statting chunks further on while it waits for one.
    std::optional<std::vector<size_t>> changed(std::in_place);
    for (size_t c = 0; c < m_chunks; ++c) {
        if (m_options.stopped && m_options.stopped()) {
            // nullopt tells the caller the check ended early; records already set in the store
            // stay.
            changed.reset();
            break;
        }
        for (;;) {
            uint8_t state = m_state[c].load(std::memory_order_acquire);
            if (state == kStatted)
                break;
            if (state == kFree
                && m_state[c].compare_exchange_strong(state, kTaken, std::memory_order_acquire)) {
                stat(c);
                break;
            }
            // A helper stats this chunk: rather than wait for it, stat one further on, unless
            // none is left.
            if (!statNextFree())
                m_state[c].wait(kTaken, std::memory_order_acquire);
        }
        const size_t end = std::min(m_files.size(), (c + 1) * m_chunk);
        for (size_t i = c * m_chunk; i < end; ++i) {
            // Qualified so the free judge() for one file is called, not this member.
            if (!tarvo2::judge(m_dir, m_files[i], store, m_seen[i]))
                changed->push_back(i);
        }
        if (m_options.progress)
            m_options.progress(end);
    }
    // Lets any helper still looping stop claiming chunks; the destructor joins them.
    m_stop.store(true, std::memory_order_relaxed);
    return changed;
}

std::optional<std::vector<size_t>> changedFiles(const OpenDirectory& dir, std::span<const FileEntry> files,
    StateStore& store, const CheckOptions& options)
{
    FileCheck check(dir, files, options);
    return check.judge(store);
}

bool upToDate(const std::string& dir, const FileEntry& entry, StateStore& store)
{
    // A directory is opened and closed for this single check.
    return upToDate(OpenDirectory(dir), entry, store);
}

} // namespace tarvo2
