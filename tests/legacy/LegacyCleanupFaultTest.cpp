// A fault-injection layer under every file change the clean-up makes (the durable writer's write, fsync,
// rename and unlink; the engine's attribute sets and removals, carrier writes, truncations, unlinks and
// syncs): for runs of 1 to 20 items (files and folders with carriers, one appearance store), each change in turn
// either fails with EIO or "crashes" (the run stops dead there). After a failure every item is exact and its
// entry rolledBack/failed, or the entry is manualRecoveryRequired and the transaction holds the item's original
// state; after a crash every changed item's original attributes and carrier are in the transaction (checked
// with sha256sum), are restored from it byte for byte, and the next run cleans everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace quillet::legacy {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;

// Not an std::exception: nothing in the engine catches it, as nothing survives a crash.
struct SimulatedCrash {};

// The counter that the replaced calls share, so that the durable writer's changes and the engine's
// are numbered in one sequence. Its state is static because one of the hooks is a plain function
// with nowhere to keep it. It outlives a run, so reset has to come before each one.
struct Injector {
  static inline int count = 0;
  // Counting starts at 1, so -1 matches no change and a run with it is only counted.
  static inline int failAt = -1;
  static inline bool crash = false;
  static inline bool crashed = false;
  // True when this change must fail; throws when the process is "dead".
  static bool hit() {
    // Counted before the comparison: with failAt 3 the first two changes go through and the third
    // is the one refused.
    ++count;
    // After the crash point each later change throws again instead of reaching the disk, so code
    // that runs while the exception unwinds cannot alter what the crash left.
    if (crashed) throw SimulatedCrash{};
    if (count != failAt) return false;
    if (crash) {
      crashed = true;
      throw SimulatedCrash{};
    }
    // The hooks return -1 without making the system call, so the error code has to be set here for
    // the caller to find.
    errno = EIO;
    return true;
  }
  static void reset(int at, bool asCrash) {
    count = 0;
    failAt = at;
    crash = asCrash;
    crashed = false;
  }
};

long injectedWrite(int fd, const void* buffer, unsigned long size) {
  if (Injector::hit()) return -1;
  return ::write(fd, buffer, size);
}

// Puts wrappers that ask hit() first into both layers, the durable writer's and the engine's. A
// change chosen to fail is therefore not made at all, not even in part. Call it once the fixture
// is built, so that the set-up does not pass through the wrappers.
void install() {
  using library::testing::FileSystemCalls;
  FileSystemCalls calls;
  calls.fsync = [](int fd) { return Injector::hit() ? -1 : library::testing::systemFileSystemCalls().fsync(fd); };
  calls.renameat = [](int a, const char* b, int c, const char* d) {
    return Injector::hit() ? -1 : library::testing::systemFileSystemCalls().renameat(a, b, c, d);
  };
  calls.unlinkat = [](int a, const char* b, int c) {
    return Injector::hit() ? -1 : library::testing::systemFileSystemCalls().unlinkat(a, b, c);
  };
  library::testing::setFileSystemCalls(calls);
  library::testing::setWriteFunction(&injectedWrite);

  // Held by value and captured by copy, because the wrappers are called after this function has
  // returned.
  const EngineCalls system = systemEngineCalls();
  EngineCalls engine;
  engine.fsetxattr = [system](int fd, const char* name, const void* value, size_t size) {
    return Injector::hit() ? -1 : system.fsetxattr(fd, name, value, size);
  };
  engine.fremovexattr = [system](int fd, const char* name) { return Injector::hit() ? -1 : system.fremovexattr(fd, name); };
  engine.write = [system](int fd, const void* buffer, size_t size) -> ssize_t {
    return Injector::hit() ? -1 : system.write(fd, buffer, size);
  };
  engine.fsync = [system](int fd) { return Injector::hit() ? -1 : system.fsync(fd); };
  engine.ftruncate = [system](int fd, off_t length) { return Injector::hit() ? -1 : system.ftruncate(fd, length); };
  engine.unlinkat = [system](int d, const char* p, int f) { return Injector::hit() ? -1 : system.unlinkat(d, p, f); };
  engine.fchmod = [system](int fd, mode_t mode) { return Injector::hit() ? -1 : system.fchmod(fd, mode); };
  engine.fchown = [system](int fd, uid_t u, gid_t g) { return Injector::hit() ? -1 : system.fchown(fd, u, g); };
  engine.setFileFlags = [system](int fd, std::uint32_t flags) { return Injector::hit() ? -1 : system.setFileFlags(fd, flags); };
  setEngineCalls(engine);
}

