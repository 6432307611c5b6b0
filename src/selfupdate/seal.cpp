/*
 * Seals an application bundle and checks such a seal. The seal is a text listing of every file and
 * link below the bundle, signed with a private key; generateSealKeys makes Ed25519 pairs.
 * scanBundle walks the bundle through Walker, recording each regular file as its digest tagged
 * file or exec and each link as its target. render turns that sorted map into text, and sealBundle
 * signs the text and writes both into the seal folder, which the walk leaves out. verifySeal reads
 * the two files back, checks the signature, parses the listing, rescans the bundle while refusing
 * anything others may write, and requires both maps to agree entry by entry.
 */
#include "selfupdate/seal.h"

#include "core/base/digest.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo2 {

namespace {

// Must be the listing's first line; parse refuses text that starts with anything else.
constexpr const char* kHeader = "tarvo2-seal 1";
// The largest listing verifySeal will read.
constexpr size_t kMaxResourcesBytes = size_t(64) << 20;

// File and Exec differ only by the owner's execute bit, so changing that bit alone breaks the
// seal.
struct Item {
    enum class Kind { File, Exec, Link };
    Kind kind;
    std::string value; // digest, or the link target
};

const char* kindName(Item::Kind kind)
{
    switch (kind) {
    case Item::Kind::File:
        return "file";
    case Item::Kind::Exec:
        return "exec";
    case Item::Kind::Link:
        return "link";
    }
    // Reached only for a value outside the enum.
    return "";
}

// Names may hold any byte but "/" and NUL; spaces, control bytes and "%" are written as %XX so
// that every line splits on single spaces.
std::string escape(const std::string& s)
{
    // A space becomes %20 and "%" becomes %25; bytes from 0x80 upward pass through unchanged.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::string> unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two more characters must follow; for "ab%2" i is 2 and i+2 is 4, not below the size, so
        // it is refused.
        if (i + 2 >= s.size())
            return std::nullopt;
        // Only uppercase hex digits are accepted, matching what escape writes.
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        int hi = digit(s[i + 1]);
        int lo = digit(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> readLink(const std::string& path)
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec)
        return std::nullopt;
    return target.string();
}

// Whether others than the owner may write an entry: such a bundle is never accepted, since any
// local user could change the launcher between the check and the next start.
bool writableByOthers(const struct stat& st)
{
    // Links are never counted, since their own permission bits play no part in access on Linux.
    return !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string writableText(const std::string& what)
{
    return what + " grup ya da başka kullanıcılar tarafından yazılabilir";
}

struct Walker {
    // Items are keyed by path relative to root; a std::map keeps them in byte order, which fixes
    // the order render writes.
    std::string root; // the bundle path as given
    std::string realRoot; // its canonical form, for link checks
    bool refuseWritable = false;
    std::map<std::string, Item> items;
    std::string error;

    bool fail(std::string text)
    {
        error = std::move(text);
        return false;
    }

    // Walks `relative` (empty for the bundle itself), adding every file and link below it.
    bool walk(const std::string& relative)
    {
        std::string full = relative.empty() ? root : root + "/" + relative;
        const std::optional<std::vector<std::string>> names = folderNames(full);
        if (!names)
            return fail((relative.empty() ? root : relative) + " okunamadı");
        for (const auto& name : *names) {
            std::string rel = relative.empty() ? name : relative + "/" + name;
            // Matches only at the top level, because a deeper rel carries its parent's prefix; a
            // folder of that name further down is walked.
            if (rel == kSealFolder)
                continue;
            std::string path = root + "/" + rel;
            struct stat st { };
            if (lstat(path.c_str(), &st) != 0)
                return fail(rel + " okunamadı");
            // Checked before recursing, so a folder others may write fails before its contents are
            // read.
            if (refuseWritable && writableByOthers(st))
                return fail(writableText(rel));
            if (S_ISDIR(st.st_mode)) {
                if (!walk(rel))
                    return false;
            } else if (S_ISREG(st.st_mode)) {
                auto digest = fileSha256Hex(path);
                if (!digest)
                    return fail(rel + " okunamadı");
                // Kind and digest come from one lstat and one read; a mode change alone alters the
                // listing.
                items[rel] = Item { (st.st_mode & S_IXUSR) ? Item::Kind::Exec : Item::Kind::File, *digest };
            } else if (S_ISLNK(st.st_mode)) {
                auto target = readLink(path);
                if (!target)
                    return fail(rel + " okunamadı");
                // The written target is first judged against the link's own place in the bundle.
                if (!linkStaysInside(rel, *target))
                    return fail(rel + " bağlantısı paketin dışını gösteriyor");
                // Judged by where it really leads too: a chain of links can climb out although
                // each one alone looks harmless.
                const std::optional<std::string> resolved = realPath(path);
                // A link that leads nowhere cannot be resolved and fails the walk.
                if (!resolved)
                    return fail(rel + " bağlantısı hiçbir yeri göstermiyor");
                if (!isWithinFolder(realRoot, *resolved))
                    return fail(rel + " bağlantısı paketin dışını gösteriyor");
                // The target is stored as written, not resolved, so retargeting the link changes
                // the listing.
                items[rel] = Item { Item::Kind::Link, *target };
            } else {
                // Devices, pipes and sockets cannot be sealed.
                return fail(rel + " mühürlenemeyen türde bir dosya");
            }
        }
        return true;
    }
};

std::optional<std::map<std::string, Item>> scanBundle(
    const std::string& bundlePath, std::string* error, bool refuseWritable = false)
{
    Walker walker;
    // Trailing slashes are stripped so that "X.app/" and "X.app" give the same relative names.
    walker.root = withoutTrailingSlashes(bundlePath);
    walker.refuseWritable = refuseWritable;
    struct stat st { };
    // lstat, so a bundle path that is itself a link is refused.
    if (lstat(walker.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = bundlePath + " bir paket klasörü değil";
        return std::nullopt;
    }
    if (refuseWritable && writableByOthers(st)) {
        if (error)
            *error = writableText("paket klasörü");
        return std::nullopt;
    }
    // An empty realRoot means the path could not be resolved; walker.error is then empty and the
    // generic message is used.
    walker.realRoot = realPath(walker.root).value_or("");
    if (walker.realRoot.empty() || !walker.walk({})) {
        if (error)
            *error = walker.error.empty() ? bundlePath + " okunamadı" : walker.error;
        return std::nullopt;
    }
    return std::move(walker.items);
}

std::string render(const std::map<std::string, Item>& items)
{
    // One line per entry, "kind path value"; for a path "Contents/Resources/my file" the line
    // reads "file Contents/Resources/my%20file" followed by the digest.
    std::string out = std::string(kHeader) + "\n";
    for (const auto& [path, item] : items) {
        out += kindName(item.kind);
        out += ' ';
        out += escape(path);
        out += ' ';
        // Only link targets are escaped; a digest is written as fileSha256Hex returns it.
        out += item.kind == Item::Kind::Link ? escape(item.value) : item.value;
        out += '\n';
    }
    return out;
}

std::optional<std::map<std::string, Item>> parse(const std::string& text)
{
    std::map<std::string, Item> items;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // render always ends the text with a newline, so text cut short anywhere is refused.
        if (end == std::string::npos)
            return std::nullopt; // every line ends in a newline
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kHeader)
                return std::nullopt;
            first = false;
            continue;
        }
        // Exactly two spaces are allowed; "file a b c" has three and is refused.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos || line.find(' ', b + 1) != std::string::npos)
            return std::nullopt;
        std::string kind = line.substr(0, a);
        auto path = unescape(line.substr(a + 1, b - a - 1));
        // Every value is unescaped, though render escapes only link targets; text without "%"
        // comes out unchanged.
        auto value = unescape(line.substr(b + 1));
        // An empty path is refused, but an empty value is accepted.
        if (!path || !value || path->empty())
            return std::nullopt;
        Item item;
        if (kind == "file")
            item.kind = Item::Kind::File;
        else if (kind == "exec")
            item.kind = Item::Kind::Exec;
        else if (kind == "link")
            item.kind = Item::Kind::Link;
        else
            return std::nullopt;
        item.value = *value;
        // A path listed twice is refused.
        if (!items.emplace(*path, std::move(item)).second)
            return std::nullopt;
    }
    // Empty text has no header and is refused.
    if (first)
        return std::nullopt;
    return items;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Memory BIO data is not NUL-terminated, so the returned length sets the string's size.
    return n > 0 ? std::string(data, size_t(n)) : std::string();
}

