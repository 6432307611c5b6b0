#include "core/disk/info_plist.h"

#include "core/base/paths.h"
#include "core/disk/atomic_file.h"

#include <plist/plist.h>

#include <cstring>
#include <memory>

namespace tarvo2 {

std::optional<std::string> infoPlistString(
    const std::string& plistPath, const std::string& key, PlistFailure* failure)
{
    auto fail = [failure](PlistFailure why) -> std::optional<std::string> {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    std::string bytes;
    // An Info.plist is a few kilobytes; refuse anything absurd rather than parse it.
    if (!readWholeFile(plistPath, bytes, size_t(16) << 20) || bytes.empty())
        return fail(PlistFailure::Unreadable);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return fail(PlistFailure::Damaged);
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return fail(PlistFailure::Damaged);
    plist_t item = plist_dict_get_item(root, key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return fail(PlistFailure::NoString);
    // plist_get_string_val aborts the process on a string with a NUL byte in it (a binary plist
    // can hold one), so the string is read in place, and such a string counts as unusable.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (!value || std::memchr(value, '\0', length))
        return fail(PlistFailure::NoString);
    return std::string(value, length);
}

std::optional<std::string> bundleExecutable(const std::string& bundle, std::string* error)
{
    const std::string contents = joinPath(bundle, "Contents");
    PlistFailure failure = PlistFailure::Unreadable;
    std::optional<std::string> name
        = infoPlistString(joinPath(contents, "Info.plist"), "CFBundleExecutable", &failure);
    // The name must stay inside Contents/MacOS: the same rule as every path taken from a download.
    if (name && !isSafeRelativePath(*name)) {
        name.reset();
        failure = PlistFailure::NoString;
    }
    if (!name) {
        if (error) {
            switch (failure) {
            case PlistFailure::Unreadable:
                *error = "Uygulama paketinin Info.plist dosyası okunamadı";
                break;
            case PlistFailure::Damaged:
                *error = "Uygulama paketinin Info.plist dosyası bozuk";
                break;
            case PlistFailure::NoString:
                *error = "Uygulama paketinde geçerli bir CFBundleExecutable yok";
                break;
            }
        }
        return std::nullopt;
    }
    return joinPath(joinPath(contents, "MacOS"), *name);
}

} // namespace tarvo2