// Takes the wrappers out of both layers. The test calls it as soon as a run ends, so that the
// checks, the restoration and the next run are neither counted nor refused.
void uninstall() {
  library::testing::setFileSystemCalls({});
  library::testing::setWriteFunction(nullptr);
  setEngineCalls({});
}

struct Scenario {
  int items;
  bool crash;
};

// Builds the last part of a test's name, such as Fail3Items or Crash20Items.
std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  return std::string(info.param.crash ? "Crash" : "Fail") + std::to_string(info.param.items) + "Items";
}

class LegacyCleanupFaultTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // Repeats the uninstall for a body that an exception left between install and its own call, so
  // that the next test does not inherit the wrappers.
  void TearDown() override { uninstall(); }
};

// A new home with its flagged items and one appearance store, together with what each looked like
// before the run. dir is declared first, so it is there when the other members are set up and is
// destroyed after them.
struct Fixture {
  testsupport::ScopedTempDir dir{"legacy-fault"};
  fs::path home() const { return dir.path() / "home"; }
  std::vector<std::string> paths;
  std::vector<CapturedItem> originals;
  AppearanceStoreConfiguration store;
  rules::AppearanceSnapshot storeBefore;

  explicit Fixture(int count) {
    for (const char* name : {"Desktop", "Documents", "Downloads", "Applications"}) fs::create_directories(home() / name);
    const FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
    for (int i = 0; i < count; ++i) {
      // Starting at 100 keeps the numbers three digits wide, so the paths sort in the order they
      // are made: item102 comes before item110, where item2 would come after item10. The test
      // relies on this when it pairs entry i of the result with path i.
      const fs::path path = home() / "Desktop" / ("item" + std::to_string(100 + i));
      // Even numbers are files and odd ones folders: a single item is a lone file, three are a
      // file, a folder and a file.
      paths.push_back(i % 2 ? testing::makeLegacyFolder(path, i) : testing::makeLegacyFile(path, i));
      originals.push_back(snapshotter.capture(paths.back()));
    }
    rules::AppearancePersistence::Options options;
    options.searchRoots = std::vector<std::string>{};
    store = {"orvex.Quillet", dir.path() / "store", std::make_shared<rules::AppearancePersistence>(dir.path() / "store", options)};
    rules::AppearanceSnapshot snapshot = store.persistence->load();
    const auto& id = originals[0].identity;
    // The store's one override claims the first item by its identity and path, and its icon name
    // holds the first 20 digits of the hash that it also carries in full. A clean run has to
    // retire it, which gives the sweep store changes to interrupt as well.
    const std::string sha = platform::sha256Hex(std::string("icon"));
    snapshot.itemOverrides = {rules::ItemIconOverride{
        rules::RuleTargetIdentity::fileSystem(id.device, id.inode, id.birthTimeSeconds, id.birthTimeNanoseconds, id.fileType),
        paths[0], rules::RuleIconReference::managedAsset("legacy-" + sha.substr(0, 20) + ".png", sha), rules::Date{5}}};
    storeBefore = store.persistence->save(snapshot, snapshot.revision);
  }

  // Builds a new coordinator on the same home, recovery folder and store each time, so a second
  // call meets whatever the first one left on disk.
  CleanupRunResult run() const {
    LegacyFinderItemCleanupCoordinator coordinator(std::set<std::string>(paths.begin(), paths.end()),
                                                   {{"modifiedFolders", paths}}, home(), dir.path() / "recovery",
                                                   ::geteuid(), std::vector<AppearanceStoreConfiguration>{store},
                                                   testing::seamFinderRemoval, {});
    // Every target is classified as a file, the folders among them too; only the path differs.
    coordinator.setClassifier([](const std::string& path) {
      rules::RuleTarget target;
      target.url = path;
      target.kind.value = rules::RuleTargetKind::File{};
      return target;
    });
    return coordinator.run();
  }

  // Finds the transaction on disk, because a crashed run returns no result that names it. A
  // directory without a manifest does not count, and without a recovery folder there is nothing to
  // find. The first match is taken, which is enough while only one run has been made.
  std::optional<fs::path> transaction() const {
    if (!fs::exists(dir.path() / "recovery")) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(dir.path() / "recovery")) {
      if (entry.is_directory() && fs::exists(entry.path() / "manifest.json")) return entry.path();
    }
    return std::nullopt;
  }

  // Captures the item anew on each call, so it can be asked before and after a restoration.
  bool exact(std::size_t i) const {
    const FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
    return CapturedItem::matchesRestored(originals[i], snapshotter.capture(paths[i]));
  }

  std::vector<rules::ItemIconOverride> storeOverrides() const { return store.persistence->load().itemOverrides; }
};

