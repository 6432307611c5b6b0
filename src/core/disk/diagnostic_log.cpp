#include "core/disk/diagnostic_log.h"

#include "core/base/env.h"
#include "core/disk/atomic_file.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

bool endsAddress(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>';
}

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

// "2026-12-14T05:30:00Z"
std::string utcNow()
{
    const time_t now = time(nullptr);
    struct tm utc { };
    char buffer[32] = "?";
    if (gmtime_r(&now, &utc))
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

} // namespace

std::string withoutSecrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t mark = text.find("://", i);
        if (mark == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        // The scheme and what came before it stay as they are.
        size_t schemeStart = mark;
        while (schemeStart > i && isSchemeChar(text[schemeStart - 1]))
            --schemeStart;
        out.append(text.substr(i, mark + 3 - i));
        size_t end = mark + 3;
        while (end < text.size() && !endsAddress(text[end]))
            ++end;
        std::string_view rest = text.substr(mark + 3, end - mark - 3);
        // The authority ends at the first '/', '?' or '#'; its user name and password go.
        size_t authorityEnd = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authorityEnd);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        out.append(authority);
        if (authorityEnd != std::string_view::npos) {
            std::string_view path = rest.substr(authorityEnd);
            path = path.substr(0, path.find_first_of("?#"));
            out.append(path);
        }
        i = end;
    }
    return out;
}

DiagnosticLog::DiagnosticLog(std::string path, std::string program, uint64_t limit)
    : m_path(std::move(path))
    , m_program(std::move(program))
    , m_limit(limit)
{
}

std::string DiagnosticLog::defaultPath()
{
    const std::string state = stateDir();
    return state.empty() ? state : state + "/Tarvo2/launcher.log";
}

void DiagnosticLog::write(std::string_view line)
{
    if (m_path.empty())
        return;
    std::string text
        = utcNow() + " " + m_program + "[" + std::to_string(getpid()) + "] " + withoutSecrets(line);
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    text += '\n';

    std::lock_guard lock(m_mutex);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ignored);
    struct stat st { };
    if (::stat(m_path.c_str(), &st) == 0 && uint64_t(st.st_size) + text.size() > m_limit)
        ::rename(m_path.c_str(), (m_path + ".1").c_str());
    // O_NONBLOCK: a FIFO in the log's place must not hold up the program until someone reads it.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(m_path.c_str(), kFlags, 0600);
    if (fd < 0)
        return;
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return;
    }
    // A log that shares its file with another name would write into that other file: the name
    // is taken back for a log of its own.
    if (opened.st_nlink != 1) {
        ::close(fd);
        ::unlink(m_path.c_str());
        fd = ::open(m_path.c_str(), kFlags | O_EXCL, 0600);
        if (fd < 0)
            return;
    }
    writeAll(fd, text);
    ::close(fd);
}

} // namespace tarvo2
