#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2 {

// The game's own settings file, "vurek2.cfg" in the game directory: one "KEY value" per line.
// The launcher reads and rewrites only the lines of WIDTH, HEIGHT and WINDOWED; every other line
// is carried over byte for byte.
//
// Encoding: the file is meant to be UTF-8, but nothing here rejects a file for its encoding.
// Lines are byte strings; line breaks and spaces are recognised where their UTF-8 encoding
// occurs, and bytes that are not valid UTF-8 count as ordinary (non-space) characters. So a file
// with, say, a comment in a legacy 8-bit encoding still shows its values, and a save keeps that
// comment's bytes exactly.

inline constexpr const char* kConfigFileName = "vurek2.cfg";

// dir joined with "vurek2.cfg".
std::string cfgPath(const std::string& dir);

// Splits text into lines. Each of LF, VT, FF, CR, NEL (U+0085), LS (U+2028) and PS (U+2029)
// ends a line by itself, so CR LF leaves an empty line behind. Empty lines at the end are
// dropped; other empty or blank lines stay.
std::vector<std::string> cfgSplitLines(std::string_view text);

// The file's lines (see cfgSplitLines) after a leading UTF-8 byte-order mark; empty when the file
// is missing or cannot be read.
std::vector<std::string> cfgLines(const std::string& dir);

// The pieces of a line, split at space, tab and the other Unicode space separators (U+00A0,
// U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), without empty pieces.
std::vector<std::string_view> cfgPieces(std::string_view line);

// ASCII letters upper-cased, every other byte kept: keys compare without regard to case, and
// independently of any locale.
std::string cfgUpper(std::string_view piece);

// Optional leading spaces or tabs and sign, then decimal digits up to the first other character;
// 0 without digits; saturates at the 64-bit limits.
int64_t cfgInteger(std::string_view piece);

struct DisplaySettings {
    int64_t width = 1024;
    int64_t height = 768;
    bool windowed = true;
};

// The display values of the given lines: the defaults, then every WIDTH, HEIGHT and WINDOWED
// line with a value, in order (the last one of a key wins). WINDOWED is on unless its value is
// exactly "0".
DisplaySettings readDisplaySettings(const std::vector<std::string>& lines);

// Writes the display values into dir/vurek2.cfg; nullopt on success, else the Turkish message
// for the player. Refuses sizes outside 800..16384 x 600..16384 ("Geçersiz çözünürlük.") before
// touching the disk. The first line of each key is rewritten as "KEY" + six tabs + value, keys
// without a line are appended (WIDTH, HEIGHT, WINDOWED), every other line stays, and so does a
// byte-order mark at the start. The file is replaced atomically; when vurek2.cfg is a symbolic
// link, the file it leads to is replaced and the link stays. A file that exists but cannot be
// read is left alone and the save fails, so that lines the launcher could not see are never lost.
// When another program (the game) changes the file between the read and the replacement, the save
// reads it again and applies the three values to what it holds now; after a few such attempts it
// gives up with a message and leaves the other program's file. Main thread.
std::optional<std::string> saveWidth(const std::string& dir, int64_t width, int64_t height, bool windowed);
// The same with `meanwhile` called right before each replacement, with the attempt's number from 1:
// how a test plays the other program.
std::optional<std::string> saveWidth(const std::string& dir, int64_t width, int64_t height, bool windowed,
    const std::function<void(int attempt)>& meanwhile);

} // namespace tarvo2
