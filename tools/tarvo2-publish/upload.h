#pragma once

#include <string>

namespace tarvo2 {
struct Manifest;
}

namespace tarvo2::publish {

// Whether the site holds everything `list` names: each file's pack with its length, each chunk
// index and the chunks it names, and the launcher archive. False with the first one missing.
bool siteHoldsListedFiles(const std::string& site, const Manifest& list, std::string& error);

// Uploads a published site to where the launchers fetch it from, in the order that keeps every
// moment of the upload safe for a launcher that fetches meanwhile: the packs first, then the
// chunks, the chunk indexes, the launcher archives, then the list's signature and the list itself,
// then the next release's signature and list (mac/next.json) the same way, each step checked at the
// destination before the next one starts. Nothing else is ever deleted at the destination, so
// launchers still fetching an older release find its packs: only a next list (and its signature)
// that the site no longer has is removed there, once the live list is up.
//
// DEST is a local folder; an rsync target over SSH ("host:path", "user@host:path"), where rsync
// reaches the host with ssh as configured for the user (RSYNC_RSH chooses another command); or
// "rclone:REMOTE:path", a remote of rclone's configuration or one given on the command line
// (":s3,provider=...:bucket/path").
//
// Prints what it does; on failure prints why to stderr and returns false.
bool uploadSite(const std::string& site, const std::string& destination);

} // namespace tarvo2::publish
