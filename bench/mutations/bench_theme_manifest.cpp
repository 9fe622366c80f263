// Checking a downloaded theme of 1,024 assignments: the full assignment validation, which ends by recomputing the
// manifest digest, beside its floor, the unavoidable work of hashing the same canonical bytes with SHA-256 and
// sorting the same seven-field keys. Both run in every iteration, one after the other, over inputs built and
// touched before measuring. The reported time is the validation's; the floor is the counter "floor_ms", the
// digest alone "digest_ms".
// URLs are made canonical by a stand-in of the catalog client's canonicaliser (one concatenation per URL).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "mutations/ThemeAssignmentValidation.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Crypto.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;
using Entry = mutations::RemoteAssetIntegrity::AssignmentManifestEntry;

constexpr int kAssignments = 1024;

std::optional<std::string> canonical(std::string_view text) { return "https://catalog.example" + std::string(text); }

struct Theme {
  library::RemoteTheme theme;
  catalog::ThemeAssignmentsData data;
};

Theme makeTheme() {
  Theme t;
  t.theme.id = 7;
  t.theme.assignmentCount = kAssignments;
  t.theme.assignmentVersion = 3;
  t.theme.iconCount = kAssignments;
  t.data.themeId = 7;
  t.data.assignmentVersion = 3;
  for (int i = 0; i < kAssignments; ++i) {
    catalog::RemoteThemeAssignment a;
    const std::string n = std::to_string(i);
    a.id = i + 1;
    a.iconId = i + 1;
    a.themeId = 7;
    a.assetSHA256 = platform::sha256Hex(std::string_view(n));
    a.catalogKey = "pack/icon-" + n;
    a.downloadUrl = "/icons/" + n + "/download";
    a.thumbnailUrl = "/icons/" + n + "/thumbnail";
    a.label = (i % 4 == 0 ? "Caf\xc3\xa9 " : "Application ") + n;
    a.priority = (i * 7919) % 1000;
    a.targetKind = "application_bundle";
    // Reverse order, so that the sort has work to do.
    a.targetValue = "com.example.app" + std::to_string(kAssignments - i);
    t.data.assignments.push_back(std::move(a));
  }
  // The catalog key must pass validation: no slash.
  for (auto& a : t.data.assignments) std::replace(a.catalogKey->begin(), a.catalogKey->end(), '/', '-');
  const auto digest = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(t.data.assignments);
  t.theme.assignmentManifestSHA256 = digest;
  t.data.assignmentManifestSHA256 = digest;
  return t;
}

void BM_ValidateThemeOf1024BesideFloor(benchmark::State& state) {
  const Theme theme = makeTheme();
  const std::string text = *mutations::RemoteAssetIntegrity::canonicalManifestText(theme.data.assignments);
  std::vector<Entry> keys;
  for (const auto& a : theme.data.assignments) keys.push_back(*mutations::RemoteAssetIntegrity::manifestEntry(a));
  std::vector<Entry> sorted = keys;  // pre-touched working copy for the floor
  if (!mutations::validateAssignments(theme.theme, theme.data, canonical)) {
    state.SkipWithError("the benchmark theme does not validate");
    return;
  }
  double validationSeconds = 0, floorSeconds = 0, digestSeconds = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto manifest = mutations::validateAssignments(theme.theme, theme.data, canonical);
    const double validation = std::chrono::duration<double>(Clock::now() - start).count();
    sink += manifest ? manifest->assignments.size() : 0;

    const auto digestStart = Clock::now();
    const auto digest = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(theme.data.assignments);
    digestSeconds += std::chrono::duration<double>(Clock::now() - digestStart).count();
    sink += digest ? digest->size() : 0;

    const auto floorStart = Clock::now();
    std::copy(keys.begin(), keys.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.targetKind, a.targetValue, a.catalogKey, a.priority, a.label, a.iconURL, a.assetSHA256) <
             std::tie(b.targetKind, b.targetValue, b.catalogKey, b.priority, b.label, b.iconURL, b.assetSHA256);
    });
    sink += platform::sha256Hex(std::string_view(text)).size();
    floorSeconds += std::chrono::duration<double>(Clock::now() - floorStart).count();

    validationSeconds += validation;
    state.SetIterationTime(validation);
  }
  benchmark::DoNotOptimize(sink);
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["validation_ms"] = 1000.0 * validationSeconds / iterations;
  state.counters["digest_ms"] = 1000.0 * digestSeconds / iterations;
  state.counters["floor_ms"] = 1000.0 * floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? validationSeconds / floorSeconds : 0;
  state.counters["manifest_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ValidateThemeOf1024BesideFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
