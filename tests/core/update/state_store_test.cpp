#include "core/update/state_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo2 {
namespace {

// Many records added, replaced, erased and added again: every lookup finds what the last change
// left, and the order is the order in which the paths were first added.
TEST(StateStoreTest, KeepsItsRecordsThroughManyChanges)
{
    StateStore store;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i)
        store.set("f" + std::to_string(i), StateEntry { true, i, 0, "a" });
    for (int i = 0; i < kCount; i += 2)
        ASSERT_TRUE(store.erase("f" + std::to_string(i)));
    EXPECT_FALSE(store.erase("f0")) << "already gone";
    EXPECT_FALSE(store.erase("never"));
    for (int i = 1; i < kCount; i += 4)
        store.set("f" + std::to_string(i), StateEntry { true, -i, 1, std::nullopt });
    for (int i = 0; i < kCount; i += 4)
        store.set("f" + std::to_string(i), StateEntry { true, i, 2, "b" });
    ASSERT_EQ(store.size(), size_t(kCount / 2 + kCount / 4));

    for (int i = 0; i < kCount; ++i) {
        const std::string path = "f" + std::to_string(i);
        std::optional<StateRecord> found = store.find(path);
        if (i % 2 == 0 && i % 4 != 0) {
            EXPECT_FALSE(found) << path;
            continue;
        }
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->path, path);
        if (i % 4 == 0) {
            EXPECT_EQ(found->size, i);
            EXPECT_EQ(found->sha256, "b");
        } else if (i % 4 == 1) {
            EXPECT_EQ(found->size, -i);
            EXPECT_FALSE(found->sha256);
        } else {
            EXPECT_EQ(found->size, i);
            EXPECT_EQ(found->sha256, "a");
        }
    }

    std::vector<int> order;
    store.forEach(
        [&order](const StateRecord& r) { order.push_back(std::stoi(std::string(r.path.substr(1)))); });
    // The odd paths kept their places; the erased and re-added ones follow, in the order re-added.
    std::vector<int> expected;
    for (int i = 1; i < kCount; i += 2)
        expected.push_back(i);
    for (int i = 0; i < kCount; i += 4)
        expected.push_back(i);
    EXPECT_EQ(order, expected);

    StateStore moved = std::move(store);
    EXPECT_EQ(moved.size(), size_t(kCount / 2 + kCount / 4));
    EXPECT_TRUE(store.empty()) << "a moved-from store is empty";
    EXPECT_FALSE(store.contains("f1"));
}

} // namespace
} // namespace tarvo2
