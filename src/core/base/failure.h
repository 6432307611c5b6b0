#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarvo2 {

// Why something failed, as the engine passes it on. Decisions (which server, another attempt, an
// exit status) look at the kind; the player's Turkish sentence is made from the whole value by
// failureText, here and nowhere else.
enum class FailureKind {
    Network, // the transfer failed: `transportCode` is libcurl's result, `systemError` the
             // operating system's reason for a failed connection when it gave one
    HttpStatus, // the server answered with a status other than 200 (`httpStatus`)
    InsecureRedirect, // a redirect from https to http, refused
    UnsupportedRedirect, // a redirect to a scheme other than http or https, refused
    TooLong, // the answer was longer than allowed
    Corrupt, // the bytes do not have the listed length or SHA-256
    Disk, // writing the file on this machine failed (`systemError`)
    Memory, // this machine ran out of memory
    NotPlaced, // the verified file could not be put in its place
    Cancelled, // the launcher is ending
    ListBroken, // the file list is not one the launcher takes (`detail`: why, for the log)
    ListNamesOwnFile, // the file list names one of the launcher's own files (`detail`: which)
    ReleaseUnsigned, // the file list has no signature by the release key, or a wrong one
    ReleaseOlder, // the signed file list is older than one the launcher took before
    ReleaseExpired, // the signed file list has expired
    Blocked, // an item the launcher did not install stands where a listed file must go
             // (`detail`: that item)
    NoGameFolder, // there is no game folder to work in
    NoSpace, // the game folder's disk has less free space (`bytesFree`) than the files
             // still to download need (`bytesNeeded`)
    GameStart, // the game could not be started: `systemError` when the system refused to start it,
               // else `detail`, what is wrong with the game's application bundle (in Turkish)
    FolderBusy, // another launcher is updating the game folder, and the run was not to wait
};

struct Failure {
    FailureKind kind = FailureKind::Network;
    long httpStatus = 0; // HttpStatus; for refused redirects, the redirect's status
    int systemError = 0; // an errno value, 0 when none
    int transportCode = 0; // libcurl's result code for Network, 0 otherwise
    std::string detail; // see the kinds; for Network, libcurl's own (English) words
    // The game file that could not be brought (its path in the release), or empty when the
    // failure is about the file list or concerns no file.
    std::string file;
    // The proxy (its host and port) when it was the proxy that failed; empty otherwise.
    std::string proxy;
    // NoSpace: what the download needs and what the disk has.
    uint64_t bytesNeeded = 0;
    uint64_t bytesFree = 0;

    static Failure of(FailureKind kind, std::string detail = {})
    {
        Failure failure;
        failure.kind = kind;
        failure.detail = std::move(detail);
        return failure;
    }
    static Failure status(long httpStatus)
    {
        Failure failure;
        failure.kind = FailureKind::HttpStatus;
        failure.httpStatus = httpStatus;
        return failure;
    }
    static Failure disk(int systemError)
    {
        Failure failure;
        failure.kind = FailureKind::Disk;
        failure.systemError = systemError;
        return failure;
    }

    // The same failure, about the given game file.
    Failure about(std::string path) const
    {
        Failure failure = *this;
        failure.file = std::move(path);
        return failure;
    }
};

// Whether the failure lies on this machine (its disk, its memory, the launcher ending) rather than
// with the server or the network: another source would meet it just the same.
bool isLocal(FailureKind kind);
// Whether writing failed because the disk (or the player's quota on it) is full.
bool isDiskFull(const Failure& failure);

// The cause of a refused file list, also in the error of parseManifest.
inline constexpr const char* kManifestBroken = "dosya listesi bozuk";

// What the player reads, in full: "Sunucuya ulaşılamadı: HTTP 404", "data/a.pak indirilemedi: dosya
// bozuk indi", "Oyun başlatılamadı: ...".
std::string failureText(const Failure& failure);
// The cause alone, without the words that say what failed: "HTTP 404", "dosya bozuk indi".
std::string causeText(const Failure& failure);

// The Turkish sentence for an errno value ("Diskte yeterli boş yer yok", "Erişim izni yok", ...),
// whatever failed: every system error that the player or a publisher reads is worded here.
std::string errnoText(int err);

// A short stable English name of the kind ("http-status", "corrupt"), for the diagnostic log and
// for programs that read the engine's events.
const char* failureKindName(FailureKind kind);
// One line for the diagnostic log: the kind and every value that is set.
std::string describeFailure(const Failure& failure);

// A value or the failure that prevented it.
template <class T> class Outcome {
public:
    Outcome(T value)
        : m_value(std::move(value))
    {
    }
    Outcome(Failure failure)
        : m_failure(std::move(failure))
    {
    }

    explicit operator bool() const { return m_value.has_value(); }
    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    // Only when there is no value.
    const Failure& failure() const { return m_failure; }

private:
    std::optional<T> m_value;
    Failure m_failure;
};

} // namespace tarvo2
