/*
 * Reads and writes one list of strings under one key. load() accepts the stored array only as a
 * whole and otherwise falls back to the defaults, which it writes through save().
 */
#include "ui/model/FavoritesStore.h"

#include <stdexcept>
#include <utility>

#include "platform/Error.h"

namespace quillet::ui {

FavoritesStore::FavoritesStore(std::shared_ptr<platform::UserDefaults> defaults, std::string key,
                               platform::Logger logger)
    : defaults_(std::move(defaults)), key_(std::move(key)), logger_(std::move(logger)) {
  // Tests the member, because the parameter has been moved from by now.
  if (!defaults_) throw std::invalid_argument("FavoritesStore needs user defaults");
}

std::vector<std::string> FavoritesStore::load(const std::vector<std::string>& defaultPaths) const {
  // Copied first: the caller may pass its own favourites list as the default.
  std::vector<std::string> fallback = defaultPaths;
  const std::optional<platform::plist::Array> stored = defaults_->array(key_);
  std::vector<std::string> paths;
  // An empty stored array never enters the loop, so this stays true and the empty list is returned
  // as a valid choice.
  bool allStrings = stored.has_value();
  if (stored) {
    paths.reserve(stored->size());
    for (const platform::plist::Value& element : *stored) {
      const std::string* path = element.as<std::string>();
      if (path == nullptr) {
        // One element that is not a string rejects the whole list, including the paths already
        // collected.
        allStrings = false;
        break;
      }
      paths.push_back(*path);
    }
  }
  if (!allStrings) {
    // The result is ignored: the caller gets the defaults even when they could not be stored.
    save(fallback);
    return fallback;
  }
  return paths;
}

bool FavoritesStore::save(const std::vector<std::string>& paths) const {
  platform::plist::Array array;
  array.reserve(paths.size());
  for (const std::string& path : paths) array.emplace_back(path);
  try {
    defaults_->set(key_, platform::plist::Value(std::move(array)));
    return true;
  } catch (const platform::ErrorException& error) {
    logger_.error("Could not save the sidebar folders: {}", {platform::pub(error.error().description)});
  } catch (const std::invalid_argument& error) {
    logger_.error("Could not save the sidebar folders: {}", {platform::pub(std::string(error.what()))});
  }
  return false;
}

}  // namespace quillet::ui
