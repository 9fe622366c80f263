// Application icon applies at once against the real QuilletHelper, beside their floor in the same iterations
// (each iteration applies N fresh applications, then runs the floor over N other fresh ones; the reported time is
// the applies', "floorMs" the floor's median and "ratio" the applies' median over it). The floor is the work no apply can
// avoid: each application's image normalised and its entries rendered through the IconServices bridge over the
// simulated IconServices (one application after the other on the bridge queue, as the applies render), each
// application's entries handed to the helper client's group commit as soon as they are rendered (as the applies
// hand theirs, so the daemon's installs overlap the renderings that follow), and the daemon's installs of those
// entries — nothing of the apply around it (no lease, no preparation marker, no staging, no generation checks,
// no commit, no ledger). The applies are the application's own entry with the live services. The applications
// of every iteration are laid out and registered outside the timed region.
// Between iterations nothing is undone: every iteration's applications keep their daemon transactions (a
// restore keeps the transaction, restored, and the daemon's ownership inventory, which counts every transaction it
// keeps, refuses installs beyond 1,024). So each size runs in a fresh set-up of its own: a new temporary platform
// root with its own daemon, laid out and started before that size's benchmark (its 3 repetitions of 4
// iterations make at most 24 × N transactions: 960 at 40). The first refused apply, floor rendering or floor
// install ends the program at once (status 4) with its message.
// Sizes from the command line: --applications=5,10,20,40 (the defaults), one after the other; each size prints
// its Google Benchmark lines and its ratio line (medians, with the floor's time per sync in this process: the
// daemon's syncs are its own), and at the end the ratio lines of every size and the growth exponents follow.
//
// Needs root. For each size the program lays out a temporary platform root with the daemon, copies itself into
// the signed application bundle as its executable (the daemon serves only that) and runs that size's benchmark
// there; the runs hand their figures back through a file for the summary of all sizes.
// Run: sudo build/<config>/bench/systemicons/bench_system_icon_apply
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "systemicons/RealDaemonWorld.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/ApplyProcessServices.h"
#include "RunAsSignedApplication.h"
#include "../BenchFloor.h"
#include "../DaemonStart.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::RealDaemonWorld;

constexpr const char* kInsideVariable = "QUILLET_APPLY_BENCH_ROOT";
// The file the inner run of one size appends its figures to.
constexpr const char* kFiguresVariable = "QUILLET_APPLY_BENCH_FIGURES";

// The applications of one iteration: fresh bundles with two live units each, registered with IconServices.
struct Round {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
};

Round prepareRound(const fs::path& root, int applications) {
  static std::atomic<int> next{0};
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  Round round;
  for (int a = 0; a < applications; ++a) {
    const int n = ++next;
    const std::string identifier = "com.example.Bench" + std::to_string(n);
    const fs::path app = root / "Applications" / ("Bench" + std::to_string(n) + ".app");
    si::testing::writeText(app / "Contents" / "Info.plist",
                           si::testing::infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-3333-4444-%04X-%012X", n & 0xFFFF, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::slotUnit(i, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      uuids.push_back(uuid);
    }
    si::testing::registerSimulatedApplication(identifier, app, uuids);
    round.identifiers.push_back(identifier);
    round.paths.push_back(app.string());
  }
  return round;
}

std::shared_ptr<quillet::platform::ManualMainExecutor> mainExecutor;

// The answers of one round's requests: how many came, and the first refusal's message.
struct Answers {
  std::atomic<int> finished{0};
  std::mutex lock;
  std::optional<std::string> failure;

  void answer(const std::optional<std::string>& message) {
    if (message) {
      std::lock_guard guard(lock);
      if (!failure) failure = message;
    }
    quillet::platform::MainExecutor::shared().post([this] { ++finished; });
  }
};

// Returns when every one of `count` requests has answered; ends the program (status 4) with the first refusal's
// message, so that a refused round is never measured nor followed by other rounds.
void waitFor(Answers& answers, int count, const char* what) {
  if (!mainExecutor->runUntil([&] { return answers.finished.load() >= count; }, std::chrono::seconds(300))) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
  std::lock_guard guard(answers.lock);
  if (answers.failure) {
    std::cerr << what << " failed: " << *answers.failure << std::endl;
    std::cout.flush();
    std::_Exit(4);
  }
}

std::optional<std::string> messageOf(const si::SystemIconBoolCompletion::Result& result) {
  if (!result) return std::nullopt;
  return result->description;
}

// The applies of one round, all started at once on the system-icons queue; returns when every one has answered.
void applyRound(const Round& round, const fs::path& image, const si::SystemIconService::ApplyEntryEnvironment& environment) {
  const int count = static_cast<int>(round.identifiers.size());
  Answers answers;
  for (int a = 0; a < count; ++a) {
    si::SystemIconApplyRequest request;
    request.bundleIdentifier = round.identifiers[a];
    request.allowsPrivilegedHelperRegistration = true;
    request.completion = std::make_shared<si::SystemIconBoolCompletion>(
        [&](si::SystemIconBoolCompletion::Result result) { answers.answer(messageOf(result)); }, false, "Apply icon");
    request.imageURL = image.string();
    request.applicationURL = round.paths[a];
    si::SystemIconService::systemIconQueue().async([&environment, request]() mutable {
      si::SystemIconService::applyApplicationIcon(environment, std::move(request));
    });
  }
  waitFor(answers, count, "an apply");
}

