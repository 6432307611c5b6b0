#include "settings/game_config.h"

#include "core/base/failure.h"
#include "core/disk/atomic_file.h"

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
    if (c == 0xC2 && b(1) == 0x85) // NEL
        return 2;
    if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) // LS, PS
        return 3;
    return 0;
}

size_t spaceLength(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c == 0x20 || c == 0x09)
        return 1;
    if (c == 0xC2 && b(1) == 0xA0) // U+00A0
        return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) // U+1680
        return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) // U+2000-200A, U+202F
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) // U+205F
        return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) // U+3000
        return 3;
    return 0;
}

enum class ReadOutcome { Read, Missing, Unreadable };

// Which file a read saw: a save replaces the file only while it is still that one.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified { };

    static FileIdentity of(const struct stat& st)
    {
        return { true, st.st_dev, st.st_ino, st.st_size, st.st_mtim };
    }
    bool operator==(const FileIdentity& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size
            && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileIdentity identityNow(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 ? FileIdentity::of(st) : FileIdentity {};
}

// Reads the settings file, telling a missing file (nothing to keep) from one that exists but
// cannot be read (which a save must not overwrite). O_NONBLOCK keeps a FIFO from hanging us.
ReadOutcome readConfig(
    const std::string& path, std::string& out, std::string& reason, FileIdentity* seen = nullptr)
{
    out.clear();
    if (seen)
        *seen = {};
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
    struct stat st { };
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
        if (seen)
            *seen = FileIdentity::of(st);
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

// A byte-order mark that an editor may put at the start: not part of the first key.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool dropByteOrderMark(std::string_view& text)
{
    if (!text.starts_with(kByteOrderMark))
        return false;
    text.remove_prefix(kByteOrderMark.size());
    return true;
}

// Where the settings really are: a vurek2.cfg that is a symbolic link (to a file the player keeps
// elsewhere) is followed, so that the file it names is rewritten and the link stays. A link that
// leads nowhere names the file to create; a loop is left as it is and fails to open.
std::string followLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st { };
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size())
            return path;
        target.resize(size_t(n));
        if (target.front() == '/') {
            current = target;
        } else {
            const size_t slash = current.rfind('/');
            current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
        }
    }
    return path;
}

// How often a save reads the file again after another program changed it in the meantime.
constexpr int kSaveAttempts = 5;

std::string configLine(std::string_view key, const std::string& value)
{
    std::string line(key);
    line += "\t\t\t\t\t\t";
    line += value;
    return line;
}

} // namespace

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
    std::string_view text = bytes;
    dropByteOrderMark(text);
    return cfgSplitLines(text);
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
    return saveWidth(dir, width, height, windowed, {});
}

std::optional<std::string> saveWidth(const std::string& dir, int64_t width, int64_t height, bool windowed,
    const std::function<void(int attempt)>& meanwhile)
{
    if (width < 800 || width > 16384 || height < 600 || height > 16384)
        return std::string("Geçersiz çözünürlük.");

    for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
        const std::string path = followLinks(cfgPath(dir));
        std::string bytes;
        std::string reason;
        FileIdentity seen;
        if (readConfig(path, bytes, reason, &seen) == ReadOutcome::Unreadable)
            return "Ayarlar kaydedilemedi: " + reason;

        struct Pending {
            const char* key;
            std::string value;
            bool pending;
        };
        Pending values[] = {
            { "WIDTH", std::to_string(width), true },
            { "HEIGHT", std::to_string(height), true },
            { "WINDOWED", windowed ? "1" : "0", true },
        };

        std::string_view text = bytes;
        std::string out;
        if (dropByteOrderMark(text))
            out += kByteOrderMark;
        for (const std::string& line : cfgSplitLines(text)) {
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

        // The game may write its settings while we do: replace the file only while it is still the
        // one that was read, else start again from what it holds now.
        std::string error;
        const AtomicWrite written = writeFileAtomicallyIf(
            path, out,
            [&] {
                if (meanwhile)
                    meanwhile(attempt);
                return identityNow(path) == seen;
            },
            &error);
        if (written == AtomicWrite::Written)
            return std::nullopt;
        if (written == AtomicWrite::Failed)
            return "Ayarlar kaydedilemedi: " + error;
    }
    return std::string("Ayarlar kaydedilemedi: ") + kConfigFileName
        + " başka bir program tarafından sürekli değiştiriliyor; biraz sonra yeniden deneyin.";
}

} // namespace tarvo2
