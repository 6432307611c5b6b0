/*
 * Checks and manipulates slash-separated path strings purely as text, except realPath, which asks
 * the file system. The validators make one pass over each character and refuse absolute paths,
 * colons, backslashes and any "..". isReleaseFilePath adds rules on control bytes and on empty or
 * "." components. The other helpers split, join and trim paths and resolve a symlink's target
 * against the folder it sits in.
 */
#include "core/base/paths.h"

#include "core/base/env.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace tarvo2 {

// One pass over every character (these run for each of a manifest's many entries).
bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    char previous = 0;
    for (char c : path) {
        // ".." is refused anywhere, even inside a name such as "a..b". A colon or backslash
        // anywhere is refused as well.
        if (c == ':' || c == '\\' || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return true;
}

bool hasControlCharacter(std::string_view text)
{
    // Bytes below 0x20 and DEL count. Bytes of 0x80 and above do not.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// One pass, like isSafeRelativePath, which it includes. It runs for each of a manifest's many
// entries: a table sorts the characters, so that an ordinary one costs one load and one branch.
bool isReleaseFilePath(std::string_view path)
{
    enum : uint8_t { kPlain, kRefused, kDot, kSlash };
    static constexpr auto kClass = [] {
        std::array<uint8_t, 256> table {};
        for (int c = 0; c < 0x20; ++c)
            table[size_t(c)] = kRefused;
        table[0x7f] = kRefused;
        table[size_t(':')] = kRefused;
        table[size_t('\\')] = kRefused;
        table[size_t('.')] = kDot;
        table[size_t('/')] = kSlash;
        return table;
    }();
    // A trailing slash is refused up front, so the loop only has to check the components that end
    // at a slash.
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    size_t length = 0; // characters of the component so far
    bool afterDot = false; // the last character was a "."
    for (char c : path) {
        switch (kClass[static_cast<unsigned char>(c)]) {
        case kPlain:
            ++length;
            afterDot = false;
            continue;
        case kRefused:
            return false;
        case kDot:
            if (afterDot)
                return false; // ".." anywhere
            ++length;
            afterDot = true;
            continue;
        default: // "/": the component just ended; it may be neither empty nor "."
            // "a//b" fails on the empty component and "a/./b" fails on the lone dot. ".hidden"
            // passes, because the letter after the dot clears afterDot.
            if (length == 0 || (length == 1 && afterDot))
                return false;
            length = 0;
            afterDot = false;
            continue;
        }
    }
    // The last component has no closing slash, so it is checked here: "a/." fails.
    return !(length == 1 && afterDot);
}

std::string withoutDotComponents(std::string_view path)
{
    std::string out;
    size_t start = 0;
    // The <= also visits the part after the last slash. Empty and "." components are dropped and
    // ".." is kept: "./a//b/." gives "a/b". A leading slash is dropped too, so "/a" gives "a".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!out.empty())
                out += '/';
            out += component;
        }
        start = end + 1;
    }
    return out;
}

bool isSafeUrlPath(std::string_view url)
{
    if (url.empty() || url.front() != '/')
        return false;
    // A path that begins with "//" is refused, because in a URL that prefix starts an authority
    // rather than a path.
    if (url.size() > 1 && url[1] == '/')
        return false;
    for (char c : url)
        if (c == '@' || c == '\\')
            return false;
    return true;
}

std::string joinPath(std::string_view dir, std::string_view component)
{
    // An empty directory must not turn a relative component into an absolute path.
    if (dir.empty())
        return std::string(component);
    std::string out;
    out.reserve(dir.size() + 1 + component.size());
    out += dir;
    // dir is not empty here, so back() is valid. A dir that already ends in "/" gets no second
    // slash.
    if (out.back() != '/')
        out += '/';
    out += component;
    return out;
}

std::string_view withoutTrailingSlashes(std::string_view path)
{
    // A lone "/" is kept, not emptied.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

std::string_view lastPathComponent(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    // "a/b/" gives "b" and "name" gives "name". The root "/" gives an empty view.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentPath(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/" and "a/b/" gives "a".
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::vector<std::string> pathComponents(std::string_view path)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        // Empty components are skipped, so "/a//b/" gives {"a", "b"}. "." and ".." are kept.
        if (slash > start)
            result.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return result;
}

std::string pathExtension(const std::string& path)
{
    const std::string_view name = lastPathComponent(path);
    const size_t dot = name.rfind('.');
    // A dot at the start, as in ".profile", is not an extension. "a.tar.gz" gives "gz" and "a."
    // gives an empty string.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return std::string(name.substr(dot + 1));
}

bool isWithinFolder(std::string_view folder, std::string_view path)
{
    // A plain prefix is not enough: folder "a" contains "a/b" but not "ab". The root folder needs
    // its own test because the character after "/" is the first of the name.
    return path == folder
        || (path.size() > folder.size() && path.starts_with(folder)
            && (folder == "/" || path[folder.size()] == '/'));
}

// Counts how far below the link's folder each step of the target lands. For name "a/b/link", the
// target "../../x" reaches depth 0 and passes, while "../../../x" goes below 0 and fails. An empty
// or absolute target is refused.
bool linkStaysInside(std::string_view name, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    std::vector<std::string> parts = pathComponents(name);
    if (!parts.empty())
        parts.pop_back(); // the link's own name; its target is read from its folder
    long depth = static_cast<long>(parts.size());
    for (const std::string& part : pathComponents(target)) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return true;
}

std::optional<std::string> realPath(const std::string& path)
{
    // With a null buffer realpath allocates the result, which is freed below. A path that does not
    // exist gives nullopt.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

} // namespace tarvo2
