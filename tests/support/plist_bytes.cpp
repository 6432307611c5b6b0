#include "support/plist_bytes.h"

#include <cstdint>
#include <stdexcept>

namespace tarvo2::test {

namespace {

void appendBigEndian(std::string& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out += char((value >> (8 * i)) & 0xff);
}

// A string object of ASCII characters: marker 0x5N (ASCII) or 0x6N (UTF-16, N characters) for up
// to 14 characters, else 0x5F or 0x6F and a one-byte integer. A string with a NUL byte is written
// as UTF-16, where a reader keeps the NUL; as ASCII, libplist would silently cut the string there.
std::string stringObject(const std::string& s)
{
    if (s.size() > 255)
        throw std::length_error("binaryPlistOfStrings: string longer than 255 bytes");
    const bool utf16 = s.find('\0') != std::string::npos;
    const unsigned marker = utf16 ? 0x60 : 0x50;
    std::string out;
    if (s.size() < 15) {
        out += char(marker | s.size());
    } else {
        out += char(marker | 0x0f);
        out += char(0x10);
        out += char(s.size());
    }
    for (char c : s) {
        if (utf16)
            out += '\0';
        out += c;
    }
    return out;
}

} // namespace

std::string binaryPlistOfStrings(const std::vector<std::pair<std::string, std::string>>& strings)
{
    const size_t count = 1 + 2 * strings.size();
    if (strings.size() > 14 || count > 255)
        throw std::length_error("binaryPlistOfStrings: too many strings");
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    // Object 0, the dictionary: its keys are objects 1..n, its values n+1..2n.
    offsets.push_back(out.size());
    out += char(0xd0 | strings.size());
    for (size_t i = 0; i < strings.size(); ++i)
        out += char(1 + i);
    for (size_t i = 0; i < strings.size(); ++i)
        out += char(1 + strings.size() + i);
    for (const auto& [key, value] : strings) {
        offsets.push_back(out.size());
        out += stringObject(key);
    }
    for (const auto& [key, value] : strings) {
        offsets.push_back(out.size());
        out += stringObject(value);
    }
    const uint64_t tableOffset = out.size();
    const int offsetSize = tableOffset > 0xffff ? 4 : tableOffset > 0xff ? 2 : 1;
    for (uint64_t offset : offsets)
        appendBigEndian(out, offset, offsetSize);
    // The trailer: six unused bytes, the offset and reference sizes, the object count, the top
    // object and where the offset table starts.
    out.append(6, '\0');
    out += char(offsetSize);
    out += char(1);
    appendBigEndian(out, count, 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

} // namespace tarvo2::test
