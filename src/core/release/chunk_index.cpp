/*
 * Writes and reads a binary index of a file's chunks, names chunk and index URLs after a digest,
 * and packs, unpacks and checks single chunks with zstd and OpenSSL's SHA-256. The index is a
 * header (magic, the three sizes of the chunking rule, the chunk count, the file size and the
 * file's digest) followed by one fixed-size entry per chunk: size, stored size, storage kind,
 * three zero bytes and the chunk's digest. serializeChunkIndex writes exactly the layout
 * parseChunkIndex reads back, and the parser refuses any index whose fields disagree with one
 * another. openChunk joins decodeChunk to a digest check, so a chunk is accepted only when its
 * bytes hash to the indexed digest.
 */
#include "core/release/chunk_index.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>

namespace tarvo2 {

namespace {

constexpr char kMagic[8] = { 'T', '2', 'C', 'H', 'U', 'N', 'K', '1' };
constexpr char kHex[] = "0123456789abcdef";

// Little-endian, lowest byte first: 0x01020304 is written as the bytes 04 03 02 01.
void putU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += char((value >> (8 * i)) & 0xff);
}

void putU64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += char((value >> (8 * i)) & 0xff);
}

// The reverse of putU32; the caller must make sure that four bytes can be read at p.
uint32_t getU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t getU64(const unsigned char* p)
{
    return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "/<folder>/" + 32 hex digits + ".bin".
bool isNamedUrl(std::string_view url, std::string_view folder)
{
    // The length is fixed by the folder. For "chunk" it is 1 + 5 + 1 + 32 + 4 = 43 characters, and
    // any other length is refused before a character is looked at.
    if (url.size() != 1 + folder.size() + 1 + 32 + 4 || url[0] != '/'
        || url.substr(1, folder.size()) != folder || url[1 + folder.size()] != '/' || !url.ends_with(".bin"))
        return false;
    // The 32 digits start just after "/<folder>/". Upper-case digits pass here too, although
    // namedUrl only writes lower case.
    for (char c : url.substr(2 + folder.size(), 32)) {
        if (!isHexDigit(c))
            return false;
    }
    return true;
}

std::string namedUrl(std::string_view folder, const Sha256Digest& digest)
{
    // Only the first 32 of the 64 hex digits are used, that is the first 16 bytes of the digest.
    return "/" + std::string(folder) + "/" + hexOf(digest).substr(0, 32) + ".bin";
}

// One decompression context per thread: making one costs more than decoding a small chunk.
struct DecompressionContext {
    // The context may be null if the library cannot make one; decodeChunk and compressChunk check
    // for that before using it.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~DecompressionContext() { ZSTD_freeDCtx(context); }
};

struct CompressionContext {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~CompressionContext() { ZSTD_freeCCtx(context); }
};

} // namespace

std::string serializeChunkIndex(const ChunkIndex& index)
{
    std::string out;
    out.reserve(kChunkIndexHeaderBytes + index.chunks.size() * kChunkIndexEntryBytes);
    out.append(kMagic, sizeof kMagic);
    putU32(out, index.rule.minSize);
    putU32(out, index.rule.averageSize);
    putU32(out, index.rule.maxSize);
    putU32(out, uint32_t(index.chunks.size()));
    putU64(out, index.fileSize);
    out.append(reinterpret_cast<const char*>(index.fileDigest.data()), index.fileDigest.size());
    for (const IndexedChunk& chunk : index.chunks) {
        putU32(out, chunk.size);
        putU32(out, chunk.storedSize);
        out += char(chunk.storage);
        // The three padding bytes are written as zero, because parseChunkIndex refuses an entry
        // when any of them is not zero.
        out.append(3, '\0');
        out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
    }
    return out;
}

