// vurek2.cfg as the game or the player left it: read the display values, save new ones, and
// check what the file holds afterwards.

#include "fuzz_support.h"

#include "settings/game_config.h"

#include <string>
#include <vector>

namespace {

struct Key {
    const char* name;
    std::string value;
    bool pending = true;
};

// The lines a save must produce: the first line of each key rewritten, every other line as it
// was, missing keys appended.
std::vector<std::string> expectedLines(const std::vector<std::string>& before, std::vector<Key> keys)
{
    std::vector<std::string> out;
    for (const std::string& line : before) {
        auto pieces = tarvo2::cfgPieces(line);
        Key* match = nullptr;
        if (!pieces.empty()) {
            std::string upper = tarvo2::cfgUpper(pieces[0]);
            for (Key& key : keys) {
                if (key.pending && upper == key.name)
                    match = &key;
            }
        }
        if (match) {
            out.push_back(std::string(match->name) + "\t\t\t\t\t\t" + match->value);
            match->pending = false;
        } else {
            out.push_back(line);
        }
    }
    for (const Key& key : keys) {
        if (key.pending)
            out.push_back(std::string(key.name) + "\t\t\t\t\t\t" + key.value);
    }
    return out;
}

// How many lines with a value name the key after its first line.
int laterValues(const std::vector<std::string>& lines, const char* name)
{
    int seen = 0;
    for (const std::string& line : lines) {
        auto pieces = tarvo2::cfgPieces(line);
        if (pieces.empty() || tarvo2::cfgUpper(pieces[0]) != name)
            continue;
        if (seen++ > 0 && pieces.size() >= 2)
            return 1;
    }
    return 0;
}

std::string readAll(const std::string& path)
{
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes = tarvo2::fuzz::asView(data, size);
    const std::string dir = tarvo2::fuzz::freshDir("cfg");
    const std::string path = tarvo2::cfgPath(dir);
    tarvo2::fuzz::writeBytes(path, bytes);

    std::vector<std::string> before = tarvo2::cfgLines(dir);
    FUZZ_CHECK(before == tarvo2::cfgSplitLines(bytes));
    tarvo2::DisplaySettings shown = tarvo2::readDisplaySettings(before);
    (void)shown;

    // A size out of range is refused without touching the file.
    FUZZ_CHECK(tarvo2::saveWidth(dir, 799, 600, true).has_value());
    FUZZ_CHECK(readAll(path) == bytes);

    // New values taken from the input, so that they vary.
    const int64_t width = 800 + int64_t(size * 7919 % 15585);
    const int64_t height = 600 + int64_t(size * 104729 % 15785);
    const bool windowed = size % 2 == 0;
    std::optional<std::string> error = tarvo2::saveWidth(dir, width, height, windowed);
    FUZZ_CHECK(!error);

    std::vector<std::string> after = tarvo2::cfgLines(dir);
    std::vector<Key> keys = { { "WIDTH", std::to_string(width) }, { "HEIGHT", std::to_string(height) },
        { "WINDOWED", windowed ? "1" : "0" } };
    FUZZ_CHECK(after == expectedLines(before, keys));
    std::string text = readAll(path);
    FUZZ_CHECK(!text.empty() && text.back() == '\n');

    // The saved values read back, unless a later line of the same key overrides them (the game
    // reads the last one too, and that line is the player's).
    tarvo2::DisplaySettings read = tarvo2::readDisplaySettings(after);
    if (!laterValues(before, "WIDTH"))
        FUZZ_CHECK(read.width == width);
    if (!laterValues(before, "HEIGHT"))
        FUZZ_CHECK(read.height == height);
    if (!laterValues(before, "WINDOWED"))
        FUZZ_CHECK(read.windowed == windowed);

    // Saving the same values again changes nothing.
    FUZZ_CHECK(!tarvo2::saveWidth(dir, width, height, windowed));
    FUZZ_CHECK(readAll(path) == text);
    return 0;
}
