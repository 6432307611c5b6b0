#include "selfupdate/archive.h"

#include "core/base/paths.h"
#include "core/disk/atomic_file.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo2 {

namespace {

// An entry name that may be joined to the target folder: relative, with no ".." component, and
// naming something below the folder ("." or "./." would replace the folder itself).
bool isSafeEntryName(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    const std::vector<std::string> parts = pathComponents(name);
    if (std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "."; }))
        return false;
    return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; });
}

// After unpacking: every link that resolves must resolve inside the root. This catches chains
// that each look harmless alone (a link to ".." at the top, then "l/.." through it).
bool linksResolveInside(const std::string& root, std::string* bad)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        const std::optional<std::string> resolved = realPath(it->path().string());
        if (resolved && !isWithinFolder(root, *resolved)) {
            *bad = it->path().lexically_relative(root).string();
            return false;
        }
    }
    return !ec;
}

// The mode an unpacked or installed entry gets, whatever it had: see unpackZip.
mode_t installedMode(mode_t mode, bool folder)
{
    return folder || (mode & S_IXUSR) ? 0755 : 0644;
}

// Gives everything below root its installed mode, also the folders that the unpacking made on
// its own for entries whose folder the archive does not list (with the process's umask). Links
// keep theirs: they have no mode of their own.
bool normalizeModes(const std::string& root, std::string* bad)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st { };
        if (lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        const mode_t wanted = installedMode(st.st_mode, S_ISDIR(st.st_mode));
        if ((st.st_mode & 07777) != wanted && chmod(it->path().c_str(), wanted) != 0) {
            *bad = it->path().lexically_relative(root).string();
            return false;
        }
    }
    return !ec;
}

std::string sizeText(uint64_t bytes)
{
    if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bayt";
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::string libraryText(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "bilinmeyen hata";
}

// Whether an entry may be unpacked below `root`: a safe name, and a file, a folder or a link that
// stays inside. Hard links are pointed below the root. The reason when it may not.
std::optional<std::string> admitEntry(archive_entry* entry, const std::string& root, const std::string& name)
{
    if (!isSafeEntryName(name))
        return "arşivde güvensiz bir yol var: " + name;
    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (hardlink) {
        if (!isSafeEntryName(hardlink))
            return "arşivdeki bağlantı klasörün dışına çıkıyor: " + name;
        archive_entry_set_hardlink(entry, (root + "/" + hardlink).c_str());
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !linkStaysInside(name, target))
            return "arşivdeki bağlantı klasörün dışına çıkıyor: " + name;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return "arşivde desteklenmeyen bir öğe var: " + name;
    }
    return std::nullopt;
}

// Copies the bytes of the entry whose header was just written, adding them to `total`. A size
// that the archive declares (`declared`, -1 when none) is trusted only as far as the bytes bear it
// out. The reason when it fails.
std::optional<std::string> copyEntryBytes(ReadArchive& in, DiskWriter& out, const std::string& name,
    la_int64_t declared, uint64_t& total, const UnpackLimits& limits)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    uint64_t read = 0;
    for (;;) {
        int r = archive_read_data_block(in.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return name + " okunamadı: " + libraryText(in.a);
        read += size;
        if (declared >= 0 && read > uint64_t(declared))
            return name + " bildirdiği boyuttan büyük";
        if (total + read > limits.maxBytes)
            return "arşiv açıldığında " + sizeText(limits.maxBytes) + " sınırını aşıyor: " + name;
        if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN)
            return name + " yazılamadı: " + libraryText(out.a);
    }
    total += read;
    return std::nullopt;
}

// Writes one admitted entry below `root`, with the mode it gets when installed. The reason when
// it fails.
std::optional<std::string> unpackEntry(ReadArchive& in, DiskWriter& out, archive_entry* entry,
    const std::string& root, const std::string& name, uint64_t& total, const UnpackLimits& limits)
{
    const bool sizeKnown = archive_entry_size_is_set(entry);
    const la_int64_t declared = sizeKnown ? archive_entry_size(entry) : -1;
    if (declared > 0 && uint64_t(declared) > limits.maxBytes - total)
        return "arşiv açıldığında " + sizeText(limits.maxBytes) + " sınırını aşıyor: " + name;
    archive_entry_set_perm(
        entry, installedMode(archive_entry_perm(entry), archive_entry_filetype(entry) == AE_IFDIR));
    archive_entry_set_pathname(entry, (root + "/" + name).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN)
        return name + " açılamadı: " + libraryText(out.a);
    if (declared > 0 || !sizeKnown) {
        if (std::optional<std::string> failed = copyEntryBytes(in, out, name, declared, total, limits))
            return failed;
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
        return name + " yazılamadı: " + libraryText(out.a);
    return std::nullopt;
}

} // namespace

bool unpackZip(
    const std::string& zipPath, const std::string& targetDir, std::string* error, const UnpackLimits& limits)
{
    auto failWith = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(targetDir, ec);
    // Entries are written below the canonical folder, so that no link among its ancestors trips
    // the "no writing through links" rule.
    const std::string root = realPath(targetDir).value_or("");
    if (root.empty())
        return failWith(targetDir + " klasörü oluşturulamadı");

    ReadArchive in;
    DiskWriter out;
    if (!in.a || !out.a)
        return failWith("arşiv açılamadı: bellek yetersiz");
    archive_read_support_format_zip(in.a);
    if (archive_read_open_filename(in.a, zipPath.c_str(), 65536) != ARCHIVE_OK)
        return failWith("arşiv açılamadı: " + libraryText(in.a));
    // Names are checked before the root is put in front of them; the absolute-path rule
    // therefore stays ours, while libarchive refuses ".." and writing through links.
    archive_write_disk_set_options(out.a,
        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
            | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(out.a);

    uint64_t entries = 0;
    uint64_t total = 0; // bytes written so far
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return failWith("arşiv okunamadı: " + libraryText(in.a));
        if (++entries > limits.maxEntries)
            return failWith("arşivde çok fazla öğe var (en çok " + std::to_string(limits.maxEntries) + ")");
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        std::optional<std::string> failed = admitEntry(entry, root, name);
        if (!failed)
            failed = unpackEntry(in, out, entry, root, name, total, limits);
        if (failed)
            return failWith(std::move(*failed));
    }
    // Folder permissions are applied when the writer closes.
    if (archive_write_close(out.a) != ARCHIVE_OK)
        return failWith("arşiv açılamadı: " + libraryText(out.a));
    std::string bad;
    if (!linksResolveInside(root, &bad))
        return failWith("arşivdeki bağlantı klasörün dışına çıkıyor: " + bad);
    if (!normalizeModes(root, &bad))
        return failWith(bad + " izinleri ayarlanamadı");
    return true;
}