// The floor of one round: each application's image normalised and rendered on the bridge queue, one after the
// other, its entries handed to the group commit as soon as they exist; returns when the daemon has installed
// them all. `generations` are the applications' target generations, computed untimed beforehand.
void floorRound(const Round& round, const std::vector<std::string>& generations, const fs::path& image,
                const si::CacheEntryPreparationServices& preparation) {
  auto& manager = si::PrivilegedHelperManager::shared();
  const int count = static_cast<int>(round.identifiers.size());
  Answers answers;
  si::SystemIconService::bridgeQueue().async([&] {
    for (int a = 0; a < count; ++a) {
      si::PrivilegedHelperInstallGroupCommit::Request request;
      try {
        request.entries = si::SystemIconService::normalizeAndRenderApplicationStoreUnits(
                              preparation, image.string(), round.paths[a], round.identifiers[a])
                              .entries;
      } catch (const std::exception& error) {
        answers.answer(std::string("the rendering of ") + round.identifiers[a] + ": " + error.what());
        continue;
      }
      request.bundleIdentifier = round.identifiers[a];
      request.targetGenerationIdentifier = generations[a];
      request.applicationPath = manager.helperApplicationPath(fs::path(round.paths[a]));
      request.registrationPolicy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
      request.completion = [&](std::optional<quillet::platform::Error> error) {
        answers.answer(error ? std::optional<std::string>(error->description) : std::nullopt);
      };
      if (manager.installGroupCommit().enqueue(std::move(request))) manager.flushInstallGroupCommit();
    }
  });
  waitFor(answers, count, "a floor install");
}

void BM_ApplicationAppliesBesideFloor(benchmark::State& state) {
  const int applications = static_cast<int>(state.range(0));
  const fs::path root = std::getenv(kInsideVariable);
  const fs::path image = root.parent_path() / "icon.png";
  const auto entry = si::testing::entryEnvironment(si::testing::tracedLiveServices([](const std::string&) {}));
  const auto preparation = si::CacheEntryPreparationServices::live();
  const std::string home = quillet::platform::Paths::home().string();
  quillet::bench::Interleaving pair("application applies at once", applications);
  for (auto _ : state) {
    const Round applied = prepareRound(root, applications);
    const Round floored = prepareRound(root, applications);
    std::vector<std::string> generations;
    for (int a = 0; a < applications; ++a) {
      generations.push_back(si::SystemIconService::targetGenerationIdentifier(floored.paths[a],
                                                                              floored.identifiers[a], home));
    }
    state.SetIterationTime(pair.operation([&] { applyRound(applied, image, entry.environment()); }));
    pair.floor([&] { floorRound(floored, generations, image, preparation); });
  }
  pair.report(state);
  state.SetItemsProcessed(state.iterations() * applications);
}

// The figures of one size's run, one pair a line, for the summary of all sizes (the name last: it holds spaces).
void writeFigures(const fs::path& file) {
  std::ofstream out(file, std::ios::app);
  out.precision(17);
  for (const auto& [key, f] : quillet::bench::recordedPairs()) {
    out << f.size << ' ' << f.rounds << ' ' << f.operationSeconds << ' ' << f.floorSeconds << ' ' << f.floorSyncs
        << ' ' << f.floorSyncSeconds << ' ' << f.operationSyncs << ' ' << f.operationSyncSeconds << ' '
        << f.operationOutsideSyncSeconds << ' ' << f.floorOutsideSyncSeconds << ' ' << f.name << '\n';
  }
}

void readFigures(const fs::path& file) {
  std::ifstream in(file);
  quillet::bench::InterleavedFigures f;
  while (in >> f.size >> f.rounds >> f.operationSeconds >> f.floorSeconds >> f.floorSyncs >> f.floorSyncSeconds >>
         f.operationSyncs >> f.operationSyncSeconds >> f.operationOutsideSyncSeconds >> f.floorOutsideSyncSeconds) {
    in.get();
    std::getline(in, f.name);
    quillet::bench::recordedPairs()[{f.name, f.size}] = f;
    quillet::bench::recordFigure(f.name, f.size, f.operationSeconds);
    quillet::bench::recordFigure(f.name + " floor", f.size, f.floorSeconds);
  }
}

// Each size in a fresh set-up of its own, one after the other; then the summary of all sizes.
int runEachSizeInItsOwnWorld(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {5, 10, 20, 40});
  char folderTemplate[] = "/tmp/quillet-apply-bench-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = folderTemplate;
  const fs::path figures = folder / "figures";
  int status = 0;
  for (const std::int64_t n : sizes) {
    std::vector<char*> arguments(argv, argv + argc);
    std::string sizeArgument = "--applications=" + std::to_string(n);
    arguments.push_back(sizeArgument.data());
    std::fflush(stdout);
    status = quillet::systemicons::testing::runAsSignedApplication(
        static_cast<int>(arguments.size()), arguments.data(), kInsideVariable, "bench_system_icon_apply",
        {std::string(kFiguresVariable) + "=" + figures.string()});
    if (status != 0) break;
  }
  if (status == 0) {
    readFigures(figures);
    std::printf("all sizes:\n");
    quillet::bench::printSummary();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) return runEachSizeInItsOwnWorld(argc, argv);
  // The daemon registered and started before anything is timed.
  mainExecutor = quillet::bench::startWithTheDaemon();
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {5, 10, 20, 40});
  const int status = quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const std::int64_t n : sizes) {
      benchmark::RegisterBenchmark("BM_ApplicationAppliesBesideFloor", BM_ApplicationAppliesBesideFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
    }
  });
  if (const char* figures = std::getenv(kFiguresVariable)) writeFigures(figures);
  return status;
}
