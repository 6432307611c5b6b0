#include "settings/game_config.h"

#include "core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo2 {

namespace {

// A settings file is a few hundred bytes; anything this large is not one we should rewrite.
constexpr size_t kMaxConfigBytes = size_t(16) << 20;

// Byte patterns are matched at every position. Because a UTF-8 lead byte is never a continuation
// byte, this finds exactly the characters a decoder would find in valid text, and in invalid text
// it treats each stray byte as an ordinary character.
size_t lineBreakLength(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D)
        return 1;
    if (c == 0xC2 && b(1) == 0x85)  // NEL
        return 2;
    if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9))  // LS, PS
        return 3;
    return 0;
}

size_t spaceLength(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c == 0x20 || c == 0x09)
        return 1;
    if (c == 0xC2 && b(1) == 0xA0)  // U+00A0
        return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80)  // U+1680
        return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF))  // U+2000-200A, U+202F
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F)  // U+205F
        return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80)  // U+3000
        return 3;
    return 0;
}

enum class ReadOutcome { Read, Missing, Unreadable };

// Reads the settings file, telling a missing file (nothing to keep) from one that exists but
// cannot be read (which a save must not overwrite). O_NONBLOCK keeps a FIFO from hanging us.
ReadOutcome readConfig(const std::string& path, std::string& out, std::string& reason)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // ENOTDIR: a part of the path is not a folder, so there is no file to keep either.
        if (err == ENOENT || err == ENOTDIR)
            return ReadOutcome::Missing;
        reason = errnoText(err);
        return ReadOutcome::Unreadable;
    }
    ReadOutcome outcome = ReadOutcome::Read;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = errnoText(errno);
        outcome = ReadOutcome::Unreadable;
    } else if (S_ISDIR(st.st_mode)) {
        reason = errnoText(EISDIR);
        outcome = ReadOutcome::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        reason = std::string(kConfigFileName) + " sıradan bir dosya değil";
        outcome = ReadOutcome::Unreadable;
    } else {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                reason = errnoText(errno);
                outcome = ReadOutcome::Unreadable;
                break;
            }
            if (n == 0)
                break;
            if (out.size() + size_t(n) > kMaxConfigBytes) {
                reason = errnoText(EFBIG);
                outcome = ReadOutcome::Unreadable;
                break;
            }
            out.append(buf, size_t(n));
        }
    }
    ::close(fd);
    if (outcome != ReadOutcome::Read)
        out.clear();
    return outcome;
}

std::string configLine(std::string_view key, const std::string& value)
{
    std::string line(key);
    line += "\t\t\t\t\t\t";
    line += value;
    return line;
}

}  // namespace

std::string cfgPath(const std::string& dir)
{
    return dir + "/" + kConfigFileName;
}

std::vector<std::string> cfgSplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (const size_t n = lineBreakLength(text, i)) {
            lines.emplace_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    lines.emplace_back(text.substr(start));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::vector<std::string> cfgLines(const std::string& dir)
{
    std::string bytes;
    std::string reason;
    if (readConfig(cfgPath(dir), bytes, reason) != ReadOutcome::Read)
        return {};
    return cfgSplitLines(bytes);
}

std::vector<std::string_view> cfgPieces(std::string_view line)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    size_t i = 0;
    while (i < line.size()) {
        if (const size_t n = spaceLength(line, i)) {
            if (i > start)
                pieces.push_back(line.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (line.size() > start)
        pieces.push_back(line.substr(start));
    return pieces;
}

std::string cfgUpper(std::string_view piece)
{
    std::string upper(piece);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return upper;
}

int64_t cfgInteger(std::string_view piece)
{
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    // Accumulate towards the sign so that INT64_MIN is reachable without overflow.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        const int digit = piece[i] - '0';
        if (negative) {
            if (value < (kMin + digit) / 10)
                return kMin;
            value = value * 10 - digit;
        } else {
            if (value > (kMax - digit) / 10)
                return kMax;
            value = value * 10 + digit;
        }
    }
    return value;
}

DisplaySettings readDisplaySettings(const std::vector<std::string>& lines)
{
    DisplaySettings settings;
    for (const std::string& line : lines) {
        const auto pieces = cfgPieces(line);
        if (pieces.size() < 2)
            continue;
        const std::string key = cfgUpper(pieces[0]);
        if (key == "WIDTH")
            settings.width = cfgInteger(pieces[1]);
        else if (key == "HEIGHT")
            settings.height = cfgInteger(pieces[1]);
        else if (key == "WINDOWED")
            settings.windowed = pieces[1] != "0";
    }
    return settings;
}

std::optional<std::string> saveWidth(const std::string& dir, int64_t width, int64_t height, bool windowed)
{
    if (width < 800 || width > 16384 || height < 600 || height > 16384)
        return std::string("Geçersiz çözünürlük.");

    struct Pending {
        const char* key;
        std::string value;
        bool pending;
    };
    Pending values[] = {
        {"WIDTH", std::to_string(width), true},
        {"HEIGHT", std::to_string(height), true},
        {"WINDOWED", windowed ? "1" : "0", true},
    };

    const std::string path = cfgPath(dir);
    std::string bytes;
    std::string reason;
    if (readConfig(path, bytes, reason) == ReadOutcome::Unreadable)
        return "Ayarlar kaydedilemedi: " + reason;

    std::string out;
    for (const std::string& line : cfgSplitLines(bytes)) {
        const auto pieces = cfgPieces(line);
        Pending* match = nullptr;
        if (!pieces.empty()) {
            const std::string key = cfgUpper(pieces[0]);
            for (Pending& p : values) {
                if (p.pending && key == p.key)
                    match = &p;
            }
        }
        if (match) {
            out += configLine(match->key, match->value);
            match->pending = false;
        } else {
            out += line;
        }
        out += '\n';
    }
    for (const Pending& p : values) {
        if (p.pending) {
            out += configLine(p.key, p.value);
            out += '\n';
        }
    }

    std::string error;
    if (!writeFileAtomically(path, out, &error))
        return "Ayarlar kaydedilemedi: " + error;
    return std::nullopt;
}

}  // namespace tarvo2
