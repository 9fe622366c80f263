// Figures of the rules library. Each operation runs interleaved with its floor in the same benchmark: every
// iteration times the operation and the floor one after the other (alternating which goes first), so the
// machine's load falls on both alike. The reported time is the operation's; the counters give the floor's
// median, the ratio of the medians and the floor's time per sync, printed again at the end. Sizes:
// --targets=100000,400000 (the defaults). A floor does the operation's unavoidable work and nothing else:
//  - save + load of a maximal appearance document, beside reading both files, one parse, one serialisation
//    and the two durable writes (temporary file, fsync, rename, directory fsync) of the same bytes;
//  - resolving N targets against N item overrides and 5,000 mixed rules, and against 5,000 rules
//    of one content type each scoped to its own root, beside a resolver specialised to the data's shape: one
//    override lookup, one payload lookup and one scope lookup per target, the result copied;
//  - ordering N targets, beside one collation key per path and a sort of those keys.
// Run: build/<config>/bench/rules/rules_bench
#include <benchmark/benchmark.h>
#include <map>

#include "../BenchFloor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "library/DurableFiles.h"
#include "platform/Json.h"
#include "platform/Unicode.h"
#include "rules/AppearancePersistence.h"
#include "rules/IconResolver.h"
#include "rules/RuleCoding.h"

