/*
 * Finds installed copies of an application by building an escaped Spotlight query for its bundle
 * identifier, running it and keeping the absolute paths among the results; an invalid identifier
 * ends the search before a query is made.
 */
#include "rules/SpotlightQuery.h"

#include <algorithm>

#include "platform/Spotlight.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::rules {

std::string spotlightApplicationQueryText(const std::string& bundleIdentifier) {
  std::string escaped;
  for (char c : bundleIdentifier) {
    // Backslashes are doubled before quotes are escaped; in the other order the backslash added
    // for a quote would itself be doubled, and the quote would end the string early.
    if (c == '\\') escaped += "\\\\";
    else escaped.push_back(c);
  }
  std::string quoted;
  for (char c : escaped) {
    if (c == '"') quoted += "\\\"";
    else quoted.push_back(c);
  }
  return "kMDItemContentType == \"com.apple.application-bundle\" && kMDItemCFBundleIdentifier == \"" + quoted + "\"";
}

std::vector<std::string> spotlightApplicationQuery(const std::string& bundleIdentifier,
                                                   const platform::spotlight::Index& index) {
  constexpr std::size_t kMaximumResults = 16;
  if (!isValidBundleIdentifier(bundleIdentifier)) return {};
  auto query = platform::spotlight::MetadataQuery::create(spotlightApplicationQueryText(bundleIdentifier));
  if (!query) return {};
  query->setMaxCount(kMaximumResults);
  if (!query->execute(index)) return {};
  std::vector<std::string> urls;
  std::size_t count = std::min(query->resultCount(), kMaximumResults);
  for (std::size_t i = 0; i < count; ++i) {
    auto path = query->resultAttribute(i, platform::spotlight::kPath);
    if (path && !path->empty() && (*path)[0] == '/') urls.push_back(*path);
  }
  return urls;
}

}  // namespace quillet::rules
