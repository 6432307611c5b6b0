/*
 * Hands out blocks of 2 MiB or more as their own mappings aligned to 2 MiB, and smaller ones from
 * operator new. It also sets madvise hints on page ranges and the C library's mmap threshold.
 * freeLarge must get the same byte count as the allocation, because that count picks both the path
 * and the length to unmap. LargeBuffer owns one such block and frees it in its destructor.
 */
#include "core/base/large_memory.h"

#include <cstdint>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace tarvo2 {

namespace {

// 2 MiB, the huge page size these blocks are aligned to.
constexpr size_t kHugePage = size_t(2) << 20;

size_t mappedSize(size_t bytes)
{
    // Rounds up to whole huge pages: 3 MiB maps 4 MiB, while exactly 2 MiB stays 2 MiB.
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

} // namespace

void* allocateLarge(size_t bytes)
{
    if (bytes < kHugePage)
        return ::operator new(bytes == 0 ? 1 : bytes);
    const size_t size = mappedSize(bytes);
    // Map one huge page more than needed and cut the ends off, so that the block starts on a
    // huge page boundary.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    // The tail comes to kHugePage minus the head that was cut. With an already aligned start it is
    // a whole 2 MiB, and with a 1 MiB head it is 1 MiB.
    if (const size_t tail = (start + size + kHugePage) - (aligned + size))
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* block = reinterpret_cast<void*>(aligned);
    // Only advice: without transparent huge pages the block is used with small pages.
    ::madvise(block, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

void freeLarge(void* block, size_t bytes) noexcept
{
    if (!block)
        return;
    if (bytes < kHugePage) {
        ::operator delete(block);
        return;
    }
    ::munmap(block, mappedSize(bytes));
}

void preferHugePages(void* block, size_t bytes) noexcept
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~uintptr_t(kHugePage - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void releasePages(void* block, size_t bytes) noexcept
{
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    // Rounds inward to whole small pages, so bytes that share a page with data outside the range
    // keep their contents.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void preferSmallPages(void* block, size_t bytes) noexcept
{
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    // Rounds outward here, so every page that touches the range gets the hint.
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes + page - 1) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_NOHUGEPAGE);
}

void returnLargeBlocksToSystem() noexcept
{
    // A fixed threshold also ends the library's habit of raising it (and the heap's trim
    // threshold with it) after the first large block is freed.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

LargeBuffer::LargeBuffer(size_t capacity)
    : m_data(static_cast<char*>(allocateLarge(capacity)))
    , m_capacity(capacity)
{
}

LargeBuffer::~LargeBuffer()
{
    freeLarge(m_data, m_capacity);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept
{
    if (this != &other) {
        // The block held before the move is released first. A moved-from buffer holds null, which
        // freeLarge ignores.
        freeLarge(m_data, m_capacity);
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

} // namespace tarvo2
