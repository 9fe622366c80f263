#pragma once
// What the self-test asks of the machine it runs on, answered on Linux: the kernel variables "kern.osversion"
// (the system identity's build text), "hw.machine" (uname's machine) and "hw.model" (the setting
// QUILLET_HW_MODEL, else "hw-model=" in <system root>/etc/quillet-system-identity; by default none, so an
// ordinary machine never passes for a laboratory virtual machine), the owner of the console device, and
// whether a graphical login session is present (a display named by DISPLAY or WAYLAND_DISPLAY). The console
// device is "/dev/console" unless QUILLET_CONSOLE_DEVICE or "console-device=" in the settings file names another
// (a laboratory that hands the console to its user).
// Stateless apart from its settings; safe on any thread.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::platform {

class HostInformation final {
 public:
  // systemRoot: where the settings file lies; consoleDevice: the device whose owner is the console user.
  explicit HostInformation(std::filesystem::path systemRoot, std::filesystem::path consoleDevice = "/dev/console");
  // The console device from the settings (see above).
  static HostInformation fromSettings(const std::filesystem::path& systemRoot);

  // As sysctlbyname gives a string: the bytes with the terminating NUL, or an errno (ENOENT for an unknown or
  // unset name).
  std::variant<std::string, int> sysctlString(std::string_view name) const;
  // lstat owner of the console device; none when it cannot be read.
  std::optional<uid_t> consoleOwner() const;
  // True when the environment names a display.
  static bool hasGraphicalSession();

 private:
  std::filesystem::path systemRoot_;
  std::filesystem::path consoleDevice_;
};

}  // namespace quillet::platform
