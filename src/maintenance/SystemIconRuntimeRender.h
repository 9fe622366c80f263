#pragma once
// How the self-test sees its target: a 256 x 256 RGBA rendering of an icon with its digest, 12-value colour
// signature and PNG form; the similarity of two signatures; the 512 x 512 marker image made from the run
// identifier; the marker's preparation against the IconServices bridge; the render-probe mode, which renders
// the target's icon once and prints one probe record; and the fresh render probe, which runs that mode in a
// child process of our own executable under a deadline and reads its record back.
#include <QImage>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/SystemIconRuntimePreconditions.h"
#include "maintenance/SystemIconRuntimeRecords.h"
#include "maintenance/SystemIconRuntimeStorage.h"
#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

inline constexpr int kRenderSize = 256;
inline constexpr int kMarkerSize = 512;
inline constexpr std::size_t kMaximumProbeEvidenceBytes = 2097152;
inline constexpr const char* kRenderProbeFlag = "--runtime-icon-render-probe";
inline constexpr const char* kIconServicesStorePath = "/Library/Caches/com.apple.iconservices.store";

// Draws the image into the zeroed 256 x 256 premultiplied RGBA surface (copy operation, high interpolation).
// Throws "Quillet could not allocate an icon render surface." or "Quillet could not encode icon render
// evidence.".
RenderedImage renderIconImage(const QImage& image);
std::vector<std::int64_t> colorSignature(const std::uint8_t* pixels, std::size_t bytesPerRow, int width, int height);
double signatureSimilarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// The marker's raw 512 x 512 RGBA pixels (rows of 2048 bytes) and its PNG.
platform::Bytes markerPixels(const std::string& runIdentifier, const std::string& operatingSystemBuild);
platform::Bytes makeMarkerImage(const std::string& runIdentifier, const std::string& operatingSystemBuild);

// The IconServices calls the marker preparation needs; live() goes to the bridge.
struct MarkerBridge {
  std::function<bool()> isAvailable;
  std::function<std::optional<std::string>()> storeDirectoryPath;
  // Cache entry UUID text -> store-unit bytes, or throws platform::ErrorException with the bridge's error.
  std::function<std::map<std::string, platform::Bytes>(const QImage& image, const std::string& applicationPath,
                                                       const std::string& bundleIdentifier)>
      replacementStoreUnits;
  std::function<void(std::chrono::milliseconds)> sleep;
  static MarkerBridge live();
};

bool isIconServicesChangeRace(const platform::Error& error);
// Writes "marker.png", renders the normalised marker and asks IconServices (up to 3 attempts, 300 ms apart, on
// a change race) which cache entries applying it installs.
PreparedReplacement prepareMarker(const std::string& runIdentifier, const Storage& storage, const RuntimeHost& host,
                                  const MarkerBridge& bridge);

// ---- the render-probe mode ----
// The icon the system shows for the target bundle on this machine: its Finder custom icon, else the store units
// IconServices serves for it, else its own icon file (iconservices::lookUpApplicationIcon).
using TargetIconSource = std::function<QImage(const RuntimeHost& host)>;
TargetIconSource liveTargetIconSource();

struct ModeOutput {
  int status = 0;
  std::string standardOutput;           // one JSON document and a line feed
  std::shared_ptr<void> heldUntilExit;  // the run lock, which the process keeps until it ends
};
// One pass of the mode without ending the process: preconditions, render, the probe record (status 0), or the
// failure report (status 70). The preconditions step is injectable for tests.
ModeOutput renderProbeMode(const RuntimeHost& host, const TargetIconSource& icon,
                           const std::function<void(const RuntimeHost&)>& preconditions = checkLaboratoryPreconditions);
[[noreturn]] void runRenderProbe(const RuntimeHost& host, const TargetIconSource& icon);
// The report of every run. Without a state its state fields are absent, its expected entries an empty list and
// runtimeTokenIdentifier the raw, unchecked variable (absent when unset).
Report makeRunReport(const RuntimeHost& host, std::string_view mode, const std::string& startedAt, const State* state,
                     const std::string& outcome, const std::optional<platform::Error>& failure,
                     const std::optional<platform::Error>& recoveryFailure, bool cleanupProven);
// The failure report of a run that had no state.
Report stateLessFailureReport(const RuntimeHost& host, std::string_view mode, const std::string& startedAt,
                              const platform::Error& failure);

// Writes the record's JSON and a line feed to standard output in one write; throws on failure.
void printRenderProbe(const RenderProbe& probe);
void printReport(const Report& report);

// ---- the fresh render probe ----
struct ProbeOptions {
  std::filesystem::path executable;          // our own executable
  std::filesystem::path temporaryDirectory;  // where the output file is made (and unlinked at once)
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds terminationGrace{2000};
  // This process's executable and the per-user temporary directory of the host's paths.
  static ProbeOptions live(const RuntimeHost& host);
};
// Starts `executable --runtime-icon-render-probe` with standard output into an unlinked temporary file and the
// environment inherited; past the deadline the child is asked to terminate, killed after the grace, and the
// deadline error is thrown. Evidence is bounded to 2 MiB. Blocks the calling thread.
RenderedImage freshRenderProbe(const ProbeOptions& options);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
