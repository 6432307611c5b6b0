#include "core/base/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvo2 {
namespace {

// Blocks on both sides of the huge page size: every byte is usable, large ones start on a huge
// page boundary, and giving them back leaves nothing mapped that a later block would trip on.
TEST(LargeMemory, BlocksOfEverySizeAreUsableWhole)
{
    constexpr size_t kHuge = size_t(2) << 20;
    for (size_t bytes :
        { size_t(0), size_t(1), size_t(4096), kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 12345 }) {
        SCOPED_TRACE(bytes);
        for (int round = 0; round < 2; ++round) {
            auto* block = static_cast<unsigned char*>(allocateLarge(bytes));
            ASSERT_NE(block, nullptr);
            if (bytes >= kHuge) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u);
            }
            std::memset(block, 0xa5, bytes);
            if (bytes > 0) {
                EXPECT_EQ(block[bytes - 1], 0xa5);
            }
            freeLarge(block, bytes);
        }
    }
}

TEST(LargeMemory, ContainersAndBuffersGrowAndMove)
{
    std::vector<uint64_t, LargeAllocator<uint64_t>> values;
    for (uint64_t i = 0; i < 1'000'000; ++i) // passes the huge page size on the way
        values.push_back(i * 3);
    for (uint64_t i = 0; i < values.size(); i += 99'999)
        EXPECT_EQ(values[i], i * 3);

    LargeBuffer buffer(size_t(5) << 20);
    std::memset(buffer.data(), 'x', buffer.capacity());
    LargeBuffer moved = std::move(buffer);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(moved.data()[moved.capacity() - 1], 'x');
    moved = LargeBuffer(16);
    EXPECT_EQ(moved.capacity(), 16u);
}

} // namespace
} // namespace tarvo2