bool isRegularFile(const std::string& path)
{
    struct stat st { };
    // lstat, so a link to a regular file does not count.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The seal folder holds the two seal files and nothing else: the listing leaves the folder out,
// so anything else in it would be installed unsealed. Names the first stranger, or "".
std::string strangerInSealFolder(const std::string& bundlePath)
{
    const std::string folder = bundlePath + "/" + kSealFolder;
    const std::optional<std::vector<std::string>> names = folderNames(folder);
    // A missing or unreadable seal folder reports no stranger.
    if (!names)
        return {};
    std::vector<std::string> strangers;
    for (const std::string& name : *names) {
        const std::string relative = std::string(kSealFolder) + "/" + name;
        if (relative != kSealResources && relative != kSealSignature)
            strangers.push_back(relative);
    }
    if (strangers.empty())
        return {};
    // Sorting makes the same stranger be named on every run.
    std::sort(strangers.begin(), strangers.end());
    return strangers.front();
}

} // namespace

std::optional<SealKeys> generateSealKeys(std::string* error)
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) {
        if (error)
            *error = "anahtar üretilemedi";
        return std::nullopt;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    if (!priv || !pub
        || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        if (error)
            *error = "anahtar yazılamadı";
        return std::nullopt;
    }
    return SealKeys { bioText(priv.get()), bioText(pub.get()) };
}

