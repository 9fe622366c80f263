/*
 * Answers questions about the host from environment variables, the settings file under the system
 * root, and the kernel. Environment values win over the file, and both are read again on each
 * query, except the console device, which is fixed at construction.
 */
#include "platform/HostInformation.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SystemIdentity.h"

namespace quillet::platform {

HostInformation::HostInformation(std::filesystem::path systemRoot, std::filesystem::path consoleDevice)
    : systemRoot_(std::move(systemRoot)), consoleDevice_(std::move(consoleDevice)) {}

HostInformation HostInformation::fromSettings(const std::filesystem::path& systemRoot) {
  // A value that is not an absolute path is passed over, here and in the settings file, and the
  // next source is tried.
  if (const char* value = std::getenv("QUILLET_CONSOLE_DEVICE"); value != nullptr && *value == '/')
    return HostInformation(systemRoot, value);
  const auto identity = ConfiguredSystemIdentity::fromSettings(systemRoot);
  const auto found = identity->settings().find("console-device");
  if (found != identity->settings().end() && found->second.starts_with("/"))
    return HostInformation(systemRoot, found->second);
  return HostInformation(systemRoot);
}

std::variant<std::string, int> HostInformation::sysctlString(std::string_view name) const {
  if (name == "kern.osversion") return ConfiguredSystemIdentity::fromSettings(systemRoot_)->sysctlString(name);
  if (name == "hw.machine") {
    struct utsname names {};
    if (::uname(&names) != 0) return errno;
    // The NUL becomes part of the string's size, as in a sysctl buffer: "x86_64" comes back as 7
    // bytes.
    return std::string(names.machine) + '\0';
  }
  if (name == "hw.model") {
    std::string model;
    // An empty variable counts as unset, so it cannot hide the file's value.
    if (const char* value = std::getenv("QUILLET_HW_MODEL"); value != nullptr && *value != '\0') {
      model = value;
    } else {
      const auto identity = ConfiguredSystemIdentity::fromSettings(systemRoot_);
      const auto found = identity->settings().find("hw-model");
      if (found == identity->settings().end() || found->second.empty()) return ENOENT;
      model = found->second;
    }
    return model + '\0';
  }
  return ENOENT;
}

std::optional<uid_t> HostInformation::consoleOwner() const {
  struct stat st {};
  // lstat reports the owner of a symbolic link itself, not of the device it points to.
  if (::lstat(consoleDevice_.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool HostInformation::hasGraphicalSession() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace quillet::platform
