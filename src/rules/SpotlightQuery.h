#pragma once
// The metadata query for installed copies of an application, by bundle identifier.
#include <string>
#include <vector>

namespace quillet::platform::spotlight {
class Index;
}

namespace quillet::rules {

// The query text for one (already validated) bundle identifier, with backslashes and double quotes escaped.
std::string spotlightApplicationQueryText(const std::string& bundleIdentifier);

// At most 16 bundle paths, in result order; empty for an invalid identifier or a query that cannot run.
std::vector<std::string> spotlightApplicationQuery(const std::string& bundleIdentifier,
                                                   const platform::spotlight::Index& index);

}  // namespace quillet::rules
