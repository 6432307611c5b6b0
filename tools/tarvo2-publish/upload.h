#pragma once

#include <string>

namespace tarvo2::publish {

// Uploads a published site to where the launchers fetch it from, in the order that keeps every
// moment of the upload safe for a launcher that fetches meanwhile: the packs first, then the
// chunks, the chunk indexes, the launcher archives, then the list's signature and the list itself
// last, each step checked at
// the destination before the next one starts. Nothing is ever deleted at the destination, so
// launchers still fetching an older release find its packs.
//
// DEST is a local folder; an rsync target over SSH ("host:path", "user@host:path"), where rsync
// reaches the host with ssh as configured for the user (RSYNC_RSH chooses another command); or
// "rclone:REMOTE:path", a remote of rclone's configuration or one given on the command line
// (":s3,provider=...:bucket/path").
//
// Prints what it does; on failure prints why to stderr and returns false.
bool uploadSite(const std::string& site, const std::string& destination);

} // namespace tarvo2::publish
