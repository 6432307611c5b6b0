#pragma once

#include <string>

namespace tarvo2::test {

// A game as a studio's build machine leaves it, under `root`: Game.app with a framework whose
// versions are linked (Versions/Current -> A, and Engine and Resources through Current), and a
// folder outside the bundle that is a link to a folder inside it (shared/maps). Five files of
// distinct contents; ten paths once every link is followed.
void makeFrameworkApp(const std::string& root);

} // namespace tarvo2::test
