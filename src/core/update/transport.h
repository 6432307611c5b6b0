#pragma once

#include "core/base/clock.h"
#include "core/base/failure.h"
#include "core/disk/diagnostic_log.h"
#include "core/net/http.h"
#include "core/release/manifest.h"
#include "core/update/launcher_config.h"
#include "core/update/state_store.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

namespace tarvo2 {

struct KeptList;
class PartList;

// The launcher's downloads: the file list and verified files, from the configured origins, with
// the configured time-outs, bandwidth cap and proxies. Every operation blocks and may run on any
// thread; none runs on the main thread. A transfer stops, fails and cleans up once `cancel` is set.
class Transport {
public:
    Transport(
        const LauncherConfig& config, Clock& clock, DiagnosticLog& log, const std::atomic<bool>& cancel);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // ---- The list ----------------------------------------------------------------------------
    // Blocking GET into memory with the list's settings; a body longer than `maxBytes` (when not
    // 0) or than the list's limit fails.
    Outcome<std::string> fetchText(const std::string& url, uint64_t maxBytes = 0);
    // Fetches <site>/mac/files.json?t=<now> and validates it. The last accepted list is kept in
    // the game folder with its validators (kept_list.h): the request asks whether it changed, and
    // a "not modified" answer takes the kept bytes, judged like fetched ones. With a release key,
    // also its signature, and takes only a release that checkRelease accepts (a signature that
    // does not match is fetched again once, after a pause: an upload may be between the two
    // files); the serial of an accepted release is kept in the game folder. A release that is
    // refused fails with ReleaseUnsigned, ReleaseOlder or ReleaseExpired.
    Outcome<ManifestPtr> fetchList();

    // ---- The next release (transport_preload.cpp) ---------------------------------------------
    // Fetches <site>/mac/next.json, the list of a release announced before it opens, like the
    // live list: conditionally, with the copy kept in the game folder (kNextListFiles), and with
    // a release key only when next.json.sig signs it, it has not expired and its serial is above
    // the live list's kept serial (and not below the kept next list's). Null when the site has
    // none (a 404, and the kept copy goes). A refused list fails with ReleaseUnsigned,
    // ReleaseOlder or ReleaseExpired. An accepted list is kept only when `keepIf` (if given)
    // says so; else the copy kept before goes.
    Outcome<ManifestPtr> fetchNextList(const std::function<bool(const Manifest&)>& keepIf = {});
    // The next release's list kept by the last fetch that accepted one (its bytes, also when their
    // record is missing); null when there is none.
    ManifestPtr keptNextList();
    // Brings a file of the next release into its part beside its place (part_file.h), chunked
    // where it has a chunk index and an older copy lies at its place, else whole, resuming what a
    // part kept; accepted only on its size and SHA-256, and then left whole in the part with its
    // record stamped as verified. The file at its place is never written. `stop` ends the
    // transfer (so does the launcher's end). A part already whole and verified costs no request.
    std::optional<Failure> preloadFile(
        const FileEntry& entry, std::atomic<uint64_t>* arrived, const std::atomic<bool>& stop);
    // Puts the entry's file in place from a whole part whose length and SHA-256 are the entry's
    // (trusted by its verified stamp while the part is unchanged, else read again); nullopt when
    // no such part is there, and the file must be fetched.
    std::optional<StateEntry> placePreloaded(const FileEntry& entry);

    // ---- Files -------------------------------------------------------------------------------
    // Where a listed file comes from, in the order tried: the CDN first for content-addressed
    // files (unless it is off), then the site.
    std::vector<std::string> sources(const FileEntry& entry) const;
    // Brings the file into the game folder from its sources, three attempts each; a CDN that
    // misbehaves (anything but a 404) is off for the rest of the run. With `arrived`, the bytes of
    // the file are added there as they arrive, and the bytes of an attempt that fails are taken
    // back out. A failure names the entry's path.
    Outcome<StateEntry> fetchFile(const FileEntry& entry, std::atomic<uint64_t>* arrived = nullptr);
    // One attempt from one address.
    Outcome<StateEntry> fetchOnce(
        const FileEntry& entry, const std::string& url, std::atomic<uint64_t>* arrived = nullptr);
    // Downloads the entry from the site to `path` (outside the game folder: the launcher's own
    // build), verified; nothing is left at `path` unless the verified file is.
    std::optional<Failure> fetchTo(const std::string& path, const FileEntry& entry);

    const LauncherConfig& config() const { return m_config; }
    // Whether the launcher is ending: transfers under way stop, none starts.
    bool cancelled() const { return m_cancel; }
    const std::atomic<bool>& cancelFlag() const { return m_cancel; }

    // Whether content-addressed files come from the site only, since the CDN misbehaved.
    bool cdnOff() const { return m_cdnOff; }
    // Tries the CDN again: each run starts with it.
    void resetCdn() { m_cdnOff = false; }
    // The files of the game folder with kept parts.
    PartList& partList();

    // How many files a run brings at once (each by its own fetchFile). Without a bandwidth cap:
    // two hundred when the site or the CDN has answered over HTTP/2 (up to a hundred of them share
    // one connection to the server, the others wait for their turn), otherwise 24 (an HTTP/1.1
    // server gets six connections). Under a cap, six, so that each transfer still gets a share of
    // the cap that keeps it from its idle time-out.
    size_t transfersAtOnce() const;
    // What transfersAtOnce() can grow to during a run, as servers answer: the window of a
    // server that multiplexes, or under a cap the capped one.
    size_t mostTransfersAtOnce() const;

private:
    // Tests put the transport into a state that needs no failing CDN.
    friend struct LauncherTestSeam;

    // One fetch of the list, conditional when a kept list is given; `fromKept` tells whether the
    // server answered "not modified" and the kept bytes were judged (they move out of `kept`).
    Outcome<ManifestPtr> fetchListOnce(const std::string& listUrl, KeptList* kept, bool& fromKept);
    // fetchOnce for a large file, through a part kept for resuming (part_file.h); nullopt when
    // the part cannot be kept, and the file is then fetched whole.
    std::optional<Outcome<StateEntry>> fetchResumable(const FileEntry& entry, const std::string& url,
        const std::string& destination, std::atomic<uint64_t>* arrived);
    // preloadFile for the whole file from one address, into its part.
    std::optional<Failure> preloadWhole(const FileEntry& entry, const std::string& url,
        const std::string& destination, std::atomic<uint64_t>* arrived, const std::atomic<bool>& stop);
    Outcome<ManifestPtr> fetchNextListOnce(bool useKept, const std::function<bool(const Manifest&)>& keepIf);
    // The request settings every transfer shares: time-outs (a file's or the list's), cap,
    // proxies, cancellation.
    HttpOptions httpOptions(bool file) const;

    const LauncherConfig& m_config;
    Clock& m_clock;
    DiagnosticLog& m_log;
    const std::atomic<bool>& m_cancel;
    const std::shared_ptr<RateLimiter> m_limiter; // shared by every transfer; none without a cap
    std::mutex m_partsMutex;
    std::unique_ptr<PartList> m_parts; // of the game folder, made when first needed
    std::mutex m_serialMutex; // the kept serial: read, compared and raised as one step
    // Files put together from chunks at once: each holds fetched chunks in memory while they wait
    // for their turn to be written.
    std::counting_semaphore<> m_assemblies { 4 };
    std::atomic<bool> m_cdnOff { false };
};

} // namespace tarvo2
