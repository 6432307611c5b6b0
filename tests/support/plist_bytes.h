#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvo2::test {

// A binary property list ("bplist00") whose top level is a dictionary of ASCII strings, written
// byte by byte, so that a test can put what no property-list library writes (a NUL byte inside a
// string, stored as UTF-16) into a bundle.
std::string binaryPlistOfStrings(const std::vector<std::pair<std::string, std::string>>& strings);

} // namespace tarvo2::test
