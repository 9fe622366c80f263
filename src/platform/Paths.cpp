#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultSystemRoot = "/var/lib/quillet/platform";

// An environment value that names an absolute path, or nothing. Relative values are ignored, as the XDG
// base directory rules require for XDG_DATA_HOME; they would otherwise depend on the working directory.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path.lexically_normal();
}

// Removes a trailing separator that lexically_normal leaves on "a/b/".
fs::path withoutTrailingSeparator(fs::path path) {
  if (!path.empty() && !path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

fs::path normalised(const fs::path& path) { return withoutTrailingSeparator(path.lexically_normal()); }

// True when path equals base or lies below it (both absolute and normalised).
bool isWithin(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing empty element of "dir/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The part of path below base (base must contain path).
fs::path relativeBelow(const fs::path& path, const fs::path& base) {
  fs::path rest = path.lexically_relative(base);
  return rest == "." ? fs::path() : rest;
}

fs::path joined(const fs::path& root, const fs::path& rest) { return rest.empty() ? root : root / rest; }

// A setting that must name an absolute path when it is set: nothing when unset or empty, else the normalised
// path; a relative value throws, since using another location instead would put the user's data elsewhere.
std::optional<fs::path> requiredAbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) {
    std::string shown(value);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';  // the message stays one line
    }
    throw LocationUnavailable(std::string(name) + " must be an absolute path, not \"" + shown + "\".");
  }
  return path.lexically_normal();
}

}  // namespace

Paths::Paths(fs::path systemRoot, fs::path userLibrary)
    : systemRoot_(normalised(systemRoot)), userLibrary_(normalised(userLibrary)) {}

fs::path Paths::systemRootFromEnvironment() {
  return absoluteFromEnvironment("QUILLET_PLATFORM_ROOT").value_or(fs::path(kDefaultSystemRoot));
}

Paths Paths::fromEnvironment() {
  fs::path systemRoot = systemRootFromEnvironment();
  fs::path userLibrary;
  if (auto explicitLibrary = requiredAbsoluteFromEnvironment("QUILLET_USER_LIBRARY")) {
    userLibrary = *explicitLibrary;
  } else if (auto dataHome = absoluteFromEnvironment("XDG_DATA_HOME")) {
    userLibrary = *dataHome / "quillet" / "Library";
  } else {
    userLibrary = home() / ".local" / "share" / "quillet" / "Library";
  }
  return Paths(std::move(systemRoot), std::move(userLibrary));
}

fs::path Paths::home() {
  if (auto fromEnvironment = requiredAbsoluteFromEnvironment("HOME")) {
    return withoutTrailingSeparator(*fromEnvironment);
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return normalised(fs::path(result->pw_dir));
  }
  throw LocationUnavailable("The home directory of user " + std::to_string(getuid()) +
                            " is unknown: HOME is not set and the user has no entry in the password database.");
}

fs::path Paths::resolve(std::string_view macPath) const {
  if (macPath.empty()) return fs::path();
  fs::path homeDirectory;
  fs::path absolute;
  if (macPath == "~" || macPath.starts_with("~/")) {
    homeDirectory = home();
    // "~/x" is the home directory joined with x; normalising afterwards keeps ".." inside the mapping below.
    absolute = homeDirectory / fs::path(macPath.substr(macPath.size() > 1 ? 2 : 1));
  } else {
    absolute = fs::path(macPath);
    if (!absolute.is_absolute()) return absolute;
  }
  absolute = normalised(absolute);

  if (isWithin(absolute, systemRoot_) || isWithin(absolute, userLibrary_)) return absolute;

  if (homeDirectory.empty()) {
    // A system path needs no home; a process without one (a bare daemon) still maps it.
    try {
      homeDirectory = home();
    } catch (const std::runtime_error&) {
      return joined(systemRoot_, absolute.relative_path());
    }
  }
  // A home of "/" (some service accounts) would swallow every path; such a home has no Library of its own.
  if (homeDirectory != homeDirectory.root_path() && isWithin(absolute, homeDirectory)) {
    const fs::path homeLibrary = homeDirectory / "Library";
    if (isWithin(absolute, homeLibrary)) return joined(userLibrary_, relativeBelow(absolute, homeLibrary));
    return absolute;  // ordinary user files are the real ones
  }
  return joined(systemRoot_, absolute.relative_path());
}

fs::path Paths::applications() const { return systemRoot_ / "Applications"; }
fs::path Paths::systemApplications() const { return systemRoot_ / "System" / "Applications"; }
fs::path Paths::libraryApplicationSupport() const { return systemRoot_ / "Library" / "Application Support"; }
fs::path Paths::libraryCaches() const { return systemRoot_ / "Library" / "Caches"; }
fs::path Paths::libraryLaunchDaemons() const { return systemRoot_ / "Library" / "LaunchDaemons"; }
fs::path Paths::libraryPreferences() const { return systemRoot_ / "Library" / "Preferences"; }
fs::path Paths::userApplicationSupport() const { return userLibrary_ / "Application Support"; }
fs::path Paths::userCaches() const { return userLibrary_ / "Caches"; }
fs::path Paths::userPreferences() const { return userLibrary_ / "Preferences"; }

fs::path Paths::perUserCacheDirectory(uid_t uid) const {
  return systemRoot_ / "private" / "var" / "folders" / std::to_string(uid) / "C";
}

fs::path Paths::perUserTemporaryDirectory(uid_t uid) const {
  return systemRoot_ / "private" / "var" / "folders" / std::to_string(uid) / "T";
}

}  // namespace quillet::platform