struct ZipWriter::Impl {
    archive* a = nullptr;
    bool ok = false;
    std::string error;

    ~Impl()
    {
        if (a)
            archive_write_free(a);
    }

    bool add(const std::string& name, unsigned type, unsigned mode, std::string_view bytes,
        const std::string* symlinkTarget)
    {
        if (!a || !ok)
            return false;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, mode & 07777);
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (symlinkTarget)
            archive_entry_set_symlink(entry, symlinkTarget->c_str());
        archive_entry_set_size(entry, type == AE_IFREG ? la_int64_t(bytes.size()) : 0);
        bool good = archive_write_header(a, entry) == ARCHIVE_OK;
        archive_entry_free(entry);
        if (good && type == AE_IFREG && !bytes.empty())
            good = archive_write_data(a, bytes.data(), bytes.size()) == la_ssize_t(bytes.size());
        if (!good) {
            ok = false;
            error = name + " arşive eklenemedi: " + libraryText(a);
        }
        return good;
    }
};

ZipWriter::ZipWriter()
    : m_impl(std::make_unique<Impl>())
{
}

ZipWriter::~ZipWriter() = default;

bool ZipWriter::open(const std::string& zipPath, std::string* error)
{
    m_impl = std::make_unique<Impl>();
    m_impl->a = archive_write_new();
    if (!m_impl->a || archive_write_set_format_zip(m_impl->a) != ARCHIVE_OK
        || archive_write_open_filename(m_impl->a, zipPath.c_str()) != ARCHIVE_OK) {
        if (error)
            *error = zipPath + " oluşturulamadı" + (m_impl->a ? ": " + libraryText(m_impl->a) : "");
        return false;
    }
    m_impl->ok = true;
    return true;
}

bool ZipWriter::addDirectory(const std::string& name, unsigned mode)
{
    return m_impl->add(name, AE_IFDIR, mode, {}, nullptr);
}

bool ZipWriter::addFile(const std::string& name, std::string_view bytes, unsigned mode)
{
    return m_impl->add(name, AE_IFREG, mode, bytes, nullptr);
}

bool ZipWriter::addSymlink(const std::string& name, const std::string& target)
{
    return m_impl->add(name, AE_IFLNK, 0777, {}, &target);
}

bool ZipWriter::close(std::string* error)
{
    if (!m_impl->a) {
        if (error)
            *error = "arşiv açılmadı";
        return false;
    }
    bool ok = m_impl->ok && archive_write_close(m_impl->a) == ARCHIVE_OK;
    if (!ok && m_impl->error.empty())
        m_impl->error = "arşiv yazılamadı: " + libraryText(m_impl->a);
    archive_write_free(m_impl->a);
    m_impl->a = nullptr;
    if (!ok && error)
        *error = m_impl->error;
    return ok;
}

namespace {

bool readFileBytes(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

bool packEntry(ZipWriter& zip, const std::string& path, const std::string& name, std::string* error)
{
    struct stat st { };
    if (lstat(path.c_str(), &st) != 0) {
        if (error)
            *error = path + " okunamadı";
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(path, ec);
        if (!ec && zip.addSymlink(name, target.string()))
            return true;
    } else if (S_ISREG(st.st_mode)) {
        std::string bytes;
        if (readFileBytes(path, bytes) && zip.addFile(name, bytes, st.st_mode))
            return true;
    } else if (S_ISDIR(st.st_mode)) {
        if (!zip.addDirectory(name, st.st_mode))
            return false;
        std::optional<std::vector<std::string>> listed = folderNames(path);
        if (!listed) {
            if (error)
                *error = path + " okunamadı";
            return false;
        }
        std::vector<std::string> names = std::move(*listed);
        // Sorted, so that the same folder always gives the same archive.
        std::sort(names.begin(), names.end());
        for (const auto& child : names) {
            if (!packEntry(zip, path + "/" + child, name + "/" + child, error))
                return false;
        }
        return true;
    }
    if (error && error->empty())
        *error = path + " arşive eklenemedi";
    return false;
}

} // namespace

bool packDirectory(const std::string& folder, const std::string& zipPath, std::string* error)
{
    std::string top = std::filesystem::path(folder).lexically_normal().filename().string();
    if (top.empty())
        top = std::filesystem::path(folder).lexically_normal().parent_path().filename().string();
    struct stat st { };
    if (top.empty() || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = folder + " bir klasör değil";
        return false;
    }
    ZipWriter zip;
    if (!zip.open(zipPath, error))
        return false;
    std::string entryError;
    bool ok = packEntry(zip, folder, top, &entryError);
    std::string closeError;
    ok = zip.close(&closeError) && ok;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(zipPath, ec);
        if (error)
            *error = !entryError.empty() ? entryError : closeError;
    }
    return ok;
}

} // namespace tarvo2
