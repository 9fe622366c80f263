#pragma once
// The OS identity stand-in: the build identity that macOS reports as sysctl "kern.osversion", and the system
// accounts the daemon needs ("_iconservices" user, "admin" group). Linux has neither, so the values come from
// the stand-in's settings:
//   environment                       settings file <system root>/etc/quillet-system-identity (key=value lines)
//   QUILLET_OS_BUILD                  osversion=        the "kern.osversion" text (default: this machine's
//                                                       kernel release with everything but letters and digits
//                                                       removed, e.g. "6.1.0-18-amd64" -> "61018amd64")
//   QUILLET_ICONSERVICES_USER         iconservices-user=  user name (default "_iconservices")
//   QUILLET_ICONSERVICES_UID          iconservices-uid=   numeric id used instead of getpwnam
//   QUILLET_ADMIN_GROUP               admin-group=        group name (default "admin")
//   QUILLET_ADMIN_GID                 admin-gid=          numeric id used instead of getgrnam
// A numeric id is digits only and below 4294967295; any other value leaves the id unavailable.
// The environment wins over the file. Tests configure a StaticSystemIdentity instead.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

namespace quillet::platform {

inline constexpr const char* kIconServicesUserName = "_iconservices";
inline constexpr const char* kAdminGroupName = "admin";

class SystemIdentity {
 public:
  virtual ~SystemIdentity() = default;
  // The raw value of the named sysctl string as sysctlbyname gives it: the bytes including the terminating
  // NUL, or an errno value (ENOENT for an unknown name).
  virtual std::variant<std::string, int> sysctlString(std::string_view name) const = 0;
  // The id of the user "_iconservices" (its configured name), or none when the account is unavailable.
  virtual std::optional<uid_t> iconServicesUserID() const = 0;
  // The id of the group "admin" (its configured name), or none when the group is unavailable.
  virtual std::optional<gid_t> adminGroupID() const = 0;
};

// Settings-driven identity (see the table above); ids resolved through getpwnam/getgrnam unless configured.
class ConfiguredSystemIdentity final : public SystemIdentity {
 public:
  // Reads the environment and, when present, <systemRoot>/etc/quillet-system-identity.
  static std::shared_ptr<ConfiguredSystemIdentity> fromSettings(const std::filesystem::path& systemRoot);
  explicit ConfiguredSystemIdentity(std::map<std::string, std::string> settings);

  std::variant<std::string, int> sysctlString(std::string_view name) const override;
  std::optional<uid_t> iconServicesUserID() const override;
  std::optional<gid_t> adminGroupID() const override;

  const std::map<std::string, std::string>& settings() const { return settings_; }

  // The message naming the first configured id setting (iconservices-uid, admin-gid) that is no id: not digits
  // only, or not below 4294967295 (the value chown reads as "leave unchanged"). Such a setting makes its id
  // unavailable (never another account). None when every configured id is valid.
  std::optional<std::string> invalidIdSetting() const;

 private:
  std::map<std::string, std::string> settings_;
};

// Fixed values for tests: a build text (the NUL is added), or an errno for the sysctl; fixed or absent ids.
class StaticSystemIdentity final : public SystemIdentity {
 public:
  std::variant<std::string, int> osVersion = std::string("23A344");
  std::optional<uid_t> iconServicesUID;
  std::optional<gid_t> adminGID;

  std::variant<std::string, int> sysctlString(std::string_view name) const override;
  std::optional<uid_t> iconServicesUserID() const override { return iconServicesUID; }
  std::optional<gid_t> adminGroupID() const override { return adminGID; }
};

// "61018amd64" for "6.1.0-18-amd64": the kernel release keeping ASCII letters and digits, at most 64.
std::string defaultOperatingSystemBuild();

}  // namespace quillet::platform
