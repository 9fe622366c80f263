// The override store changes the state it keeps between operations in place: after every operation, and after
// every operation whose write fails, what the same store loads next is what a fresh store reads from the files,
// and the images in the directory are exactly the ones the state names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "library/DurableFiles.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using Token = SystemIconOverrideStagingToken;
using StoreError = SystemIconOverrideStoreError;

const std::string kEditor = "com.example.Editor";
const std::string kOther = "com.example.Other";
const std::string kThird = "com.example.Third";
// Saved whole, recorded and never folded, recorded and folded after every change.
constexpr std::int64_t kSavedWhole = 0, kRecorded = std::int64_t{1} << 40, kFoldedEveryTime = 1;

class OverrideStoreInPlaceTest : public ::testing::Test {
 public:
  OverrideStoreWorld world;
  fs::path other = world.makeApplication(world.applications(), "Other", kOther);
  fs::path third = world.makeApplication(world.applications(), "Third", kThird);
  std::int64_t foldBytes = kRecorded;

  void startStore(std::int64_t bytes) {
    foldBytes = bytes;
    fs::remove_all(world.directory());
    world.defaults->setValues({}, {kOverrideSnapshotDefaultsKey, kLegacyOverridesDefaultsKey});
    world.store = world.makeStore(std::string("orvex.Quillet"), bytes);
  }
  const Store& store() { return *world.store; }
  Token stage(const std::string& identifier, unsigned rgb) {
    const fs::path& application = identifier == kEditor ? world.editor : identifier == kOther ? other : third;
    const std::string tgi = SystemIconService::targetGenerationIdentifier(application.string(), identifier,
                                                                          world.home(), world.paths());
    return store().stagePendingOverride(pngBytes(16, 16, rgb), identifier, application.string(), tgi);
  }
  SystemIconOverrideSnapshot fresh() { return world.makeStore(std::string("orvex.Quillet"), foldBytes)->loadSnapshot().first; }
  std::set<std::string> pngFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(world.directory()))
      if (entry.path().extension() == ".png") names.insert(entry.path().filename().string());
    return names;
  }
  static std::set<std::string> named(const SystemIconOverrideSnapshot& snapshot) {
    std::set<std::string> names;
    for (const auto& [key, record] : snapshot.records) names.insert(record.assetFilename);
    for (const auto& [key, record] : snapshot.pendingOverrides) names.insert(record.assetFilename);
    return names;
  }
  // The same store's next load against the files, and the images against the state.
  void expectStateAsOnDisk(const std::string& step) {
    SCOPED_TRACE(step);
    const SystemIconOverrideSnapshot same = store().loadSnapshot().first;
    EXPECT_EQ(same, fresh());
    EXPECT_TRUE(same.pendingDeletionFilenames.empty());
    EXPECT_EQ(pngFiles(), named(same));
  }
};

TEST_F(OverrideStoreInPlaceTest, EveryOperationLeavesTheStateTheFilesHold) {
  for (std::int64_t bytes : {kSavedWhole, kRecorded, kFoldedEveryTime}) {
    SCOPED_TRACE(bytes);
    startStore(bytes);
    Token editor, otherToken, thirdToken;
    // Each step replaces, removes or moves entries whose values the next steps look up again.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"stage", [&] { editor = stage(kEditor, 0x112233); }},
        {"commit", [&] { ASSERT_TRUE(store().commitOverride(kEditor, editor)); }},
        {"stage over a record", [&] { editor = stage(kEditor, 0x445566); }},
        {"commit over a record", [&] { ASSERT_TRUE(store().commitOverride(kEditor, editor)); }},
        // Saved whole: the next changes start from a state the store wrote whole.
        {"moved to safety and back", [&] {
           ASSERT_TRUE(store().markPendingSafetyRestore(kEditor));
           ASSERT_TRUE(store().reactivatePendingSafetyRestore(kEditor));
         }},
        {"stage another", [&] { otherToken = stage(kOther, 0x778899); }},
        {"discard", [&] { ASSERT_TRUE(store().discardPendingOverride(kOther, otherToken)); }},
        {"stage again", [&] { otherToken = stage(kOther, 0x99aabb); }},
        {"pending marked for restore", [&] { ASSERT_TRUE(store().markPendingRestore(kOther)); }},
        {"stage over a record marked", [&] { otherToken = stage(kOther, 0xccddee); }},
        {"stage a third", [&] { thirdToken = stage(kThird, 0x010203); }},
        {"restore all prepared", [&] { EXPECT_EQ(store().prepareRestoreAll().candidates.size(), 3u); }},
        {"removed", [&] { store().removeOverride(kOther); }},
        {"staged", [&] { editor = stage(kEditor, 0x0a0b0c); }},
        {"committed", [&] { ASSERT_TRUE(store().commitOverride(kEditor, editor)); }},
        {"all removed", [&] {
           store().removeOverride(kEditor);
           store().removeOverride(kThird);
         }},
    };
    for (const auto& [name, step] : steps) {
      step();
      expectStateAsOnDisk(name);
    }
    EXPECT_TRUE(fresh().records.empty());
    EXPECT_TRUE(pngFiles().empty());
  }
}

