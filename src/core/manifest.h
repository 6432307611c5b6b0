#pragma once

#include "core/json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

// One element of `files`, validated: path passes isSafeRelativePath, url passes isSafeUrlPath.
struct FileEntry {
    std::string path;
    std::string url;
    int64_t size = 0;       // `size` cut to a signed 64-bit integer
    double sizeDouble = 0;  // `size` as given, for progress totals
    std::string sha256;     // as given; compared without regard to case
    bool exec = false;      // true, a nonzero number, or the string "true"/"1"
};

// A parsed, validated files.json. Immutable once parsed; shared between threads by pointer.
struct Manifest {
    std::optional<JsonValue> version;   // absent when the key is missing
    std::string run;
    std::vector<FileEntry> files;
    std::optional<JsonValue> launcher;  // as given, any JSON type; absent when missing
};
using ManifestPtr = std::shared_ptr<const Manifest>;

inline constexpr const char* kManifestBroken = "dosya listesi bozuk";

// Parses and validates a manifest body. On any failure: nullptr and *error = "dosya listesi bozuk".
ManifestPtr parseManifest(std::string_view body, std::string* error = nullptr);

// Whether `next` counts as a new release compared with `current`.
bool listChangedTo(const Manifest* current, const Manifest* next);

// "/pack/" + 32 hex digits + ".bin".
bool isContentAddressed(const std::string& url);

}  // namespace tarvo2
