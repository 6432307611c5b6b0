#include "core/paths.h"

#include "core/env.h"

#include <array>
#include <cstdint>

namespace tarvo2 {

namespace {

constexpr const char* kBaseVariable = "VUREK2_LAUNCHER_BASE";

std::string originFrom(const std::optional<std::string>& value)
{
    if (!value)
        return defaultSiteBase();
    std::string base = *value;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base.empty() ? defaultSiteBase() : base;
}

}  // namespace

std::string siteBase()
{
    return originFrom(envValue(kBaseVariable));
}

std::string cdnBase()
{
    // One read of the variable, so that both origins come from the same value.
    auto value = envValue(kBaseVariable);
    return value ? originFrom(value) : defaultCdnBase();
}

// One pass over every character (these run for each of a manifest's many entries).
bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    char previous = 0;
    for (char c : path) {
        if (c == ':' || c == '\\' || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return true;
}

bool hasControlCharacter(std::string_view text)
{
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
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    size_t length = 0;      // characters of the component so far
    bool afterDot = false;  // the last character was a "."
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
                return false;  // ".." anywhere
            ++length;
            afterDot = true;
            continue;
        default:  // "/": the component just ended; it may be neither empty nor "."
            if (length == 0 || (length == 1 && afterDot))
                return false;
            length = 0;
            afterDot = false;
            continue;
        }
    }
    return !(length == 1 && afterDot);
}

std::string withoutDotComponents(std::string_view path)
{
    std::string out;
    size_t start = 0;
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
    if (out.back() != '/')
        out += '/';
    out += component;
    return out;
}

std::string pathExtension(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const std::string trimmed = path.substr(0, end);
    const size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

}  // namespace tarvo2