std::optional<ChunkIndex> parseChunkIndex(std::string_view bytes, uint64_t maxBytes, ChunkIndexFault* fault)
{
    auto refuse = [fault](ChunkIndexFault why) -> std::optional<ChunkIndex> {
        if (fault)
            *fault = why;
        return std::nullopt;
    };
    // The smaller of the caller's cap and the global cap applies, and it is checked before any
    // byte is read.
    if (bytes.size() > std::min(maxBytes, kChunkIndexMaxBytes))
        return refuse(ChunkIndexFault::TooLarge);
    if (bytes.size() < kChunkIndexHeaderBytes)
        return refuse(ChunkIndexFault::Truncated);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return refuse(ChunkIndexFault::Magic);

    ChunkIndex index;
    // The header fields sit at fixed offsets: the rule at 8, 12 and 16, the count at 20, the file
    // size at 24, and the digest from 32 to 63.
    index.rule = { getU32(p + 8), getU32(p + 12), getU32(p + 16) };
    const uint32_t count = getU32(p + 20);
    index.fileSize = getU64(p + 24);
    std::memcpy(index.fileDigest.data(), p + 32, 32);
    if (!isUsableChunkRule(index.rule))
        return refuse(ChunkIndexFault::Rule);
    if (count == 0 || index.fileSize == 0)
        return refuse(ChunkIndexFault::Empty);
    // The length follows from the count, which the cap above keeps far from overflowing.
    const uint64_t expected = kChunkIndexHeaderBytes + uint64_t(count) * kChunkIndexEntryBytes;
    // Too short and too long are told apart, so a cut-off index and one with junk after it give
    // different faults.
    if (bytes.size() < expected)
        return refuse(ChunkIndexFault::Truncated);
    if (bytes.size() > expected)
        return refuse(ChunkIndexFault::TrailingBytes);

    index.chunks.resize(count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry holds the size at +0, the stored size at +4, the storage kind at +8, padding
        // at +9..11 and the digest at +12.
        const unsigned char* e = p + kChunkIndexHeaderBytes + size_t(i) * kChunkIndexEntryBytes;
        IndexedChunk& chunk = index.chunks[i];
        chunk.size = getU32(e);
        chunk.storedSize = getU32(e + 4);
        const uint8_t storage = e[8];
        std::memcpy(chunk.digest.data(), e + 12, 32);
        const bool last = i + 1 == count;
        // Only the last chunk may be shorter than the rule's minimum. Every chunk must be
        // non-empty and no larger than the maximum.
        if (chunk.size == 0 || chunk.size > index.rule.maxSize || (!last && chunk.size < index.rule.minSize))
            return refuse(ChunkIndexFault::ChunkSize);
        if (e[9] != 0 || e[10] != 0 || e[11] != 0)
            return refuse(ChunkIndexFault::Storage);
        if (storage == uint8_t(ChunkStorage::Plain)) {
            if (chunk.storedSize != chunk.size)
                return refuse(ChunkIndexFault::Storage);
        } else if (storage == uint8_t(ChunkStorage::Zstd)) {
            // A frame that is not smaller than its chunk would never have been chosen.
            if (chunk.storedSize == 0 || chunk.storedSize >= chunk.size)
                return refuse(ChunkIndexFault::Storage);
        } else {
            return refuse(ChunkIndexFault::Storage);
        }
        chunk.storage = ChunkStorage(storage);
        total += chunk.size;
    }
    // The chunk sizes must add up to the declared file size. For example, chunks of 4, 4 and 2
    // bytes fit a 10-byte file and nothing else.
    if (total != index.fileSize)
        return refuse(ChunkIndexFault::FileSize);
    if (fault)
        *fault = ChunkIndexFault::None;
    return index;
}

uint64_t chunkIndexCapFor(uint64_t fileSize)
{
    // Every chunk but the last holds at least kSmallestChunkMin bytes, so a file of ten times that
    // size has at most eleven chunks.
    const uint64_t chunks = fileSize / kSmallestChunkMin + 1;
    // Comparing the count before multiplying keeps chunks * kChunkIndexEntryBytes from overflowing
    // for a huge fileSize.
    if (chunks > (kChunkIndexMaxBytes - kChunkIndexHeaderBytes) / kChunkIndexEntryBytes)
        return kChunkIndexMaxBytes;
    return kChunkIndexHeaderBytes + chunks * kChunkIndexEntryBytes;
}

