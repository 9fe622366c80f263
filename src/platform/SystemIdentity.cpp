/*
 * Answers the build text and the two account ids from one map of text settings. The map is filled
 * once, the settings file first and the environment over it, and the queries then only read it.
 * Ids stay text until a query parses them, so a bad one does not stop the object from being built;
 * invalidIdSetting words the complaint for a caller that asks. The static variant answers from its
 * own fields and shares the sysctl conventions: one known name, a counted NUL, an errno otherwise.
 */
#include "platform/SystemIdentity.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <vector>

namespace quillet::platform {
namespace {

// The order matters to invalidIdSetting, which reports the first bad id it meets: with both ids
// invalid, the user id is the one named.
constexpr std::pair<const char*, const char*> kEnvironmentKeys[] = {
    {"QUILLET_OS_BUILD", "osversion"},
    {"QUILLET_ICONSERVICES_USER", "iconservices-user"},
    {"QUILLET_ICONSERVICES_UID", "iconservices-uid"},
    {"QUILLET_ADMIN_GROUP", "admin-group"},
    {"QUILLET_ADMIN_GID", "admin-gid"},
};

// The settings file, read without following a symbolic link or waiting on anything but a regular file, and
// at most 64 KiB; empty when absent or unusable.
std::string readSettingsFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check then runs on
  // the descriptor, so it judges the very object that was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64 * 1024) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The limit is checked again for each chunk because the file can grow after fstat; a chunk
      // that would pass 65536 bytes is not appended.
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > 64 * 1024) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::string trim(std::string_view text) {
  const char* spaces = " \t\r\n";
  std::size_t first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(spaces);
  return std::string(text.substr(first, last - first + 1));
}

// The largest id a setting may name: 4294967295 ((uid_t)-1) is the value chown reads as "leave unchanged".
constexpr std::uint32_t kLargestId = 4294967294u;

// An id setting: ASCII digits only (no sign, no space, no base prefix), at most kLargestId.
std::optional<std::uint32_t> parseId(const std::string& text) {
  // Ten digits is the length of 4294967295, so the sum stays at or below 9999999999 and cannot
  // overflow 64 bits before the range check. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kLargestId) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The pointer leads into the map and holds only while that entry stays. Null means the key is
// absent, which callers treat differently from a present but empty value.
const std::string* setting(const std::map<std::string, std::string>& settings, const char* key) {
  auto found = settings.find(key);
  return found == settings.end() ? nullptr : &found->second;
}

}  // namespace

std::string defaultOperatingSystemBuild() {
  struct utsname names {};
  std::string build;
  if (::uname(&names) == 0) {
    for (const char* c = names.release; *c != '\0' && build.size() < 64; ++c) {
      const char ch = *c;
      if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) build.push_back(ch);
    }
  }
  // A failed uname and a release without one letter or digit both end here, so the build text is
  // never empty.
  return build.empty() ? std::string("Linux") : build;
}

std::shared_ptr<ConfiguredSystemIdentity> ConfiguredSystemIdentity::fromSettings(
    const std::filesystem::path& systemRoot) {
  std::map<std::string, std::string> settings;
  std::istringstream file(readSettingsFile(systemRoot / "etc" / "quillet-system-identity"));
  std::string line;
  while (std::getline(file, line)) {
    std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Only the first equals sign splits, so "osversion = 23=A" gives the key "osversion" and the
    // value "23=A". A later line with the same key replaces the earlier one.
    std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    settings[trim(std::string_view(trimmed).substr(0, equals))] = trim(std::string_view(trimmed).substr(equals + 1));
  }
  for (const auto& [variable, key] : kEnvironmentKeys) {
    // A variable that is set but empty still replaces the file's value: an empty QUILLET_ADMIN_GID
    // makes the group id unavailable, whatever the file says.
    if (const char* value = std::getenv(variable)) settings[key] = value;
  }
  return std::make_shared<ConfiguredSystemIdentity>(std::move(settings));
}

ConfiguredSystemIdentity::ConfiguredSystemIdentity(std::map<std::string, std::string> settings)
    : settings_(std::move(settings)) {}

std::variant<std::string, int> ConfiguredSystemIdentity::sysctlString(std::string_view name) const {
  if (name != "kern.osversion") return ENOENT;
  const std::string* configured = setting(settings_, "osversion");
  std::string value = configured ? *configured : defaultOperatingSystemBuild();
  // The NUL becomes part of the string's size, so "23A344" is returned as 7 bytes.
  value.push_back('\0');
  return value;
}

std::optional<uid_t> ConfiguredSystemIdentity::iconServicesUserID() const {
  // A configured id settles the answer alone. If it does not parse, the result is none, and the
  // name is not looked up instead.
  if (const std::string* id = setting(settings_, "iconservices-uid")) return parseId(*id);
  const std::string* configuredName = setting(settings_, "iconservices-user");
  const std::string name = configuredName ? *configuredName : kIconServicesUserName;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // An unknown user gives return value 0 with a null result, a failed lookup a nonzero value; both
  // must be tested before the entry is read.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return result->pw_uid;
}

std::optional<gid_t> ConfiguredSystemIdentity::adminGroupID() const {
  if (const std::string* id = setting(settings_, "admin-gid")) return parseId(*id);
  const std::string* configuredName = setting(settings_, "admin-group");
  const std::string name = configuredName ? *configuredName : kAdminGroupName;
  // A group entry carries its member list, hence more room than for a user; an entry that still
  // does not fit fails with ERANGE and yields none.
  std::vector<char> buffer(65536);
  struct group entry {};
  struct group* result = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return result->gr_gid;
}

std::optional<std::string> ConfiguredSystemIdentity::invalidIdSetting() const {
  for (const auto& [variable, key] : kEnvironmentKeys) {
    const std::string_view name = key;
    if (name != "iconservices-uid" && name != "admin-gid") continue;
    const std::string* value = setting(settings_, key);
    if (!value || parseId(*value)) continue;
    // The map does not record whether a value came from the file or the environment, so the
    // message names both the key and the variable.
    return "The system identity setting " + std::string(key) + " (" + variable + ") is \u201c" + *value +
           "\u201d, not an id: an id is written in digits only and is below 4294967295.";
  }
  return std::nullopt;
}

std::variant<std::string, int> StaticSystemIdentity::sysctlString(std::string_view name) const {
  if (name != "kern.osversion") return ENOENT;
  if (const int* error = std::get_if<int>(&osVersion)) return *error;
  std::string value = std::get<std::string>(osVersion);
  value.push_back('\0');
  return value;
}

}  // namespace quillet::platform