// The record file's or the manifest's sync fails once, after gSyncsBeforeFailure that succeed: the change that
// syncs is not durable.
bool gFailNextSync = false;
int gSyncsBeforeFailure = 0;
int failingChangeSync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096] = {};
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  const std::string path = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
  if (gFailNextSync && (path.find("manifest-v1.changes") != std::string::npos ||
                        path.find("manifest-v1.json") != std::string::npos) &&
      gSyncsBeforeFailure-- == 0) {
    gFailNextSync = false;
    errno = EIO;
    return -1;
  }
  return library::testing::systemFileSystemCalls().fsync(fd);
}

TEST_F(OverrideStoreInPlaceTest, AChangeWhoseWriteFailsLeavesTheStateAsTheFilesHoldIt) {
  struct Case {
    const char* name;
    std::function<void(OverrideStoreInPlaceTest&, const Token&)> operation;
  };
  const std::vector<Case> cases = {
      {"commit", [](OverrideStoreInPlaceTest& t, const Token& token) { t.store().commitOverride(kOther, token); }},
      {"discard", [](OverrideStoreInPlaceTest& t, const Token& token) { t.store().discardPendingOverride(kOther, token); }},
      {"removal", [](OverrideStoreInPlaceTest& t, const Token&) { t.store().removeOverride(kEditor); }},
      {"restore marking", [](OverrideStoreInPlaceTest& t, const Token&) { t.store().markPendingRestore(kOther); }},
      {"restore all", [](OverrideStoreInPlaceTest& t, const Token&) { t.store().prepareRestoreAll(); }},
      {"staging", [](OverrideStoreInPlaceTest& t, const Token&) { t.stage(kThird, 0x202020); }},
  };
  for (std::int64_t bytes : {kSavedWhole, kRecorded}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bytes));
      startStore(bytes);
      ASSERT_TRUE(store().commitOverride(kEditor, stage(kEditor, 0x111111)));
      const Token token = stage(kOther, 0x222222);
      const SystemIconOverrideSnapshot before = store().loadSnapshot().first;
      const std::set<std::string> imagesBefore = pngFiles();

      library::testing::FileSystemCalls calls;
      calls.fsync = failingChangeSync;
      gFailNextSync = true;
      gSyncsBeforeFailure = 0;
      const auto previous = library::testing::setFileSystemCalls(calls);
      EXPECT_ANY_THROW(c.operation(*this, token));
      library::testing::setFileSystemCalls(previous);
      EXPECT_FALSE(gFailNextSync) << "the change's sync was reached";
      gFailNextSync = false;

      // Nothing of the change is kept, in memory or on disk.
      EXPECT_EQ(store().loadSnapshot().first, before);
      EXPECT_EQ(fresh(), before);
      EXPECT_EQ(pngFiles(), imagesBefore);
      // And the same change made again is saved.
      EXPECT_NO_THROW(c.operation(*this, token));
      EXPECT_NE(store().loadSnapshot().first, before);
      expectStateAsOnDisk("done again");
    }
  }
}

// The commit is durable and its clean-up's record (the queue after deleting the replaced image) is not: the commit
// succeeds, and the changes after it follow what the files hold.
TEST_F(OverrideStoreInPlaceTest, ACleanUpWhoseRecordFailsLeavesTheNextChangesFollowingTheFiles) {
  startStore(kRecorded);
  ASSERT_TRUE(store().commitOverride(kEditor, stage(kEditor, 0x111111)));
  const Token token = stage(kEditor, 0x222222);
  store().loadSnapshot();

  library::testing::FileSystemCalls calls;
  calls.fsync = failingChangeSync;
  gFailNextSync = true;
  gSyncsBeforeFailure = 1;  // the commit's record is synced, the clean-up's is not
  const auto previous = library::testing::setFileSystemCalls(calls);
  bool committed = false;
  EXPECT_NO_THROW(committed = store().commitOverride(kEditor, token));
  library::testing::setFileSystemCalls(previous);
  EXPECT_FALSE(gFailNextSync) << "the clean-up's sync was reached";
  gFailNextSync = false;
  EXPECT_TRUE(committed);

  const Token other = stage(kOther, 0x333333);
  ASSERT_TRUE(store().commitOverride(kOther, other));
  store().removeOverride(kEditor);
  expectStateAsOnDisk("after the failed clean-up");
  const SystemIconOverrideSnapshot state = fresh();
  EXPECT_EQ(state.records.count(kEditor), 0u);
  EXPECT_EQ(state.records.at(kOther).assetFilename, "system-icon-" + other.rawValue + ".png");
}