nlohmann::json manifestOf(const fs::path& transaction) {
  std::ifstream in(transaction / "manifest.json");
  return platform::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// The item's original attributes and carrier are in the transaction, each blob's sha256sum matching both its
// reference and the original value.
void expectArchived(const fs::path& transaction, const CapturedItem& original,
                    const std::map<std::string, std::string>& sums) {
  const nlohmann::json manifest = manifestOf(transaction);
  // A blob that the transaction lacks yields text that no digest can equal, so the comparison
  // fails and shows why.
  const auto sumOf = [&](const nlohmann::json& name) {
    auto it = sums.find(name.get<std::string>());
    return it == sums.end() ? std::string("(no file)") : it->second;
  };
  const nlohmann::json* item = nullptr;
  for (const auto& candidate : manifest["items"]) {
    if (candidate["path"] == original.path) item = &candidate;
  }
  // The ASSERTs here leave only this function and not the test, so the test has to ask
  // HasFatalFailure afterwards.
  ASSERT_NE(item, nullptr) << original.path << " changed but is not in the transaction";
  // The sizes are compared first because the loop pairs the two lists by index, which checks the
  // order of the attributes along with their bytes.
  ASSERT_EQ((*item)["xattrs"].size(), original.xattrs.size());
  for (std::size_t j = 0; j < original.xattrs.size(); ++j) {
    const auto& blob = (*item)["xattrs"][j]["blob"];
    EXPECT_EQ((*item)["xattrs"][j]["name"], original.xattrs[j].name);
    EXPECT_EQ(sumOf(blob["filename"]), platform::sha256Hex(platform::ByteView(original.xattrs[j].data)));
  }
  // A carrier must be archived exactly when the item had one; for a file both sides are false and
  // the rest is skipped.
  ASSERT_EQ(item->contains("iconFile"), original.iconFile.has_value());
  if (original.iconFile) {
    const auto& icon = (*item)["iconFile"];
    EXPECT_EQ(sumOf(icon["data"]["filename"]), platform::sha256Hex(platform::ByteView(original.iconFile->data)));
    ASSERT_EQ(icon["xattrs"].size(), original.iconFile->xattrs.size());
    for (std::size_t j = 0; j < original.iconFile->xattrs.size(); ++j) {
      EXPECT_EQ(sumOf(icon["xattrs"][j]["blob"]["filename"]),
                platform::sha256Hex(platform::ByteView(original.iconFile->xattrs[j].data)));
    }
  }
}

TEST_P(LegacyCleanupFaultTest, EveryChangePointEndsRecoverable) {
  const Scenario scenario = GetParam();
  // How many changes a clean run makes.
  int total = 0;
  {
    // The fixture is built before install, so total covers the changes of the run alone. The sweep
    // below numbers its points by this count, which is why each point starts from a fixture made
    // in the same way.
    Fixture fixture(scenario.items);
    install();
    Injector::reset(-1, false);
    const CleanupRunResult result = fixture.run();
    total = Injector::count;
    uninstall();
    for (const EntryResult& entry : result.entries) ASSERT_EQ(entry.status, EntryStatus::cleaned) << entry.detail.value_or("");
  }
  ASSERT_GT(total, scenario.items * 6);
  RecordProperty("changePoints", total);
  int manual = 0, rolledBack = 0;
  // Small runs are swept at every change; the long run at an even spread of about 50 points, always including
  // the last 30 changes (the final postimages, the retirement and the completion).
  const int stride = scenario.items <= 3 ? 1 : std::max(1, total / 50);
  // The step depends on the point just run. With 20 items and a total of 400 the stride is 8, so
  // the points are 1, 9, 17 and so on until one reaches 370, after which they follow one by one to
  // 400.
  for (int point = 1; point <= total; point += (point >= total - 30 ? 1 : stride)) {
    SCOPED_TRACE("change " + std::to_string(point) + " of " + std::to_string(total));
    Fixture fixture(scenario.items);
    install();
    Injector::reset(point, scenario.crash);
    // Stays empty when the run crashes, since the exception leaves before the assignment.
    std::optional<CleanupRunResult> result;
    try {
      result = fixture.run();
    } catch (const SimulatedCrash&) {
    }
    uninstall();

    if (!scenario.crash) {
      ASSERT_TRUE(result.has_value()) << "a failure must never escape the run";
      bool anyManual = false;
      for (std::size_t i = 0; i < fixture.paths.size(); ++i) {
        const EntryResult& entry = result->entries[i];
        ASSERT_EQ(entry.path, fixture.paths[i]);
        switch (entry.status) {
          case EntryStatus::rolledBack:
          case EntryStatus::failed:
            // Counts entries, those of failed items too, while manual below counts runs.
            ++rolledBack;
            EXPECT_TRUE(fixture.exact(i)) << entry.path << ": " << entry.detail.value_or("");
            break;
          case EntryStatus::manualRecoveryRequired:
            // The item may be in a changed state here; it is held against the transaction further
            // down.
            anyManual = true;
            break;
          case EntryStatus::cleaned:
            break;
          default:
            ADD_FAILURE() << entry.path << " " << rawValue(entry.status);
        }
      }
      const bool cleaned = std::all_of(result->entries.begin(), result->entries.end(),
                                       [](const EntryResult& e) { return e.status == EntryStatus::cleaned; });
      if (cleaned) {
        // Only a failure that did not matter (none is expected) leaves everything cleaned.
        ADD_FAILURE() << "an injected failure went unnoticed";
        continue;
      }
      // With no entry left for manual recovery the whole run counts as undone, the store included.
      // The loop goes on from here, so the restoration and the second run below serve only the
      // other outcomes.
      if (!anyManual) {
        EXPECT_EQ(fixture.storeOverrides(), fixture.storeBefore.itemOverrides) << "the store is back";
        continue;
      }
      ++manual;
      ASSERT_TRUE(result->recoveryDirectoryPath.has_value());
      const fs::path transaction = *result->recoveryDirectoryPath;
      const auto sums = testing::sha256sumsOf(transaction);
      for (std::size_t i = 0; i < fixture.paths.size(); ++i) {
        if (!fixture.exact(i)) expectArchived(transaction, fixture.originals[i], sums);
      }
      // Comes after the blobs were checked, so that a wrong archive is reported as such and not
      // merely as a badly restored item.
      testing::restoreFromTransaction(transaction);
    } else {
      const std::optional<fs::path> transaction = fixture.transaction();
      bool changed = false;
      std::map<std::string, std::string> sums;
      for (std::size_t i = 0; i < fixture.paths.size(); ++i) {
        if (fixture.exact(i)) continue;
        // An item's original state must be on disk before the item is changed, so a crash at an
        // early point has to leave every item exact.
        ASSERT_TRUE(transaction.has_value()) << fixture.paths[i] << " changed before its transaction existed";
        if (!changed) sums = testing::sha256sumsOf(*transaction);
        changed = true;
        expectArchived(*transaction, fixture.originals[i], sums);
      }
      if (fixture.storeOverrides() != fixture.storeBefore.itemOverrides) {
        changed = true;
        ASSERT_TRUE(transaction.has_value()) << "the store changed before the transaction existed";
      }
      // changed gets past the ASSERTs above only when the transaction exists, so there is a value
      // to dereference.
      if (changed) testing::restoreFromTransaction(*transaction);
    }
    // An ASSERT in expectArchived returned only from that helper; without this check the sweep
    // would go on to the later points after a fatal failure.
    if (::testing::Test::HasFatalFailure()) return;
    for (std::size_t i = 0; i < fixture.paths.size(); ++i) EXPECT_TRUE(fixture.exact(i)) << fixture.paths[i];
    EXPECT_EQ(fixture.storeOverrides(), fixture.storeBefore.itemOverrides);
    // Nothing left behind blocks the next run, which cleans everything.
    const CleanupRunResult next = fixture.run();
    for (const EntryResult& entry : next.entries) {
      EXPECT_EQ(entry.status, EntryStatus::cleaned) << entry.path << ": " << entry.detail.value_or("");
    }
    EXPECT_TRUE(fixture.storeOverrides().empty());
  }
  if (!scenario.crash) {
    EXPECT_GT(rolledBack, 0);
    RecordProperty("manualRecoveryPoints", manual);
  }
}

// One item never meets a folder, three are swept at every change with both kinds, and twenty are
// sampled by the stride.
INSTANTIATE_TEST_SUITE_P(Runs, LegacyCleanupFaultTest,
                         ::testing::Values(Scenario{1, false}, Scenario{3, false}, Scenario{20, false},
                                           Scenario{1, true}, Scenario{3, true}, Scenario{20, true}),
                         scenarioName);

}  // namespace
}  // namespace quillet::legacy
