#pragma once
// The application bundles installed below the two Applications folders of a system root, as a walk of those
// folders finds them now. The walk is kept per process and root and followed by change notifications (inotify) on
// every folder it entered, every bundle, its Contents folder and its Info.plist, so a scan after the first costs a
// check of what changed since: a bundle whose folder, Contents or Info.plist changed is read again on its own; a
// change in a folder's entries (a bundle installed, removed or renamed, a folder made), a moved or replaced
// Applications folder, or a lost notification walks everything again. Where notifications cannot be had (no
// inotify instance or watch left, no /proc), every scan walks. Included by the simulated frameworks only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/iconservices/SimulatedIconServicesState.h"

namespace quillet::platform::iconservices::simulated {

using InstalledApplication = std::pair<ApplicationSpec, std::filesystem::path>;
using InstalledApplicationList = std::vector<InstalledApplication>;

// An application as its Info.plist describes it, nothing when it has no usable identifier.
std::optional<InstalledApplication> applicationFromInfo(const plist::Value& info, const std::filesystem::path& canonical);

struct InstalledApplicationScan {
  // In walk order (both folders in turn, entries by name, depth first); never null.
  std::shared_ptr<const InstalledApplicationList> applications;
  // Two scans of one root with the same generation found the same list (and a scan that finds what the last one
  // found keeps its generation).
  std::uint64_t generation = 0;
};

// Every application bundle below paths' Applications and System Applications folders: bundles are not entered,
// at most four folder levels and 4096 bundles, links are not followed, each Info.plist is read as a bounded
// regular file and parsed again only when it changed, and nothing in a bundle is run.
InstalledApplicationScan scanInstalledApplications(const Paths& paths);

// What the scans of this process did so far (tests ask it to tell a walk from a check).
struct InstalledApplicationScanCounts {
  std::uint64_t walks = 0;        // walks of every folder
  std::uint64_t bundleReads = 0;  // bundles read (on a walk or on their own)
};
InstalledApplicationScanCounts installedApplicationScanCounts();

}  // namespace quillet::platform::iconservices::simulated
