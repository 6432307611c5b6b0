#pragma once

#include <cstddef>
#include <memory>

namespace tarvo2 {

// Memory for the few large arrays of an update run: the manifest's entries and the state store's
// records, index and bytes. A block of 2 MiB or more is mapped on its own, aligned to 2 MiB, and
// its whole 2 MiB pages are offered to the kernel for transparent huge pages, so that touching
// them for the first time costs one page fault per 2 MiB instead of one per 4 KiB (on some virtual
// machines each fault costs more than the work done with the page). The part after the last
// whole huge page keeps small pages: a huge page there would hold up to 2 MiB that the block never
// uses. Smaller blocks come from the heap. Throws std::bad_alloc like operator new.
void* allocateLarge(size_t bytes);
void freeLarge(void* block, size_t bytes) noexcept;

// The same offer for the whole huge pages inside a large block that another allocator made (the
// buffer of a large string), before it is first touched; only advice.
void preferHugePages(void* block, size_t bytes) noexcept;

// Gives the whole pages inside [block, block + bytes) back to the system: the block stays usable,
// but what those pages held is lost (they read as zeros when next touched).
void releasePages(void* block, size_t bytes) noexcept;

// Asks for small pages in [block, block + bytes) from now on, within a block from allocateLarge:
// for an array filled slowly while much else is held, which huge pages would grow 2 MiB at a
// time, ahead of what it holds. Only advice.
void preferSmallPages(void* block, size_t bytes) noexcept;

// Makes the C library give every block of 1 MiB or more its own mapping, returned to the system
// as soon as it is freed, instead of keeping freed large blocks in its heaps: after a large game's
// check the heap of the thread that ran it would otherwise stay a few MiB larger than it needs to.
// Smaller blocks stay in the heaps, where a download's buffers of up to 512 KiB are used again
// rather than mapped, faulted in and unmapped for each file.
// Called once at the start of a program, before any thread is made.
void returnLargeBlocksToSystem() noexcept;

template <class T> struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U> LargeAllocator(const LargeAllocator<U>&) noexcept { }

    T* allocate(size_t count) { return static_cast<T*>(allocateLarge(count * sizeof(T))); }
    void deallocate(T* block, size_t count) noexcept { freeLarge(block, count * sizeof(T)); }

    template <class U> bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

// A byte buffer of a fixed capacity from allocateLarge, uninitialised.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(size_t capacity);
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    size_t capacity() const { return m_capacity; }

private:
    char* m_data = nullptr;
    size_t m_capacity = 0;
};

} // namespace tarvo2
