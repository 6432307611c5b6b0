// launcher-state.json as found on disk: read it, write it back, read that again.

#include "fuzz_support.h"

#include "core/update/state_file.h"

namespace {

// The fields the engine decides on.
bool sameFields(const tarvo2::StateRecord& a, const tarvo2::StateRecord& b)
{
    return a.isObject == b.isObject && a.size == b.size && a.mod == b.mod && a.sha256 == b.sha256;
}

bool sameStore(const tarvo2::StateStore& a, const tarvo2::StateStore& b, bool compareRaw)
{
    if (a.size() != b.size())
        return false;
    bool same = true;
    a.forEach([&](const tarvo2::StateRecord& entry) {
        std::optional<tarvo2::StateRecord> other = b.find(entry.path);
        if (!other || !sameFields(entry, *other) || (compareRaw && entry.raw != other->raw))
            same = false;
    });
    return same;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes = tarvo2::fuzz::asView(data, size);
    tarvo2::StateStore first = tarvo2::parseState(bytes);

    // Reading the file from disk gives the same store as reading the bytes.
    const std::string dir = tarvo2::fuzz::freshDir("state");
    tarvo2::fuzz::writeBytes(dir + "/" + tarvo2::kStateFileName, bytes);
    FUZZ_CHECK(sameStore(first, tarvo2::loadState(dir), true));

    // What is saved reads back as the same records, and from then on the text is stable:
    // records the launcher did not write keep their JSON text, its own records their fields.
    std::string saved = tarvo2::serializeState(first);
    tarvo2::StateStore second = tarvo2::parseState(saved);
    FUZZ_CHECK(sameStore(first, second, false));
    tarvo2::StateStore third = tarvo2::parseState(tarvo2::serializeState(second));
    FUZZ_CHECK(sameStore(second, third, true));

    // Saving through the file goes the same way.
    FUZZ_CHECK(tarvo2::saveState(dir, first));
    FUZZ_CHECK(sameStore(second, tarvo2::loadState(dir), true));
    return 0;
}
