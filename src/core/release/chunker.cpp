#include "core/release/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarvo2 {

namespace {

// The gear table: one pseudo-random 64-bit value per byte value, from splitmix64 with a fixed
// seed. It is part of the chunk format: another table cuts other boundaries, and launchers would
// find nothing to reuse in indexes cut with this one.
constexpr std::array<uint64_t, 256> makeGearTable()
{
    std::array<uint64_t, 256> table {};
    uint64_t state = 0x7461727630326364; // "tarv02cd"
    for (uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        value = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<uint64_t, 256> kGear = makeGearTable();

// The top `bits` bits. Each step shifts the hash left by one, so bit 63 mixes the last 64 bytes
// and the top bits are the ones with the widest window.
constexpr uint64_t topBits(int bits)
{
    return bits <= 0 ? 0 : ~uint64_t(0) << (64 - bits);
}

// The bytes the hash runs over before the first place a cut may fall, so that every cut depends
// on a full window of bytes and not on where the chunk started.
constexpr size_t kWindow = 64;

} // namespace

bool isUsableChunkRule(const ChunkRule& rule)
{
    return rule.minSize >= kSmallestChunkMin && rule.minSize <= rule.averageSize
        && rule.averageSize <= rule.maxSize && rule.maxSize <= kLargestChunkMax
        && std::has_single_bit(rule.averageSize);
}

size_t chunkLength(const unsigned char* data, size_t available, const ChunkRule& rule)
{
    if (available <= rule.minSize)
        return available;
    const size_t end = std::min<size_t>(available, rule.maxSize);
    const size_t normal = std::min<size_t>(rule.averageSize, end);
    const int bits = std::countr_zero(rule.averageSize);
    const uint64_t hardMask = topBits(bits + 2);
    const uint64_t easyMask = topBits(bits - 2);

    uint64_t hash = 0;
    size_t i = rule.minSize > kWindow ? rule.minSize - kWindow : 0;
    for (; i < rule.minSize; ++i)
        hash = (hash << 1) + kGear[data[i]];
    for (; i < normal; ++i) {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & hardMask) == 0)
            return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & easyMask) == 0)
            return i + 1;
    }
    return end;
}

ChunkReader::ChunkReader(int fd, const ChunkRule& rule)
    : m_fd(fd)
    , m_rule(rule)
    // Reads of a few MiB keep the system calls few; at least two chunks, so that moving the
    // unread rest to the front of the buffer is rare.
    , m_capacity(std::max<size_t>(size_t(4) << 20, size_t(rule.maxSize) * 2))
    , m_buffer(new unsigned char[m_capacity])
{
}

ChunkReader::~ChunkReader() = default;

bool ChunkReader::fill()
{
    if (m_start > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    while (!m_eof && m_end < m_capacity) {
        const ssize_t n = ::read(m_fd, m_buffer.get() + m_end, m_capacity - m_end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_error = errno;
            return false;
        }
        if (n == 0)
            m_eof = true;
        m_end += size_t(n);
    }
    return true;
}

bool ChunkReader::next(const unsigned char*& data, size_t& length)
{
    if (m_error)
        return false;
    if (!m_eof && m_end - m_start < m_rule.maxSize && !fill())
        return false;
    if (m_start == m_end)
        return false;
    data = m_buffer.get() + m_start;
    length = chunkLength(data, m_end - m_start, m_rule);
    m_start += length;
    m_offset = m_nextOffset;
    m_nextOffset += length;
    return true;
}

} // namespace tarvo2
