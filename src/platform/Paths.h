#pragma once
// Where the macOS locations live on this machine. Subsystem code asks Paths; it never spells a Linux path.
//
// Two roots: the system root (QUILLET_PLATFORM_ROOT, default /var/lib/quillet/platform) holds what macOS keeps
// at /Applications, /Library, /System, /private/var and the per-user temporary and cache directories; the user
// Library (QUILLET_USER_LIBRARY, default $XDG_DATA_HOME/quillet/Library, else ~/.local/share/quillet/Library)
// is what macOS keeps at ~/Library. Ordinary user files are the machine's real files.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <stdexcept>

namespace quillet::platform {

// A location the run needs cannot be known (no home directory, or a setting that is not an absolute path). The
// text is one line that names the setting or the user.
class LocationUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Paths final {
 public:
  Paths(std::filesystem::path systemRoot, std::filesystem::path userLibrary);

  // Reads QUILLET_PLATFORM_ROOT, QUILLET_USER_LIBRARY, XDG_DATA_HOME and HOME. Empty values count as unset, and
  // a relative XDG_DATA_HOME or QUILLET_PLATFORM_ROOT is ignored (as the XDG rules ask); a relative
  // QUILLET_USER_LIBRARY, or a user Library that needs a home when home() has none, throws LocationUnavailable
  // rather than quietly using another user Library.
  static Paths fromEnvironment();
  // The system root alone (QUILLET_PLATFORM_ROOT, else the default); never throws.
  static std::filesystem::path systemRootFromEnvironment();

  const std::filesystem::path& systemRoot() const { return systemRoot_; }
  const std::filesystem::path& userLibrary() const { return userLibrary_; }

  // Maps an absolute macOS path to this machine: "~/Library/..." and "<home>/Library/..." go below the user
  // Library, any other absolute path ("/Applications/X.app", "/Library/Caches/...") below the system root.
  // A relative path is returned unchanged.
  // The path is normalised lexically first, so ".." never climbs out of either root. Other places in the
  // home directory ("~/Desktop/x", "<home>/Documents") are the machine's real files and map to themselves,
  // as does a path that already lies inside the system root or the user Library.
  std::filesystem::path resolve(std::string_view macPath) const;

  std::filesystem::path applications() const;               // /Applications
  std::filesystem::path systemApplications() const;         // /System/Applications
  std::filesystem::path libraryApplicationSupport() const;  // /Library/Application Support
  std::filesystem::path libraryCaches() const;              // /Library/Caches
  std::filesystem::path libraryLaunchDaemons() const;       // /Library/LaunchDaemons
  std::filesystem::path libraryPreferences() const;         // /Library/Preferences
  std::filesystem::path userApplicationSupport() const;     // ~/Library/Application Support
  std::filesystem::path userCaches() const;                 // ~/Library/Caches
  std::filesystem::path userPreferences() const;            // ~/Library/Preferences
  // The per-user cache and temporary directories (macOS: confstr _CS_DARWIN_USER_CACHE_DIR / TEMP_DIR),
  // below the system root at private/var/folders/<uid>/C and .../T.
  std::filesystem::path perUserCacheDirectory(uid_t uid) const;
  std::filesystem::path perUserTemporaryDirectory(uid_t uid) const;
  // The user's real home directory (HOME, else the password database); throws LocationUnavailable when HOME is
  // set to a relative path or neither names one. resolve() of a path outside "~" works without a home.
  static std::filesystem::path home();

 private:
  std::filesystem::path systemRoot_;
  std::filesystem::path userLibrary_;
};

}  // namespace quillet::platform
