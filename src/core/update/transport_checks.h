#pragma once

// What the transport's two halves (the live list and files; the next release) judge alike.
#include "core/base/failure.h"
#include "core/net/http.h"
#include "core/release/manifest.h"
#include "core/release/release_check.h"

#include <optional>
#include <string>

namespace tarvo2 {

// Whether a finished download into `fd` is the file the entry describes. The digest is the one
// computed while the bytes were written; the length is checked in the file itself as well as in
// the transfer.
bool downloadMatches(const DownloadResult& result, int fd, const FileEntry& entry);

// Why a download did not give the listed file: its transfer's failure, where a body longer than
// the listed size counts as corrupt bytes like any other mismatch.
Failure downloadFailure(const DownloadResult& result);

// Why a release was refused.
Failure releaseRefusal(ReleaseVerdict verdict);

// Whether an HTTP date (Last-Modified) lies less than two seconds before the response's Date;
// nullopt when either is missing or unreadable (then nothing says it is recent).
std::optional<bool> recentlyModified(const std::string& lastModified, const std::string& date);

} // namespace tarvo2
