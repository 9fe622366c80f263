#pragma once
// The laboratory checks that must all hold before a self-test mode touches the daemon or the target: the
// root-owned laboratory directory and its marker for this pinned system image, the consumed one-shot token,
// system protection reported enabled by the protection status tool, and a console user of a virtual machine
// running the production application against the canonical target. Reads only.
//
// RuntimeHost gathers every outside fact the self-test reads, each replaceable by a test: the platform paths
// (the laboratory files, SystemVersion.plist, the protection tool and the target live below the system root),
// the kernel variables, the console owner, the graphical session, the environment and the running bundle.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

inline constexpr const char* kLabDirectoryMacPath = "/Library/Application Support/QuilletRuntimeLab";
inline constexpr const char* kProtectionToolMacPath = "/usr/bin/csrutil";
inline constexpr const char* kSystemVersionMacPath = "/System/Library/CoreServices/SystemVersion.plist";
inline constexpr const char* kRuntimeTokenVariable = "QUILLET_RUNTIME_TOKEN";
inline constexpr std::size_t kMaximumProtectionToolOutput = 4096;

inline constexpr const char* kLabDirectoryMessage = "The runtime lab directory is not a trusted root:wheel directory.";
inline constexpr const char* kLabMarkerMetadataMessage = "The runtime lab marker is missing or has unsafe metadata.";
inline constexpr const char* kLabMarkerMismatchMessage =
    "The runtime lab marker does not match this pinned macOS image.";
inline constexpr const char* kTokenMalformedMessage = "The one-shot runtime token is missing or malformed.";
inline constexpr const char* kTokenNotConsumedMessage = "The one-shot runtime token was not atomically consumed.";
inline constexpr const char* kProtectionUnreadableMessage = "Quillet could not inspect macOS system protection state.";
inline constexpr const char* kProtectionDisabledMessage =
    "Runtime system-icon validation requires System Integrity Protection and Authenticated Root to remain fully "
    "enabled.";
inline constexpr const char* kProductionInstallMessage =
    "Runtime system-icon validation requires the production Quillet app at /Applications and the canonical "
    "Activity Monitor target.";

struct RuntimeHost {
  explicit RuntimeHost(platform::Paths hostPaths) : paths(std::move(hostPaths)) {}

  platform::Paths paths;
  // The text of a kernel variable ("kern.osversion", "hw.machine", "hw.model"), or none.
  std::function<std::optional<std::string>(std::string_view name)> sysctlText;
  std::function<uid_t()> effectiveUserID;
  std::function<std::optional<uid_t>()> consoleOwner;
  std::function<bool()> hasGraphicalSession;
  std::function<std::optional<std::string>(const char* name)> environmentVariable;
  // The running application's bundle (identifier and ".app" folder).
  std::function<platform::MainBundleInfo()> mainBundle;
  // The longest the protection status tool may run before it is killed and the check fails.
  std::chrono::milliseconds protectionToolDeadline{10000};
  // The operating-system version string of the process information.
  std::function<std::string()> operatingSystemVersion;

  // The machine itself: paths from the environment (falling back to the system root alone when the user
  // Library cannot be known), the host information provider, the real environment and this process's bundle.
  static RuntimeHost live();

  std::filesystem::path labDirectory() const;
  std::filesystem::path labMarker() const;
  std::filesystem::path targetURL() const;                // the target bundle on this machine
  std::filesystem::path installedApplicationURL() const;  // "/Applications/Quillet.app" on this machine
  std::string sysctlTextOrUnknown(std::string_view name) const;
};

void checkLaboratoryPreconditions(const RuntimeHost& host);
void checkLabDirectory(const RuntimeHost& host);
void checkLabMarker(const RuntimeHost& host);
void checkTokenConsumed(const RuntimeHost& host);
// The token text, or throws message 4.
std::string runtimeToken(const RuntimeHost& host);
// A marker value as text: a string unchanged, a number in its standard form, anything else none.
std::optional<std::string> markerText(const platform::plist::Value& value);
// (ProductVersion, ProductBuildVersion), or none on any failure.
std::optional<std::pair<std::string, std::string>> readSystemVersion(const RuntimeHost& host);
// The tool's trimmed output, or throws message 6. The child gets LC_ALL=C and LANG=C, standard error to the
// null device; it is killed when it outlives the host's deadline, and at most 4,097 bytes are read.
std::string runProtectionStatusTool(const RuntimeHost& host, const std::vector<std::string>& arguments);
bool isVirtualMachineModel(const RuntimeHost& host);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
