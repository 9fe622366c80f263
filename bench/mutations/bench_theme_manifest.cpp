// Checking a downloaded theme of --assignments=256,1024 assignments (the defaults; a theme holds at most 1,024):
// the full assignment validation, which ends by recomputing the manifest digest, beside its floor, the unavoidable work:
// the result built (each assignment copied into it with its digest, bundle identifier and canonical download URL),
// both URLs of each assignment made canonical, the same seven-field keys sorted by reference, the canonical text
// written once (the same members appended entry by entry) and hashed with SHA-256; none of the checks. Both run in every iteration, one after the other, over inputs built and
// touched before measuring. The reported time is the validation's; the floor's median is the counter "floorMs",
// the digest alone "digest_ms" (a mean).
// URLs are made canonical by a stand-in of the catalog client's canonicaliser (one concatenation per URL).
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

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


std::optional<std::string> canonical(std::string_view text) { return "https://catalog.example" + std::string(text); }

struct Theme {
  library::RemoteTheme theme;
  catalog::ThemeAssignmentsData data;
};

Theme makeTheme(int kAssignments) {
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

void BM_ValidateThemeBesideFloor(benchmark::State& state) {
  const Theme theme = makeTheme(static_cast<int>(state.range(0)));
  const std::string text = *mutations::RemoteAssetIntegrity::canonicalManifestText(theme.data.assignments);
  std::vector<Entry> keys;
  for (const auto& a : theme.data.assignments) keys.push_back(*mutations::RemoteAssetIntegrity::manifestEntry(a));
  std::vector<const Entry*> sorted(keys.size());
  const mutations::CatalogURLCanonicalizer canonicalizer = canonical;
  std::string built;
  built.reserve(2 * text.size());
  if (!mutations::validateAssignments(theme.theme, theme.data, canonicalizer)) {
    state.SkipWithError("the benchmark theme does not validate");
    return;
  }
  double digestSeconds = 0;
  std::size_t sink = 0;
  bench::Interleaving pair("theme validation", state.range(0));
  for (auto _ : state) {
    state.SetIterationTime(pair.operation([&] {
      const auto manifest = mutations::validateAssignments(theme.theme, theme.data, canonicalizer);
      sink += manifest ? manifest->assignments.size() : 0;
    }));

    const auto digestStart = Clock::now();
    const auto digest = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(theme.data.assignments);
    digestSeconds += std::chrono::duration<double>(Clock::now() - digestStart).count();
    sink += digest ? digest->size() : 0;

    pair.floor([&] {
      // The result the caller receives: each assignment as received, its digest, its bundle identifier and its
      // canonical download URL; both URLs made canonical by the catalog's canonicaliser.
      std::vector<mutations::ValidatedApplicationAssignment> result;
      result.reserve(theme.data.assignments.size());
      for (const auto& a : theme.data.assignments) {
        auto download = canonicalizer(a.downloadUrl);
        const auto thumbnail = canonicalizer(a.thumbnailUrl);
        sink += thumbnail->size();
        result.push_back(mutations::ValidatedApplicationAssignment{a, *a.assetSHA256, a.targetValue,
                                                                   std::move(*download)});
      }
      sink += result.size();
      // The seven keys sorted by reference.
      for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = &keys[i];
      std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
        return std::tie(a->targetKind, a->targetValue, a->catalogKey, a->priority, a->label, a->iconURL,
                        a->assetSHA256) < std::tie(b->targetKind, b->targetValue, b->catalogKey, b->priority,
                                                   b->label, b->iconURL, b->assetSHA256);
      });
      // The canonical text written once: the members' names and values appended entry by entry (no escaping
      // scan), then hashed.
      built.clear();
      built.append("{\"assignments\":[");
      for (const Entry* e : sorted) {
        built.append("{\"asset_sha256\":\"").append(e->assetSHA256).append("\",\"catalog_key\":\"").append(e->catalogKey);
        built.append("\",\"icon_url\":\"").append(e->iconURL).append("\",\"label\":\"").append(e->label);
        built.append("\",\"priority\":").append(std::to_string(e->priority)).append(",\"target_kind\":\"");
        built.append(e->targetKind).append("\",\"target_value\":\"").append(e->targetValue).append("\"},");
      }
      built.append("],\"schema_version\":1}");
      sink += platform::sha256Hex(std::string_view(built)).size();
    });
  }
  benchmark::DoNotOptimize(sink);
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  pair.report(state);
  state.counters["digest_ms"] = 1000.0 * digestSeconds / iterations;
  state.counters["manifest_bytes"] = static_cast<double>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::takeSizes(argc, argv, "assignments", {256, 1024});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_ValidateThemeBesideFloor", BM_ValidateThemeBesideFloor)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
  });
}