std::string chunkUrl(const Sha256Digest& digest)
{
    return namedUrl("chunk", digest);
}

std::string chunkIndexUrl(std::string_view indexBytes)
{
    return namedUrl("index", sha256Of(indexBytes.data(), indexBytes.size()));
}

bool isChunkIndexUrl(std::string_view url)
{
    return isNamedUrl(url, "index");
}

bool isChunkUrl(std::string_view url)
{
    return isNamedUrl(url, "chunk");
}

Sha256Digest sha256Of(const void* data, size_t size)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
        digest.fill(0); // matches no real content: whatever is checked against it fails
    return digest;
}

std::string hexOf(const Sha256Digest& digest)
{
    std::string hex;
    hex.reserve(64);
    for (unsigned char byte : digest) {
        // The high nibble comes first, so the byte 0xa5 becomes "a5".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

std::optional<Sha256Digest> sha256FromHex(std::string_view hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    Sha256Digest digest {};
    for (size_t i = 0; i < 64; ++i) {
        const char c = hex[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        // Each pair of digits fills one byte. For "a5", the first digit gives 0x0a, and the second
        // shifts it up and adds 5, giving 0xa5.
        digest[i / 2] = (unsigned char)(digest[i / 2] << 4 | value);
    }
    return digest;
}

std::optional<std::string> compressChunk(const unsigned char* data, size_t size, int level)
{
    thread_local CompressionContext context;
    // An empty chunk, or a missing context, gives no frame, the same outcome as a frame that is
    // not worth keeping.
    if (!context.context || size == 0)
        return std::nullopt;
    std::string out(ZSTD_compressBound(size), '\0');
    // The frame declares its content size (zstd's default), which the launcher requires.
    const size_t written = ZSTD_compressCCtx(context.context, out.data(), out.size(), data, size, level);
    // A frame at least as large as the input is refused, which matches the parser's rule that a
    // zstd chunk's stored size is below its size.
    if (ZSTD_isError(written) || written >= size)
        return std::nullopt;
    out.resize(written);
    return out;
}

bool decodeChunk(std::string_view stored, const IndexedChunk& chunk, unsigned char* out)
{
    // This check comes first. For plain storage the parser has already made storedSize equal to
    // size, so the copy fills exactly the chunk.size bytes that out must hold.
    if (stored.size() != chunk.storedSize)
        return false;
    if (chunk.storage == ChunkStorage::Plain) {
        std::memcpy(out, stored.data(), stored.size());
    } else {
        // The frame must say how much it holds, say exactly the indexed size, and be the whole
        // file: no second frame, no skippable frame, nothing after it.
        if (ZSTD_getFrameContentSize(stored.data(), stored.size()) != chunk.size)
            return false;
        const size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
        if (ZSTD_isError(frame) || frame != stored.size())
            return false;
        thread_local DecompressionContext context;
        if (!context.context)
            return false;
        // Decoding into a buffer of exactly the declared size: a frame whose blocks would produce
        // more fails with "destination too small" instead of writing past it.
        const size_t written
            = ZSTD_decompressDCtx(context.context, out, chunk.size, stored.data(), stored.size());
        if (ZSTD_isError(written) || written != chunk.size)
            return false;
    }
    return true;
}

bool openChunk(std::string_view stored, const IndexedChunk& chunk, unsigned char* out)
{
    // The && skips hashing when decoding failed, so out is only hashed once it holds chunk.size
    // decoded bytes.
    return decodeChunk(stored, chunk, out) && sha256Of(out, chunk.size) == chunk.digest;
}

} // namespace tarvo2