// A recorded change is refused once the document it stands for would pass the size limit. The store keeps that
// size in step with its entries as they change in place (nothing is encoded whole), also when a change is put back
// after its write failed: a staging that fits exactly is accepted after the same staging failed, and one byte
// less room refuses it, with nothing of it kept in memory or on disk.
TEST_F(OverrideStoreInPlaceTest, TheDocumentSizeLimitFollowsTheChangesMadeInPlace) {
  // The entry a staging of the editor adds, as long as the one the store will make (the same field lengths).
  const platform::Bytes image = pngBytes(16, 16, 0x123456);
  SystemIconOverridePendingRecord staged;
  staged.token = std::string(36, 'a');
  staged.applicationPath = rules::standardizedPath(world.editor.string());
  staged.assetFilename = kManagedAssetPrefix + staged.token + kManagedAssetSuffix;
  staged.assetSHA256 = Store::assetDigest(image);
  staged.assetByteCount = static_cast<std::int64_t>(image.size());
  staged.targetGenerationIdentifier = std::string(64, '0');
  staged.recoveryState = SystemIconOverridePendingRecord::RecoveryState::staged;
  const std::size_t entry = Store::encodedEntrySize(kEditor, staged);

  // Saved icons of other applications filling the document up to `room` bytes below the limit before the staging
  // (the revision keeps its number of digits).
  const auto filled = [&](std::size_t room) {
    SystemIconOverrideSnapshot snapshot;
    snapshot.revision = 100;
    const std::size_t target = static_cast<std::size_t>(kMaximumOverrideSnapshotBytes) - room;
    // Records of the same size up to the target (each record and its separator counted as it is added).
    std::size_t size = Store::encodeSnapshot(snapshot).size();
    for (int i = 0; size < target; ++i) {
      const std::string key = "com.example.app" + std::to_string(100000 + i);
      const SystemIconOverrideRecord record{"/Applications/" + std::string(2000, 'x'), key + kManagedAssetSuffix,
                                            SystemIconOverrideRecord::State::active};
      size += Store::encodedEntrySize(key, record) + (snapshot.records.empty() ? 0 : 1);
      snapshot.records.emplace(key, record);
    }
    // The last record's path shortened to land on the target exactly.
    auto last = std::prev(snapshot.records.end());
    const std::size_t over = Store::encodeSnapshot(snapshot).size() - target;
    last->second.applicationPath.resize(last->second.applicationPath.size() - over);
    EXPECT_EQ(Store::encodeSnapshot(snapshot).size(), target);
    return snapshot;
  };
  struct Case {
    const char* name;
    std::size_t room;  // bytes left below the limit before the staging
    bool failedOnceFirst;
    bool accepted;
  };
  // The staging's entry (the first of its map: no separator).
  const std::size_t growth = entry;
  const std::vector<Case> cases = {
      {"fits exactly", growth, false, true},
      {"one byte short", growth - 1, false, false},
      {"fits exactly after a failed write", growth, true, true},
      {"one byte short after a failed write", growth - 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startStore(kRecorded);
    fs::create_directories(world.directory());
    const SystemIconOverrideSnapshot snapshot = filled(c.room);
    store().withManifestLock([&] { store().saveSnapshot(snapshot); });
    const SystemIconOverrideSnapshot before = store().loadSnapshot().first;
    const std::set<std::string> imagesBefore = pngFiles();
    const std::string tgi = SystemIconService::targetGenerationIdentifier(world.editor.string(), kEditor, world.home(),
                                                                          world.paths());
    const auto stageEditor = [&] { return store().stagePendingOverride(image, kEditor, world.editor.string(), tgi); };
    if (c.failedOnceFirst) {
      library::testing::FileSystemCalls calls;
      calls.fsync = failingChangeSync;
      gFailNextSync = true;
      gSyncsBeforeFailure = 0;
      const auto previous = library::testing::setFileSystemCalls(calls);
      bool threw = false;
      try {
        stageEditor();
      } catch (...) {
        threw = true;
      }
      library::testing::setFileSystemCalls(previous);
      gFailNextSync = false;
      // Refused either way: its record's sync failed, or it would not fit.
      EXPECT_TRUE(threw);
      EXPECT_EQ(store().loadSnapshot().first, before);
    }
    if (c.accepted) {
      ASSERT_NO_THROW(stageEditor());
      EXPECT_TRUE(fs::exists(store().changeLogURL)) << "recorded, not saved whole";
      const SystemIconOverrideSnapshot after = store().loadSnapshot().first;
      EXPECT_EQ(after.pendingOverrides.size(), 1u);
      EXPECT_EQ(Store::encodeSnapshot(after).size(), static_cast<std::size_t>(kMaximumOverrideSnapshotBytes));
      EXPECT_EQ(after, fresh());
    } else {
      EXPECT_EQ(storeErrorKind([&] { stageEditor(); }), StoreError::Kind::snapshotTooLarge);
      EXPECT_EQ(store().loadSnapshot().first, before);
      EXPECT_EQ(fresh(), before);
      EXPECT_EQ(pngFiles(), imagesBefore);
    }
  }
}

}  // namespace
}  // namespace quillet::systemicons
