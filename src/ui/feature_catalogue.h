#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvo2 {

// One feature of the game as the feature panel lists it.
struct FeatureEntry {
    std::string title; // short heading, one line
    std::string description; // one or two sentences, wrapped under the title
    std::string link; // site-relative wiki path: "/wiki/<page>" or "/wiki/<page>#<anchor>"
    std::string state; // "live", or "soon" for an announced feature
};

// Shared and never changed once built.
using FeatureList = std::shared_ptr<const std::vector<FeatureEntry>>;

// The built-in catalogue: 32 entries, the available ("live") features first, then the announced
// ("soon") ones. Built once; every call returns the same list.
FeatureList builtInFeatures();

} // namespace tarvo2