std::optional<std::string> describeBundle(const std::string& bundlePath, std::string* error)
{
    // Scans without refusing entries others may write; only verifySeal refuses them.
    auto items = scanBundle(bundlePath, error);
    if (!items)
        return std::nullopt;
    return render(*items);
}

bool sealBundle(const std::string& bundlePath, const std::string& privateKeyPem, std::string* error)
{
    if (!isUsablePrivateKey(privateKeyPem)) {
        if (error)
            *error = "özel anahtar okunamadı (Ed25519 PEM bekleniyor)";
        return false;
    }
    // What a sealing killed half way left behind is ours; anything else the publisher must look at.
    removeLeftoverTemporaries(bundlePath + "/" + kSealResources);
    removeLeftoverTemporaries(bundlePath + "/" + kSealSignature);
    // Checked after the leftovers are removed, so they do not count as strangers.
    if (std::string stranger = strangerInSealFolder(bundlePath); !stranger.empty()) {
        if (error)
            *error = stranger + " mührün bir parçası değil; yalnızca mührün iki dosyası orada olabilir";
        return false;
    }
    // The listing leaves the seal folder out, so the old seal files cannot affect the new one.
    auto resources = describeBundle(bundlePath, error);
    if (!resources)
        return false;
    std::optional<std::string> signature = signBytes(*resources, privateKeyPem);
    if (!signature) {
        if (error)
            *error = "imza atılamadı";
        return false;
    }
    std::string folder = bundlePath + "/" + kSealFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error)
            *error = folder + " oluşturulamadı";
        return false;
    }
    // The listing is written before the signature; if the second write fails, the old signature
    // stays beside the new listing and verifySeal fails unless the listing did not change.
    return writeFileAtomically(bundlePath + "/" + kSealResources, *resources, error)
        && writeFileAtomically(bundlePath + "/" + kSealSignature, *signature, error);
}

bool verifySeal(const std::string& bundlePath, const std::string& publicKeyPem, std::string* error)
{
    auto failWith = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    // The key is checked before anything in the bundle is read.
    if (!isUsablePublicKey(publicKeyPem))
        return failWith("güvenilir bir imza anahtarı yok");
    std::string resourcesPath = bundlePath + "/" + kSealResources;
    std::string signaturePath = bundlePath + "/" + kSealSignature;
    std::string resources;
    std::string signature;
    // Both must be plain files of the bundle itself, never reached through a link, alone in the
    // seal folder, and like every other entry writable by the owner alone.
    struct stat st { };
    if (lstat((bundlePath + "/" + kSealFolder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)
        || !isRegularFile(resourcesPath) || !isRegularFile(signaturePath)
        || !readWholeFile(resourcesPath, resources, kMaxResourcesBytes)
        || !readWholeFile(signaturePath, signature, 1024))
        return failWith("paket mühürlü değil");
    if (std::string stranger = strangerInSealFolder(bundlePath); !stranger.empty())
        return failWith(stranger + " mühürde yok");
    // The walk skips the seal folder, so its parts are checked for others' write access here.
    for (const char* part : { kSealFolder, kSealResources, kSealSignature }) {
        struct stat partStat { };
        if (lstat((bundlePath + "/" + part).c_str(), &partStat) != 0 || writableByOthers(partStat))
            return failWith(writableText(part));
    }

    // The signature is checked before parsing, so parse only ever sees signed text.
    if (!verifyBytes(resources, signature, publicKeyPem))
        return failWith("paketin imzası geçersiz");

    auto listed = parse(resources);
    if (!listed)
        return failWith("paketin dosya listesi bozuk");
    std::string scanError;
    // This second scan refuses any entry others may write, unlike the one made at sealing.
    auto present = scanBundle(bundlePath, &scanError, true);
    if (!present)
        return failWith(scanError);
    for (const auto& [path, item] : *present) {
        auto it = listed->find(path);
        if (it == listed->end())
            return failWith(path + " mühürde yok");
        // Turning a file into a link, or the reverse, gets its own message; a file/exec swap or a
        // new digest or target falls to the next check.
        bool presentIsLink = item.kind == Item::Kind::Link;
        bool listedIsLink = it->second.kind == Item::Kind::Link;
        if (presentIsLink != listedIsLink)
            return failWith(path + " türü değişmiş");
        if (item.kind != it->second.kind || item.value != it->second.value)
            return failWith(path + " değişmiş");
    }
    // Every listed entry must still exist; a missing one fails even when all present entries
    // matched.
    for (const auto& [path, item] : *listed) {
        if (!present->count(path))
            return failWith(path + " eksik");
    }
    return true;
}

} // namespace tarvo2