namespace {

using namespace quillet::rules;
namespace fs = std::filesystem;
namespace library = quillet::library;
using Clock = std::chrono::steady_clock;

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Times operation and floor alternately; setUp runs untimed before each of them. Beside the wall-clock
// figures (medians: ratio, floorMs, and the floor's time per sync) the counters give the ratio of the thread's
// CPU time (x_floor_cpu), which a loaded machine disturbs less; it leaves out waits such as fsync, which both
// sides make alike.
template <class SetUp, class Operation, class Floor>
void runInterleaved(benchmark::State& state, const std::string& name, std::int64_t size, SetUp&& setUp,
                    Operation&& operation, Floor&& floor) {
  quillet::bench::Interleaving pair(name, size);
  double operationCPU = 0;
  double floorCPU = 0;
  std::int64_t round = 0;
  const auto timedOperation = [&] {
    setUp();
    const double cpuStart = threadCPUSeconds();
    const double wall = pair.operation(operation);
    operationCPU += threadCPUSeconds() - cpuStart;
    return wall;
  };
  const auto timedFloor = [&] {
    setUp();
    const double cpuStart = threadCPUSeconds();
    pair.floor(floor);
    floorCPU += threadCPUSeconds() - cpuStart;
  };
  for (auto _ : state) {
    double op;
    if (round++ % 2 == 0) {
      op = timedOperation();
      timedFloor();
    } else {
      timedFloor();
      op = timedOperation();
    }
    state.SetIterationTime(op);
  }
  pair.report(state);
  state.counters["x_floor_cpu"] = floorCPU > 0 ? operationCPU / floorCPU : 0;
}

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

// ---- Appearance store ----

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

quillet::platform::Bytes readWhole(int directoryFd, const char* name) {
  auto read = library::readManagedFile(name, directoryFd, AppearancePersistence::maximumSnapshotBytes);
  if (!std::holds_alternative<quillet::platform::Bytes>(read)) throw std::runtime_error("floor read failed");
  return std::get<quillet::platform::Bytes>(std::move(read));
}

void BM_SaveAndLoadMaximalDocument(benchmark::State& state) {
  char pattern[] = "/tmp/quillet-bench-XXXXXX";
  fs::path dir(::mkdtemp(pattern));
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  AppearancePersistence store(dir / "Appearance", options);
  const AppearanceSnapshot document = maximalDocument();
  std::uint64_t revision = store.load().revision;
  // The floor writes the same bytes into a directory of its own.
  const std::string bytes = encodeAppearanceSnapshot(document);
  library::DirectoryDescriptor floorDirectory = library::openPrivateDirectory(dir / "Floor");
  const quillet::platform::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  library::writeFileAtomically(view, "primary.json", floorDirectory.get());
  library::writeFileAtomically(view, "backup.json", floorDirectory.get());
  runInterleaved(
      state, "save + load of a maximal appearance document (bytes)", static_cast<std::int64_t>(bytes.size()), [] {},
      [&] {
        AppearanceSnapshot stored = store.save(document, revision);
        revision = stored.revision;
        benchmark::DoNotOptimize(store.load());
      },
      [&] {
        // Save: read both files, serialise, write backup then primary. Load: read both files, parse once.
        benchmark::DoNotOptimize(readWhole(floorDirectory.get(), "primary.json"));
        benchmark::DoNotOptimize(readWhole(floorDirectory.get(), "backup.json"));
        nlohmann::json value = quillet::platform::json::parse(bytes);
        std::string encoded = quillet::platform::json::encode(value);
        const quillet::platform::ByteView out(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
        library::writeFileAtomically(out, "backup.json", floorDirectory.get());
        library::writeFileAtomically(out, "primary.json", floorDirectory.get());
        benchmark::DoNotOptimize(readWhole(floorDirectory.get(), "primary.json"));
        benchmark::DoNotOptimize(readWhole(floorDirectory.get(), "backup.json"));
      });
  state.counters["documentBytes"] = static_cast<double>(bytes.size());
  // Stored bytes decoded per save + load; the store's own memo answers every read of bytes it has worked out.
  state.counters["decodes"] = static_cast<double>(store.decodeCount()) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}

// ---- Resolution ----

struct ResolutionInputs {
  std::vector<RuleTarget> targets;
  std::vector<ItemIconOverride> overrides;
  std::vector<IconRule> rules;
};

// Mixed: content types, folder names, all-folders and application rules over 128 roots; half the targets
// have an override.
ResolutionInputs mixedInputs(std::uint64_t count) {
  ResolutionInputs in;
  for (std::uint64_t i = 0; i < count; ++i) {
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
  for (std::uint64_t i = 0; i < count; ++i)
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
}

// One bucket: 5,000 rules all for "public.png", each scoped to its own root (every other one through own
// locations); N files of that type spread over the roots, no overrides.
ResolutionInputs sameBucketInputs(std::uint64_t count) {
  ResolutionInputs in;
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 5'000; ++i) {
    IconRule r;
    r.id = uuidFor(i, 2);
    r.matcher = RuleMatcher::contentType("public.png", Text("png"));
    r.icon = RuleIconReference::libraryIcon("r" + std::to_string(i));
    if (i % 2) {
      r.locations = std::vector<RuleRoot>{RuleRoot{uuidFor(i, 1), "R", "/r", std::nullopt, false, std::nullopt}};
    } else {
      r.scopeIDs = {uuidFor(i, 1)};
    }
    r.modifiedAt = Date{static_cast<double>(random() % 1000)};
    in.rules.push_back(std::move(r));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    RuleTarget t;
    t.identity = identityFor(i);
    t.url = "/r/" + std::to_string(i) + ".png";
    t.kind.value = RuleTargetKind::File{Text("public.png"), "png"};
    t.scopeIDs = {uuidFor(static_cast<std::uint32_t>(random() % 5'000), 1)};
    in.targets.push_back(std::move(t));
  }
  return in;
}

bool floorRanksAbove(const IconRule& a, const IconRule& b) {
  if (a.matcher.isAllFolders() != b.matcher.isAllFolders()) return !a.matcher.isAllFolders();
  if (a.locations.has_value() != b.locations.has_value()) return a.locations.has_value();
  if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
  return a.id > b.id;
}

// The floor: a resolver that knows every rule has one scope ID or one location and ASCII payloads, so that a
// target costs exactly one override lookup, one payload lookup and one scope lookup (two for folders), and
// its result is copied. Built in the loop like the index.
std::size_t floorResolve(const ResolutionInputs& in) {
  using ByScope = std::unordered_map<UUID, const IconRule*>;
  std::unordered_map<RuleTargetIdentity, const RuleIconReference*, RuleTargetIdentityHash> overrides;
  overrides.reserve(in.overrides.size());
  for (const ItemIconOverride& o : in.overrides) overrides.try_emplace(o.targetIdentity, &o.icon);
  std::unordered_map<std::string_view, ByScope> types;
  std::unordered_map<std::string_view, ByScope> names;
  ByScope allFolders;
  for (const IconRule& rule : in.rules) {
    ByScope* table = nullptr;
    if (const auto* c = std::get_if<RuleMatcher::ContentType>(&rule.matcher.value)) table = &types[c->identifier.str()];
    else if (const auto* n = std::get_if<RuleMatcher::FolderName>(&rule.matcher.value)) table = &names[n->normalizedName.str()];
    else if (rule.matcher.isAllFolders()) table = &allFolders;
    if (!table) continue;
    const UUID& scope = rule.locations ? rule.locations->front().id : *rule.scopeIDs.begin();
    const IconRule*& slot = (*table)[scope];
    if (!slot || floorRanksAbove(rule, *slot)) slot = &rule;
  }
  auto lookup = [](const ByScope& table, const UUID& scope) -> const IconRule* {
    auto it = table.find(scope);
    return it == table.end() ? nullptr : it->second;
  };
  std::size_t resolved = 0;
  for (const RuleTarget& target : in.targets) {
    std::optional<ResolvedIconAssignment> result;
    if (auto it = overrides.find(target.identity); it != overrides.end()) {
      result = ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}}, *it->second};
    } else {
      const UUID& scope = *target.scopeIDs.begin();
      const IconRule* winner = nullptr;
      if (const auto* file = std::get_if<RuleTargetKind::File>(&target.kind.value)) {
        auto table = types.find(file->contentTypeIdentifier->str());
        if (table != types.end()) winner = lookup(table->second, scope);
      } else if (const auto* folder = std::get_if<RuleTargetKind::Folder>(&target.kind.value)) {
        auto table = names.find(folder->normalizedName.str());
        if (table != names.end()) winner = lookup(table->second, scope);
        if (!winner) winner = lookup(allFolders, scope);
      }
      if (winner) result = ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::UserRule{winner->id}}, winner->icon};
    }
    benchmark::DoNotOptimize(result);
    resolved += result.has_value();
  }
  return resolved;
}

