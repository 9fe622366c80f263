// Figures of the rules library, each beside its floor measured in the same run:
//  - save + load of a maximal appearance document, beside parsing and serialising the same bytes;
//  - resolving 100,000 targets against 100,000 item overrides and 5,000 rules, beside a plain hash lookup of
//    the same targets.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <unordered_map>

#include "platform/Json.h"
#include "rules/AppearancePersistence.h"
#include "rules/IconResolver.h"

namespace {

using namespace quillet::rules;
namespace fs = std::filesystem;

UUID uuidFor(std::uint32_t n, std::uint8_t tag) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = tag;
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

RuleTargetIdentity identityFor(std::uint64_t n) { return RuleTargetIdentity::fileSystem(1, n + 1, 100, 0, 32768); }

// Every count at its maximum where the 16 MiB cap allows; overrides and ledger records fill the rest.
constexpr std::uint64_t kFill = 20'000;
AppearanceSnapshot maximalDocument() {
  AppearanceSnapshot s;
  for (std::uint32_t i = 0; i < AppearanceLimits::roots; ++i)
    s.roots.push_back(RuleRoot{uuidFor(i, 1), "Root", "/r/" + std::to_string(i), std::nullopt, false, RuleTraversal::recursive});
  for (std::uint32_t i = 0; i < AppearanceLimits::userRules; ++i) {
    IconRule r;
    r.id = uuidFor(i, 2);
    r.matcher = RuleMatcher::contentType("public.type" + std::to_string(i % 100));
    r.icon = RuleIconReference::libraryIcon("icon" + std::to_string(i));
    r.scopeIDs = {uuidFor(i % AppearanceLimits::roots, 1)};
    r.createdAt = r.modifiedAt = Date{1.7e12 + i};
    s.userRules.push_back(std::move(r));
  }
  ActiveIconTheme theme{1, "Theme", "1", std::nullopt, {}, Date{1.7e12}};
  for (std::uint32_t i = 0; i < AppearanceLimits::themeAssignments; ++i)
    theme.assignments.push_back(ThemeAssignment{"a" + std::to_string(i), RuleMatcher::application("com.app" + std::to_string(i)),
                                                RuleIconReference::libraryIcon("t"), i % 7});
  s.activeTheme = std::move(theme);
  std::map<std::string, std::uint64_t> counters;
  for (std::uint32_t i = 0; i < AppearanceLimits::reapplyCounters; ++i) counters["com.app" + std::to_string(i)] = i + 1;
  s.applicationReapplyRequestGenerations = std::move(counters);
  for (std::uint64_t i = 0; i < kFill; ++i)
    s.itemOverrides.push_back(ItemIconOverride{identityFor(i), "/home/u/" + std::to_string(i), RuleIconReference::libraryIcon("o"), Date{1.7e12}});
  for (std::uint64_t i = 0; i < kFill; ++i) {
    AppliedTargetRecord r;
    r.targetIdentity = identityFor(i);
    r.pathHint = "/home/u/" + std::to_string(i);
    r.targetKind.value = RuleTargetKind::File{Text("public.png"), "png"};
    r.source.value = ResolvedRuleSource::ItemOverride{};
    r.icon = RuleIconReference::libraryIcon("o");
    r.status = AppliedTargetStatus::active();
    r.updatedAt = Date{1.7e12};
    s.appliedLedger.push_back(std::move(r));
  }
  return s;
}

void BM_SaveAndLoadMaximalDocument(benchmark::State& state) {
  char pattern[] = "/tmp/quillet-bench-XXXXXX";
  fs::path dir(::mkdtemp(pattern));
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  AppearancePersistence store(dir / "Appearance", options);
  AppearanceSnapshot document = maximalDocument();
  std::uint64_t revision = store.load().revision;
  std::size_t bytes = 0;
  for (auto _ : state) {
    AppearanceSnapshot stored = store.save(document, revision);
    revision = stored.revision;
    benchmark::DoNotOptimize(store.load());
    bytes = fs::file_size(dir / "Appearance" / AppearancePersistence::primaryFilename);
  }
  state.counters["documentBytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveAndLoadMaximalDocument)->Unit(benchmark::kMillisecond);

// Floor: parse and serialise the same bytes once each, as plain JSON.
void BM_Floor_ParseAndSerialiseSameBytes(benchmark::State& state) {
  std::string bytes = encodeAppearanceSnapshot(maximalDocument());
  for (auto _ : state) {
    nlohmann::json value = quillet::platform::json::parse(bytes);
    benchmark::DoNotOptimize(quillet::platform::json::encode(value));
  }
  state.counters["documentBytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Floor_ParseAndSerialiseSameBytes)->Unit(benchmark::kMillisecond);

struct ResolutionInputs {
  std::vector<RuleTarget> targets;
  std::vector<ItemIconOverride> overrides;
  std::vector<IconRule> rules;
};

const ResolutionInputs& resolutionInputs() {
  static const ResolutionInputs inputs = [] {
    ResolutionInputs in;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
      RuleTarget t;
      t.identity = identityFor(i * 2);  // every other target has an override
      t.url = "/home/u/" + std::to_string(i);
      if (i % 3 == 0) {
        t.kind.value = RuleTargetKind::Folder{"folder" + std::to_string(i % 50), std::nullopt};
      } else {
        t.kind.value = RuleTargetKind::File{Text("public.type" + std::to_string(i % 100)), "ext"};
      }
      t.scopeIDs = {uuidFor(static_cast<std::uint32_t>(i % 128), 1)};
      in.targets.push_back(std::move(t));
    }
    for (std::uint64_t i = 0; i < 100'000; ++i)
      in.overrides.push_back(ItemIconOverride{identityFor(i * 4), "/x", RuleIconReference::libraryIcon("o"), Date{}});
    for (std::uint32_t i = 0; i < 5'000; ++i) {
      IconRule r;
      r.id = uuidFor(i, 2);
      switch (i % 3) {
        case 0: r.matcher = RuleMatcher::contentType("public.type" + std::to_string(i % 100)); break;
        case 1: r.matcher = RuleMatcher::folderName("folder" + std::to_string(i % 50)); break;
        default: r.matcher = i % 2 ? RuleMatcher::allFolders() : RuleMatcher::application("com.app" + std::to_string(i)); break;
      }
      r.icon = RuleIconReference::libraryIcon("r");
      r.scopeIDs = {uuidFor(i % 128, 1)};
      r.modifiedAt = Date{static_cast<double>(i % 17)};
      in.rules.push_back(std::move(r));
    }
    return in;
  }();
  return inputs;
}

void BM_Resolve100kTargets(benchmark::State& state) {
  const ResolutionInputs& in = resolutionInputs();
  std::size_t resolved = 0;
  for (auto _ : state) {
    IconResolutionIndex index(in.overrides, in.rules, std::nullopt, std::nullopt);
    resolved = 0;
    for (const RuleTarget& target : in.targets) resolved += index.resolve(target).has_value();
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["resolved"] = static_cast<double>(resolved);
}
BENCHMARK(BM_Resolve100kTargets)->Unit(benchmark::kMillisecond);

// Floor: one hash lookup per target in a map of the overrides by identity (built in the loop too).
void BM_Floor_HashLookupLoop(benchmark::State& state) {
  const ResolutionInputs& in = resolutionInputs();
  for (auto _ : state) {
    std::unordered_map<RuleTargetIdentity, const ItemIconOverride*, RuleTargetIdentityHash> map;
    map.reserve(in.overrides.size());
    for (const ItemIconOverride& o : in.overrides) map.try_emplace(o.targetIdentity, &o);
    std::size_t hits = 0;
    for (const RuleTarget& target : in.targets) hits += map.count(target.identity);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Floor_HashLookupLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
