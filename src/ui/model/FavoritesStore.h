#pragma once
// FavoritesStore: the sidebar's favourite folders in the user defaults, as a property-list array of absolute
// paths (the folders' file-URL paths) in sidebar order. Nothing else is stored. The sidebar and the rule-location
// sync read it through the same key and the same default (the user's home folder). Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/UserDefaults.h"

namespace quillet::ui {

inline constexpr const char* kSidebarFavoritePathsKey = "sidebarFavoritePaths";

class FavoritesStore final {
 public:
  // defaults: the standard user defaults (tests pass their own); logger: where a failed write is reported.
  FavoritesStore(std::shared_ptr<platform::UserDefaults> defaults, std::string key = kSidebarFavoritePathsKey,
                 platform::Logger logger = platform::Logger("orvex.Quillet", "storage"));

  const std::string& key() const { return key_; }

  // The stored paths, in stored order, unchecked and unfiltered. With no array of strings under the key (never
  // set, or a value of another type) the default list is saved and returned; a stored empty array gives an
  // empty list and the default is not written.
  std::vector<std::string> load(const std::vector<std::string>& defaultPaths) const;
  // Replaces the stored array with the paths, in order. Never throws: a write the defaults refuse is logged at
  // error level and false is returned (the stored value is then the previous one).
  bool save(const std::vector<std::string>& paths) const;

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::string key_;
  platform::Logger logger_;
};

}  // namespace quillet::ui