void runResolution(benchmark::State& state, const std::string& name, const ResolutionInputs& in) {
  std::size_t resolved = 0;
  std::size_t floorResolved = 0;
  runInterleaved(
      state, name, static_cast<std::int64_t>(in.targets.size()), [] {},
      [&] {
        IconResolutionIndex index(in.overrides, in.rules, std::nullopt, std::nullopt);
        resolved = 0;
        for (const RuleTarget& target : in.targets) {
          auto result = index.resolve(target);
          benchmark::DoNotOptimize(result);
          resolved += result.has_value();
        }
      },
      [&] { floorResolved = floorResolve(in); });
  // The floor answers the same targets; a different count means it skipped work.
  if (resolved != floorResolved) state.SkipWithError("the floor resolved a different number of targets");
  state.counters["resolved"] = static_cast<double>(resolved);
}

// Inputs of each size, made on first use.
template <class Make>
auto& inputsOfSize(std::uint64_t count, Make make) {
  static std::map<std::uint64_t, decltype(make(count))> made;
  auto found = made.find(count);
  if (found == made.end()) found = made.emplace(count, make(count)).first;
  return found->second;
}

void BM_ResolveTargetsMixedRules(benchmark::State& state) {
  runResolution(state, "resolve targets, mixed rules",
                inputsOfSize(static_cast<std::uint64_t>(state.range(0)), mixedInputs));
}

void BM_ResolveTargets5000RulesInOneBucket(benchmark::State& state) {
  runResolution(state, "resolve targets, 5000 rules in one bucket",
                inputsOfSize(static_cast<std::uint64_t>(state.range(0)), sameBucketInputs));
}

// ---- Target order ----

std::vector<RuleTarget> targetsToSort(std::uint64_t count) {
  std::vector<RuleTarget> targets;
  std::mt19937 random(11);
  const char* folders[] = {"Projects", "projects", "Caf\xC3\xA9", "Cafe\xCC\x81", "Docs 2", "Docs 10", "\xC3\x89t\xC3\xA9"};
  for (std::uint64_t i = 0; i < count; ++i) {
    RuleTarget t;
    t.identity = identityFor(i);
    t.url = std::string("/home/u/") + folders[random() % 7] + "/File " + std::to_string(random() % 50'000) + ".txt";
    t.kind.value = RuleTargetKind::File{Text("public.plain-text"), "txt"};
    targets.push_back(std::move(t));
  }
  return targets;
}

void BM_SortTargets(benchmark::State& state) {
  const std::vector<RuleTarget>& source = inputsOfSize(static_cast<std::uint64_t>(state.range(0)), targetsToSort);
  std::vector<RuleTarget> targets;
  runInterleaved(
      state, "order targets", state.range(0), [&] { targets = source; }, [&] { RuleTarget::sortList(targets); },
      [&] {
        std::vector<std::string> keys;
        keys.reserve(targets.size());
        for (const RuleTarget& t : targets) keys.push_back(quillet::platform::unicode::localizedStandardSortKey(t.url));
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = quillet::bench::takeSizes(argc, argv, "targets", {100'000, 400'000});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    benchmark::RegisterBenchmark("BM_SaveAndLoadMaximalDocument", BM_SaveAndLoadMaximalDocument)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
    for (const auto n : sizes) {
      benchmark::RegisterBenchmark("BM_ResolveTargetsMixedRules", BM_ResolveTargetsMixedRules)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
      benchmark::RegisterBenchmark("BM_ResolveTargets5000RulesInOneBucket", BM_ResolveTargets5000RulesInOneBucket)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
      benchmark::RegisterBenchmark("BM_SortTargets", BM_SortTargets)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
    }
  });
}
