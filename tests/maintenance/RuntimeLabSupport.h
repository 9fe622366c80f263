#pragma once
// A prepared self-test laboratory below a system root, laid out as root: the root:wheel laboratory directory
// with its marker and consumed token, SystemVersion.plist 14.5 (23F79), a protection status tool that answers
// "enabled" for both questions, and the target bundle. The tests change single pieces of it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "maintenance/ShellSupport.h"
#include "support/ScopedAccounts.h"

namespace quillet::maintenance::testing {

inline constexpr const char* kLabToken = "11111111-2222-4333-8444-555555555555";

struct LabUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The laboratory user of this test process: a system account of its own (so that test processes running at the
// same time never share or remove each other's) with an id of 600 or more (the laboratory bound is 501), made now
// and removed by the guard when the test ends, also when a check failed midway.
inline LabUser laboratoryUser(testsupport::ScopedAccounts& accounts) {
  const std::string name = "quillet-lab-" + std::to_string(::getpid());
  accounts.user(name);
  accounts.group(name);
  if (::getpwnam(name.c_str()) == nullptr) {
    const auto [status, output] = testsupport::ScopedAccounts::run(
        "useradd --system -K SYS_UID_MIN=600 -K SYS_UID_MAX=999 -K SYS_GID_MIN=600 -K SYS_GID_MAX=999 "
        "--no-create-home --shell /usr/sbin/nologin --user-group " + name);
    if (status != 0) throw std::runtime_error("cannot make the laboratory user " + name + ": " + output);
  }
  if (const passwd* p = ::getpwnam(name.c_str())) return {p->pw_uid, p->pw_gid};
  throw std::runtime_error("the laboratory user " + name + " was made but cannot be found");
}

inline bool writeOwnedFile(const std::filesystem::path& path, const std::string& content, mode_t mode, uid_t owner = 0,
                           gid_t group = 0) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

inline std::string plistText(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

inline std::string labMarkerText(const std::string& major = "<string>14</string>", const std::string& product = "14.5",
                                 const std::string& digest = "sha256:" + std::string(64, 'a')) {
  return plistText("<dict><key>format</key><string>orvex.Quillet.runtime-lab-v1</string><key>macosMajor</key>" + major +
                   "<key>productVersion</key><string>" + product +
                   "</string><key>buildVersion</key><string>23F79</string><key>imageDigest</key><string>" + digest +
                   "</string></dict>");
}

inline std::string applicationInfo(const std::string& identifier) {
  return plistText("<dict><key>CFBundleIdentifier</key><string>" + identifier +
                   "</string><key>CFBundlePackageType</key><string>APPL</string><key>CFBundleVersion</key>"
                   "<string>1</string></dict>");
}

// The protection tool: answers `status` and `authenticated-root status` with the texts (LC_ALL and LANG must be
// C), anything else with status 2; `prefix` runs first.
inline std::string protectionToolScript(const std::string& status, const std::string& authenticatedRoot,
                                        const std::string& prefix = "") {
  return "#!/bin/sh\n" + prefix +
         "[ \"$LC_ALL\" = C ] && [ \"$LANG\" = C ] || exit 9\necho oops >&2\ncase \"$*\" in\n" +
         "status) printf '%s\\n' " + quote(status) + ";;\n'authenticated-root status') printf '%s\\n' " +
         quote(authenticatedRoot) + ";;\n*) exit 2;;\nesac\n";
}

// Lays the laboratory out below root (root-owned, readable by everyone) and returns the target bundle.
inline std::filesystem::path layLaboratory(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path lab = root / "Library/Application Support/QuilletRuntimeLab";
  fs::create_directories(lab);
  ::chown(lab.c_str(), 0, 0);
  ::chmod(lab.c_str(), 0755);
  writeOwnedFile(lab / "prepared-v1", labMarkerText(), 0444);
  writeOwnedFile(lab / (std::string("consumed-token-v1-") + kLabToken + ".plist"), plistText("<dict/>"), 0400);
  writeOwnedFile(root / "System/Library/CoreServices/SystemVersion.plist",
                 plistText("<dict><key>ProductVersion</key><string>14.5</string><key>ProductBuildVersion</key>"
                           "<string>23F79</string></dict>"),
                 0644);
  writeOwnedFile(
      root / "usr/bin/csrutil",
      protectionToolScript("System Integrity Protection status: enabled.", "Authenticated Root status: enabled"), 0755);
  const fs::path target = root / "System/Applications/Utilities/Activity Monitor.app";
  writeOwnedFile(target / "Contents/Info.plist", applicationInfo("com.apple.ActivityMonitor"), 0644);
  return target;
}

}  // namespace quillet::maintenance::testing
