/*
 * Builds a zip archive by hand from entries whose declared size may differ from their real data.
 * Each entry is deflated and written as a local header followed by its data, while a matching
 * central directory record, holding the header's offset, is collected separately. The central
 * directory and the end record that locates it come after all entries. Every field is
 * little-endian, which put16 and put32 produce.
 */
#include "support/raw_zip.h"

#include <stdexcept>
#include <zlib.h>

namespace tarvo2::test {

namespace {

void put16(std::string& out, uint32_t v)
{
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}

void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string deflateRaw(const std::string& data)
{
    z_stream z {};
    // Window bits of -15 give raw deflate with no zlib header or checksum, which is what zip
    // method 8 stores.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound sizes the buffer for the worst case, so one Z_FINISH call can finish the
    // stream.
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

} // namespace

std::string rawZip(const std::vector<RawZipEntry>& entries)
{
    std::string out;
    std::string central;
    for (const RawZipEntry& e : entries) {
        const std::string packed = deflateRaw(e.data);
        const uint64_t declared = e.declaredSize.value_or(e.data.size());
        if (declared > 0xffffffffu || packed.size() > 0xffffffffu)
            throw std::length_error("rawZip: no zip64");
        // The CRC covers the real data, so a false declared size leaves the checksum correct.
        const uint32_t crc
            = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
        // The local header's offset, which the central record must point to.
        const uint32_t offset = uint32_t(out.size());
        // Both headers take these fields from one place, so they always agree, including on a
        // false declared size.
        auto common = [&](std::string& h) {
            put16(h, 20); // version needed
            put16(h, 0); // flags
            put16(h, 8); // deflate
            put16(h, 0); // time
            put16(h, 0x21); // date: 1980-01-01
            put32(h, crc);
            put32(h, uint32_t(packed.size()));
            put32(h, uint32_t(declared));
            put16(h, uint16_t(e.name.size()));
            put16(h, 0); // extra
        };
        put32(out, 0x04034b50);
        common(out);
        out += e.name;
        out += packed;

        put32(central, 0x02014b50);
        put16(central, 0x031e); // made on Unix: the external attributes carry the mode
        common(central);
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        // The mode goes in the high 16 bits of the external attributes, where Unix-made archives
        // keep it.
        put32(central, uint32_t(e.mode) << 16);
        put32(central, offset);
        central += e.name;
    }
    const uint32_t centralOffset = uint32_t(out.size());
    out += central;
    // End of central directory: disk numbers 0, the entry count twice, the directory's size and
    // offset, and an empty comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(entries.size()));
    put16(out, uint16_t(entries.size()));
    put32(out, uint32_t(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

} // namespace tarvo2::test
