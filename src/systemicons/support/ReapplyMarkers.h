#pragma once
// Durable crash markers of risky IconServices work: one small JSON file per identifier that marks the work as
// started and counts how often it was interrupted on one operating-system build. Work interrupted twice on the
// same build is skipped there from then on (markedOperatingSystemVersion names the build).
//
// A store is a value: copies share one lock, which serialises the public operations (including their file
// calls and the defaults write). Files are reached relative to the directory descriptor, never following a
// link, and must belong to the effective user; a marker is replaced through a synced temporary sibling renamed
// over it, followed by a directory sync, so a process killed at any point leaves the old or the new marker.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Error.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::systemicons {

class SystemIconReapplyMarkerStore final {
 public:
  static constexpr const char* kUnreadableMarkerPlaceholder = "<unreadable-durable-system-icon-marker>";
  static constexpr const char* kSystemIconLegacyKeyPrefix = "systemIconReapplyInProgress.";
  static constexpr std::size_t kSystemIconMaximumMarkerBytes = 16384;

  struct Marker {
    std::int64_t schemaVersion = 1;
    std::string bundleIdentifier;
    std::string operatingSystemVersion;
    std::optional<std::int64_t> interruptedAttempts;
    bool operator==(const Marker&) const = default;
  };

  class StoreError final : public std::runtime_error {
   public:
    enum class Kind { unsafeDirectory, invalidIdentifier, invalidMarker, oversizedMarker, legacyDefaultsWriteFailed };
    static StoreError unsafeDirectory(const std::string& path);
    static StoreError invalidIdentifier();
    static StoreError invalidMarker();
    static StoreError oversizedMarker();
    static StoreError legacyDefaultsWriteFailed();
    Kind kind() const { return kind_; }

   private:
    StoreError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  SystemIconReapplyMarkerStore(std::filesystem::path directoryURL, std::shared_ptr<platform::UserDefaults> legacyDefaults,
                               std::string legacyKeyPrefix, std::size_t maximumMarkerBytes);

  // <Application Support>/("Quillet Local" for a bundle identifier ending in ".Local", else "Quillet")/
  // "SystemIconReapplyMarkers". applicationSupport: the user's Application Support folder (none: the
  // "Library/Application Support" folder of the home directory).
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const std::optional<std::filesystem::path>& applicationSupport);
  // The SHA-256 of the identifier's UTF-8 bytes in lower-case hexadecimal, then ".json".
  static std::string markerFilename(const std::string& identifier);

  const std::filesystem::path& directoryURL() const { return directory_; }
  const std::string& legacyKeyPrefix() const { return legacyKeyPrefix_; }
  std::size_t maximumMarkerBytes() const { return maximumMarkerBytes_; }
  // The store's lock, shared by all copies; hold it around readMarker, writeMarker and
  // removeLegacyDefaultsMarker when calling them directly.
  std::mutex& lock() const { return *lock_; }

  // The version of a marker that counts as interrupted (two attempts or more), the legacy defaults value (then
  // migrated into a file marker), the unreadable placeholder, or none. Never throws.
  std::optional<std::string> markedOperatingSystemVersion(const std::string& identifier) const;
  // Records that an attempt on that build starts. Throws StoreError or platform::ErrorException.
  void recordInterruptedAttempt(const std::string& identifier, const std::string& operatingSystemVersion) const;
  // Clears the identifier's legacy and file markers. Throws StoreError or platform::ErrorException.
  void removeMarker(const std::string& identifier) const;

  // Unlocked primitives (the caller holds lock()).
  std::optional<Marker> readMarker(const std::string& identifier) const;
  void writeMarker(const std::string& identifier, const std::string& operatingSystemVersion,
                   std::int64_t attempts) const;
  void removeLegacyDefaultsMarker(const std::string& identifier) const;
  // markedOperatingSystemVersion without taking the lock.
  std::optional<std::string> markedOperatingSystemVersionLocked(const std::string& identifier) const;

 private:
  // Keeps an unreadable marker under a second name ("too-large" when it is over the limit); never throws.
  void keepUnreadableMarkerAside(const std::string& identifier, bool oversized) const;
  std::filesystem::path directory_;
  std::shared_ptr<platform::UserDefaults> legacyDefaults_;
  std::string legacyKeyPrefix_;
  std::size_t maximumMarkerBytes_;
  std::shared_ptr<std::mutex> lock_;
};

// The POSIX-domain error of the marker store: code errno, the path under the file-path key, described as the
// system's error text followed by " (<path>)".
platform::Error markerPOSIXError(const std::string& path, int code);

}  // namespace quillet::systemicons
