#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo2 {

// The launcher's own log, for a player to send when something went wrong: one line per update
// run, per failure (its kind and values) and per self-update decision, each after the time (UTC)
// and the program that wrote it. Both the window and the headless updater append to the same
// file, a line at a time.
//
// Bounded: a line that would take the file past the limit (1 MiB) first moves it to
// "<path>.1", replacing the one there, so at most two files of the limit are kept. Never holds a
// secret: the query, the fragment and the user name and password of every web address in a line
// are cut before it is written, and the engine writes no keys.
class DiagnosticLog {
public:
    static constexpr uint64_t kLimit = uint64_t(1) << 20;

    // A log that writes nothing (tests, and a user without a home directory).
    DiagnosticLog() = default;
    // `program` names the writer in every line ("launcher", "update").
    DiagnosticLog(std::string path, std::string program, uint64_t limit = kLimit);
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // Where the launcher keeps its log: Tarvo2/launcher.log in the per-user state folder
    // ($XDG_STATE_HOME, else ~/.local/state); empty without a home directory. Reads the
    // environment, so only a program's main calls it.
    static std::string defaultPath();

    const std::string& path() const { return m_path; }

    // Any thread: appends the line (line breaks in it become spaces). Failures to write are
    // ignored: the log never stops the launcher.
    void write(std::string_view line);

private:
    std::string m_path;
    std::string m_program;
    uint64_t m_limit = kLimit;
    std::mutex m_mutex;
};

// The text with every web address ("scheme://...") cut to its scheme, host and path: no user
// name or password, no query, no fragment.
std::string withoutSecrets(std::string_view text);

} // namespace tarvo2
