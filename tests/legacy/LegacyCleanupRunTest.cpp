// The coordinator's run on real files: the transaction it leaves, the all-or-nothing preflight, the per-item
// proofs and the rollback of items and appearance stores.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/Unicode.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"

namespace quillet::legacy {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using testing::finderInfo;

// Reads the manifest as it is on disk at the time of the call, so a test with several runs has to
// pass the directory of the run it means.
nlohmann::json readManifest(const fs::path& transaction) {
  std::ifstream in(transaction / "manifest.json");
  return platform::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Returns a pointer into result, or null when no entry has the path. The pointer dangles once
// result is assigned again, so the tests look their entries up anew after each run.
const EntryResult* entryFor(const CleanupRunResult& result, const std::string& path) {
  for (const EntryResult& entry : result.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// Makes an override that claims the item by identity and path and has a legacy icon name: the
// first 20 hex digits of the digest between "legacy-" and ".png", with the whole digest beside it.
// The seed "a" gives legacy-ca978112ca1bbdcafac2.png. Another seed gives another icon for the same
// item.
rules::ItemIconOverride legacyOverrideFor(const CapturedItem& item, std::string digestSeed = "a") {
  const std::string sha = platform::sha256Hex(digestSeed);
  const auto& id = item.identity;
  return rules::ItemIconOverride{
      rules::RuleTargetIdentity::fileSystem(id.device, id.inode, id.birthTimeSeconds, id.birthTimeNanoseconds, id.fileType),
      item.path, rules::RuleIconReference::managedAsset("legacy-" + sha.substr(0, 20) + ".png", sha),
      rules::Date{1000}};
}

class LegacyCleanupRunTest : public testing::LegacyHomeTest {
 protected:
  FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
  fs::path storeDirectory() const { return dir.path() / "store"; }
  // Each call gives a new persistence object on the same folder. The call alone does not create
  // that folder, which the end of UnsafeStoreDirectoriesFailTheWholeRun relies on.
  AppearanceStoreConfiguration store(const std::string& identifier = "orvex.Quillet") const {
    rules::AppearancePersistence::Options options;
    options.searchRoots = std::vector<std::string>{};
    return {identifier, storeDirectory(), std::make_shared<rules::AppearancePersistence>(storeDirectory(), options)};
  }
  // Replaces the overrides and the ledger and keeps the rest of the loaded snapshot; leaving out
  // the ledger empties it. The save is given the revision that was loaded just before.
  void saveStore(const std::vector<rules::ItemIconOverride>& overrides,
                 const std::vector<rules::AppliedTargetRecord>& ledger = {}) const {
    auto persistence = store().persistence;
    rules::AppearanceSnapshot snapshot = persistence->load();
    snapshot.itemOverrides = overrides;
    snapshot.appliedLedger = ledger;
    persistence->save(snapshot, snapshot.revision);
  }
};

TEST_F(LegacyCleanupRunTest, NoApprovedPathsTouchesNothing) {
  const CleanupRunResult result = coordinator({}).run();
  EXPECT_TRUE(result.entries.empty());
  EXPECT_FALSE(result.recoveryDirectoryPath.has_value());
  // With no paths the run ends before it makes the recovery folder. A run whose only path is
  // missing does leave a transaction, as MissingTargetsDoNotStopTheOthers shows.
  EXPECT_FALSE(fs::exists(recovery()));
}

TEST_F(LegacyCleanupRunTest, CleansFilesAndFoldersWithTheWorkspaceAndLeavesACompleteTransaction) {
  // Whole paths are sorted, not file names: Desktop/b.txt comes before Documents/a.txt, and
  // Downloads/F is last. The indexes 0, 1 and 2 in the manifest and in the blob names below follow
  // from this, whatever order the paths are passed in.
  const std::string b = testing::makeLegacyFile(desktop() / "b.txt", 1);
  const std::string a = testing::makeLegacyFile(home() / "Documents" / "a.txt", 2);
  const std::string folder = testing::makeLegacyFolder(home() / "Downloads" / "F", 3);
  // Captured before the run, because the clean-up takes some of these values off the item and the
  // archive has to be compared with them.
  const CapturedItem preA = snapshotter.capture(a);
  const CapturedItem preFolder = snapshotter.capture(folder);
  // The workspace's own icon removal is used here in place of the seam that other tests pass, so
  // the run's proofs have to hold for it as well.
  platform::Workspace workspace(dir.path() / "side");
  const auto removal = [&](const std::string& path) { return workspace.setIcon(std::nullopt, path); };

  const CleanupRunResult result = coordinator({b, folder, a}, {}, removal).run();
  ASSERT_EQ(result.entries.size(), 3u);
  EXPECT_EQ(result.entries[0].path, b) << "sorted by path";
  EXPECT_EQ(result.entries[2].path, folder);
  for (const EntryResult& entry : result.entries) {
    EXPECT_EQ(entry.status, EntryStatus::cleaned) << entry.path << ": " << entry.detail.value_or("");
  }
  // The items, read by getfattr: flag cleared, other Finder flags and own attributes kept, fork and carrier gone.
  EXPECT_EQ(testing::getfattrValue(a, kFinderInfoName), finderInfo(0x01, 2));
  EXPECT_FALSE(testing::getfattrValue(a, kResourceForkName).has_value());
  // The file was made with the number 2, which shows in this attribute; it belongs to the user and
  // must come through unchanged.
  EXPECT_EQ(testing::getfattrValue(a, "own.note"), (Bytes{'n', '2'}));
  EXPECT_FALSE(fs::exists(fs::path(folder) / kIconCarrierName));

  ASSERT_TRUE(result.recoveryDirectoryPath.has_value());
  const fs::path transaction = *result.recoveryDirectoryPath;
  ASSERT_EQ(transactions().size(), 1u);
  const std::string name = transaction.filename().string();
  // The prefix is 20 characters long, so substr(20) below is the transaction's identifier. The
  // ASSERT also keeps that call within the name.
  ASSERT_TRUE(name.starts_with("legacy-finder-items-"));
  const nlohmann::json manifest = readManifest(transaction);
  EXPECT_EQ(manifest["format"], "orvex.Quillet.legacy-finder-item-cleanup");
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_EQ(platform::unicode::lowercased(manifest["transactionID"].get<std::string>()), name.substr(20));
  EXPECT_NE(manifest["transactionID"].get<std::string>(), name.substr(20)) << "upper case in the manifest";
  EXPECT_EQ(manifest["state"], "completed");
  EXPECT_TRUE(manifest.contains("completedAt"));
  // A detail belongs to a run that went wrong, as the rollback tests check.
  EXPECT_FALSE(manifest.contains("detail"));
  // Items in candidate (sorted) order: b, a, then the folder.
  ASSERT_EQ(manifest["items"].size(), 3u);
  EXPECT_EQ(manifest["items"][2]["path"], folder);
  EXPECT_EQ(manifest["items"][1]["path"], a);
  EXPECT_EQ(manifest["items"][1]["sourceNames"], nlohmann::json::array({"modifiedFolders"}));
  const auto& archivedA = manifest["items"][1];
  ASSERT_EQ(archivedA["xattrs"].size(), preA.xattrs.size());
  for (std::size_t j = 0; j < preA.xattrs.size(); ++j) {
    const auto& blob = archivedA["xattrs"][j]["blob"];
    // A blob's name is made of the item's place in the sorted list and the attribute's place in
    // the capture: item-1-target-xattr-0.bin is the first attribute of a.
    EXPECT_EQ(blob["filename"], "item-1-target-xattr-" + std::to_string(j) + ".bin");
    // The digest of the file is compared with the bytes captured before the run, so a manifest
    // that agreed only with its own blobs would not pass.
    EXPECT_EQ(testing::sha256sumOf(transaction / blob["filename"].get<std::string>()), platform::sha256Hex(platform::ByteView(preA.xattrs[j].data)));
  }
  EXPECT_EQ(manifest["items"][2]["iconFile"]["data"]["filename"], "item-2-icon-data.bin");
  EXPECT_EQ(manifest["items"][2]["iconFile"]["xattrs"].size(), preFolder.iconFile->xattrs.size());
  // b is a file, so its record lacks the key altogether.
  EXPECT_FALSE(manifest["items"][0].contains("iconFile"));
  EXPECT_EQ(archivedA["postimage"]["filename"], "item-1-postimage.json");
  // Ties the digest in the manifest to the bytes of the postimage that are on disk in the end.
  EXPECT_EQ(testing::sha256sumOf(transaction / "item-1-postimage.json"), archivedA["postimage"]["sha256"]);
  EXPECT_EQ(manifest["appearanceStores"], nlohmann::json::array());
  // Modes and owner of everything written.
  struct stat status {};
  // lstat does not follow links, so a link in place of the directory or of one of its files would
  // show as a link. The mask 0777 leaves only the permission bits to compare.
  ASSERT_EQ(::lstat(transaction.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(transaction)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << entry.path();
    EXPECT_EQ(status.st_mode & 0777, 0600u) << entry.path();
    EXPECT_EQ(status.st_uid, ::geteuid());
  }
  ASSERT_EQ(::lstat((recovery() / "legacy-finder-items.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The postimage decodes to what the item is now.
  std::ifstream in(transaction / "item-1-postimage.json");
  // Read back through the decoder, the postimage must equal a capture made now, which checks both
  // its contents and that they survive the writing.
  const auto post = capturedItemFromJSON(platform::json::parse(std::string((std::istreambuf_iterator<char>(in)), {})));
  EXPECT_EQ(post, snapshotter.capture(a));

  // A second run finds nothing left to do.
  const CleanupRunResult again = coordinator({b, folder, a}, {}, removal).run();
  for (const EntryResult& entry : again.entries) EXPECT_EQ(entry.status, EntryStatus::alreadyClean) << entry.path;
}

// One refused target keeps an eligible one from being cleaned. Each case pairs a bad target with
// the same eligible file and checks the entries of both.
TEST_F(LegacyCleanupRunTest, PreflightRefusalsStopEveryTarget) {
  fs::create_directories(home() / "Library");
  fs::create_directories(desktop() / "Tool.app" / "Contents");
  // The Info.plist makes Tool.app a proper application bundle, where a bare folder of that name
  // might pass for an ordinary one.
  std::ofstream(desktop() / "Tool.app" / "Contents" / "Info.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>)";
  struct Case {
    std::string what;
    std::string target;
    EntryStatus status;
    std::string message;
    // Only the case without evidence turns this off. The other targets have evidence, so their
    // refusal comes from what or where they are.
    bool evidence = true;
  };
  const std::string d = desktop().string();
  // These are only paths and messages; the objects are made after the table. Desktop/./x and
  // Library/x are never made, yet they are expected to be rejected for their place and not
  // reported as missing.
  const Case cases[] = {
      {"not standardised", d + "/./x", EntryStatus::rejected, "The cleanup target is outside Quillet's allowed user folders: " + d + "/./x"},
      {"a user folder itself", d, EntryStatus::rejected, "The cleanup target is outside Quillet's allowed user folders: " + d},
      {"the Library", (home() / "Library" / "x").string(), EntryStatus::rejected, "The cleanup target is outside Quillet's allowed user folders: " + (home() / "Library" / "x").string()},
      {"a link", d + "/link", EntryStatus::rejected, "The cleanup target is not a regular file or ordinary folder: " + d + "/link"},
      {"an application", d + "/Tool.app", EntryStatus::rejected, "The cleanup target is not a regular file or ordinary folder: " + d + "/Tool.app"},
      {"no evidence", d + "/plain", EntryStatus::rejected, "Quillet has no historical ownership evidence for this target: " + d + "/plain", false},
      {"another owner", d + "/theirs", EntryStatus::rejected, "The cleanup target is not owned by the current user: " + d + "/theirs"},
  };
  std::ofstream(desktop() / "plain") << "p";
  testing::makeLegacyFile(desktop() / "theirs", 5);
  // Giving a file to another user needs root's rights, so the test has to run with them. The file
  // is flagged and has evidence; only its owner is wrong.
  ASSERT_EQ(::chown((desktop() / "theirs").c_str(), 65534, 65534), 0);
  // The link leads to a regular file, so its refusal shows that the link itself is judged and not
  // what it points to.
  fs::create_symlink(desktop() / "plain", desktop() / "link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made again and captured again for each case, so that no case rests on the one before.
    const std::string eligible = testing::makeLegacyFile(desktop() / "eligible", 9);
    const CapturedItem before = snapshotter.capture(eligible);
    std::vector<std::string> paths = {eligible, c.target};
    std::vector<HistoricalOwnershipEvidence> evidence = {{"modifiedFolders", {eligible}}};
    if (c.evidence) evidence[0].itemPaths.push_back(c.target);
    // Built here and not with the fixture's coordinator(), so that the evidence can cover one path
    // and leave out the other.
    LegacyFinderItemCleanupCoordinator coordinator(std::set<std::string>(paths.begin(), paths.end()), evidence, home(),
                                                   recovery(), ::geteuid(), std::vector<AppearanceStoreConfiguration>{},
                                                   testing::seamFinderRemoval, {});
    const CleanupRunResult result = coordinator.run();
    ASSERT_EQ(result.entries.size(), 2u);
    const EntryResult* refused = entryFor(result, c.target);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->detail, c.message);
    const EntryResult* other = entryFor(result, eligible);
    // Nothing is wrong with this item, yet it is reported as failed, with a message that says it
    // was left alone.
    EXPECT_EQ(other->status, EntryStatus::failed);
    EXPECT_EQ(other->detail, "No Finder metadata was changed because another cleanup target failed preflight.");
    // The refusal comes before a transaction is begun, so there is no directory to report and none
    // on disk.
    EXPECT_FALSE(result.recoveryDirectoryPath.has_value());
    EXPECT_TRUE(transactions().empty());
    EXPECT_EQ(snapshotter.capture(eligible), before);
  }
}

TEST_F(LegacyCleanupRunTest, MissingTargetsDoNotStopTheOthers) {
  const std::string eligible = testing::makeLegacyFile(desktop() / "e", 1);
  const std::string gone = (desktop() / "gone").string();
  // A target that is gone gets its own status but is no refusal, unlike the preflight cases above:
  // the other item is still cleaned.
  CleanupRunResult result = coordinator({eligible, gone}).run();
  EXPECT_EQ(entryFor(result, eligible)->status, EntryStatus::cleaned);
  EXPECT_EQ(entryFor(result, gone)->status, EntryStatus::missing);
  EXPECT_EQ(entryFor(result, gone)->detail, "The historical cleanup target no longer exists: " + gone);

  result = coordinator({gone}).run();
  ASSERT_TRUE(result.recoveryDirectoryPath.has_value()) << "a transaction without items is still taken through";
  const nlohmann::json manifest = readManifest(*result.recoveryDirectoryPath);
  EXPECT_EQ(manifest["state"], "completed");
  EXPECT_EQ(manifest["items"], nlohmann::json::array());
}

TEST_F(LegacyCleanupRunTest, ItemsWithoutTheFlagAreAlreadyCleanAndUntouched) {
  std::vector<std::string> paths;
  std::vector<CapturedItem> before;
  int n = 0;
  // The first value has only another flag set. The other two hold 0x04 in every byte, but with 31
  // and 33 bytes they are one short of and one over the 32 of real Finder information, so they
  // must not be taken for flagged.
  for (const Bytes& info : {finderInfo(0x01), Bytes(31, 0x04), Bytes(33, 0x04)}) {
    const std::string path = (desktop() / ("f" + std::to_string(n++))).string();
    std::ofstream(path) << "x";
    platform::xattr::set(path, kFinderInfoName, info);
    paths.push_back(path);
    before.push_back(snapshotter.capture(path));
  }
  // This removal fails the test when it is called at all, since an item without the flag must not
  // get that far.
  const CleanupRunResult result = coordinator(paths, {}, [](const std::string&) {
    ADD_FAILURE() << "nothing to remove";
    return false;
  }).run();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(entryFor(result, paths[i])->status, EntryStatus::alreadyClean);
    EXPECT_EQ(snapshotter.capture(paths[i]), before[i]);
  }
}

// The names sort as 1, 2, 3, so when the second item is changed the first has been cleaned and the
// third is not yet begun. Hence the three outcomes below: restored, stopped before its removal,
// and not reached.
TEST_F(LegacyCleanupRunTest, AChangeBeforeRemovalRollsBackTheEarlierItems) {
  const std::string first = testing::makeLegacyFile(desktop() / "1", 1);
  const std::string second = testing::makeLegacyFile(desktop() / "2", 2);
  const std::string third = testing::makeLegacyFolder(desktop() / "3", 3);
  const CapturedItem preFirst = snapshotter.capture(first);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"an attribute added", [](const std::string& path) { platform::xattr::set(path, "late", Bytes{1}); }},
      {"the file swapped", [&](const std::string& path) {
         // The new file is made with the same number and so looks alike. Its identity gives it
         // away: the original still exists under the other name, so the two cannot share an inode.
         fs::rename(path, desktop() / "aside");
         testing::makeLegacyFile(path, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook gets the path of the item whose turn it is and leaves every item but the second
    // alone.
    const auto hook = [&](const std::string& path) {
      if (path == second) c.change(path);
    };
    const CleanupRunResult result = coordinator({first, second, third}, {}, testing::seamFinderRemoval, hook).run();
    const std::string message = "The cleanup target changed after it was inspected: " + second;
    EXPECT_EQ(entryFor(result, first)->status, EntryStatus::rolledBack);
    EXPECT_EQ(entryFor(result, first)->detail,
              "Cleanup failed and every changed item was restored from the recovery transaction: " + message);
    // This is failed and not rolledBack, because the run itself had changed nothing on the item
    // that it would have to undo.
    EXPECT_EQ(entryFor(result, second)->status, EntryStatus::failed);
    EXPECT_EQ(entryFor(result, second)->detail, "No Finder metadata was committed: " + message);
    EXPECT_EQ(entryFor(result, third)->status, EntryStatus::failed);
    EXPECT_TRUE(CapturedItem::matchesRestored(preFirst, snapshotter.capture(first)));
    // Reads each attribute again by a way other than the snapshotter, so that a mistake in the
    // capture could not hide a wrong restoration.
    for (const CapturedXattr& attribute : preFirst.xattrs) EXPECT_EQ(testing::getfattrValue(first, attribute.name), attribute.data);
    const nlohmann::json manifest = readManifest(*result.recoveryDirectoryPath);
    EXPECT_EQ(manifest["state"], "rolledBack");
    // The manifest holds the bare reason, while the entries put their own words before it.
    EXPECT_EQ(manifest["detail"], message);
    // Put the second item back as it was for the next case.
    if (fs::exists(desktop() / "aside")) fs::rename(desktop() / "aside", second);
    platform::xattr::remove(second, "late");
  }
}

// Three removals go wrong on the second item and are told apart by what they leave. An untouched
// item has failed, one with a foreign attribute needs manual recovery, and one that only lost too
// much is rolled back. The first item is restored each time.
TEST_F(LegacyCleanupRunTest, FailedAndUnprovenRemovals) {
  const std::string first = testing::makeLegacyFile(desktop() / "1", 1);
  const std::string second = testing::makeLegacyFile(desktop() / "2", 2);
  const CapturedItem preFirst = snapshotter.capture(first);
  const CapturedItem preSecond = snapshotter.capture(second);

  // The system refuses the second removal and changes nothing.
  CleanupRunResult result = coordinator({first, second}, {}, [&](const std::string& path) {
    // For the second item the seam is not called, so the item still equals its capture when the
    // refusal is reported.
    return path == second ? false : testing::seamFinderRemoval(path);
  }).run();
  EXPECT_EQ(entryFor(result, first)->status, EntryStatus::rolledBack);
  EXPECT_EQ(entryFor(result, second)->status, EntryStatus::failed);
  EXPECT_EQ(entryFor(result, second)->detail,
            "No Finder metadata was committed: Finder did not restore the default icon for " + second + ".");
  EXPECT_TRUE(CapturedItem::matchesRestored(preFirst, snapshotter.capture(first)));

  // The removal adds an attribute of its own: not a partial clean-up, so nothing is restored automatically.
  result = coordinator({first, second}, {}, [&](const std::string& path) {
    // The seam does its work first and its answer is passed on, so the run is not told of the
    // extra attribute and has to notice it by itself.
    const bool removed = testing::seamFinderRemoval(path);
    if (path == second) platform::xattr::set(path, "intruder", Bytes{1, 2});
    return removed;
  }).run();
  EXPECT_EQ(entryFor(result, second)->status, EntryStatus::manualRecoveryRequired);
  EXPECT_EQ(entryFor(result, second)->detail,
            "Quillet could not prove automatic recovery for " + second + ". Preserve the recovery transaction. "
            "The cleanup target changed after it was inspected: " + second);
  EXPECT_EQ(entryFor(result, first)->status, EntryStatus::rolledBack) << "the earlier item is still restored";
  // One entry that needs manual recovery decides the state of the whole transaction, even though
  // the first item was restored.
  EXPECT_EQ(readManifest(*result.recoveryDirectoryPath)["state"], "manualRecoveryRequired");
  EXPECT_TRUE(CapturedItem::matchesRestored(preFirst, snapshotter.capture(first)));
  // Undoes by hand what the run left: the foreign attribute goes, and the fork and the Finder
  // information come back from the capture. Without them the item would no longer be flagged, and
  // the next part would have nothing to remove.
  platform::xattr::remove(second, "intruder");
  platform::xattr::set(second, kResourceForkName, *findXattr(preSecond.xattrs, kResourceForkName));
  platform::xattr::set(second, kFinderInfoName, *preSecond.finderInfo());
  ASSERT_EQ(snapshotter.capture(second), preSecond);

  result = coordinator({first, second}, {}, [&](const std::string& path) {
    const bool removed = testing::seamFinderRemoval(path);
    // The icon flag is cleared as it should be, but the item's other flag goes with it. The proof
    // fails, yet nothing foreign was added, so the run may still restore the item by itself.
    if (path == second) platform::xattr::set(path, kFinderInfoName, finderInfo(0));  // lost another Finder flag
    return removed;
  }).run();
  const EntryResult* own = entryFor(result, second);
  EXPECT_EQ(own->status, EntryStatus::rolledBack);
  // The item whose own removal failed gets this wording; items that were cleaned earlier and then
  // restored get the one about the recovery transaction.
  EXPECT_EQ(own->detail, "Quillet restored " + second + " after Finder cleanup failed: The cleanup target changed after it was inspected: " + second);
  EXPECT_EQ(entryFor(result, first)->status, EntryStatus::rolledBack);
  EXPECT_TRUE(CapturedItem::matchesRestored(preSecond, snapshotter.capture(second)));
  EXPECT_TRUE(CapturedItem::matchesRestored(preFirst, snapshotter.capture(first)));
}

TEST_F(LegacyCleanupRunTest, ACarrierThatFinderLeftIsRemovedOnlyWhenLegacy) {
  const std::string folder = testing::makeLegacyFolder(desktop() / "F", 1);
  CleanupRunResult result = coordinator({folder}).run();  // the seam Finder leaves the carrier
  // The item counts as cleaned although the removal left the carrier, because the run takes a
  // legacy one away itself.
  EXPECT_EQ(entryFor(result, folder)->status, EntryStatus::cleaned) << entryFor(result, folder)->detail.value_or("");
  EXPECT_FALSE(fs::exists(fs::path(folder) / kIconCarrierName));

  const std::string other = testing::makeLegacyFolder(desktop() / "G", 2);
  // Opening the stream empties the existing file, so the carrier keeps its name but no longer
  // holds the data it was made with.
  std::ofstream(fs::path(other) / kIconCarrierName) << "user bytes";
  // Captured after the overwrite, so the restored folder must still have the user's bytes in its
  // carrier.
  const CapturedItem pre = snapshotter.capture(other);
  result = coordinator({other}).run();
  EXPECT_EQ(entryFor(result, other)->status, EntryStatus::rolledBack);
  EXPECT_EQ(entryFor(result, other)->detail,
            "Quillet restored " + other + " after Finder cleanup failed: Finder left an ambiguous Icon carriage file in " + other + "; cleanup stopped.");
  EXPECT_TRUE(CapturedItem::matchesRestored(pre, snapshotter.capture(other)));
}

TEST_F(LegacyCleanupRunTest, OverridesAreRetiredAndAStoreChangedMeanwhileRollsBack) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  const CapturedItem pre = snapshotter.capture(file);
  const rules::ItemIconOverride override = legacyOverrideFor(pre);
  saveStore({override});
  // Keeps the store's raw bytes from before the run, for comparison with the copy in the
  // transaction.
  const rules::AppearanceMaintenanceState original = store().persistence->loadMaintenanceState();

  // Someone edits the store between preflight and retirement.
  const auto hook = [&](const std::string&) {
    // Adds an override for another object under another path and leaves the legacy one as it is.
    // The run must treat the store as changed all the same, and not retire its override on top of
    // an edit it has not seen.
    auto persistence = store().persistence;
    rules::AppearanceSnapshot snapshot = persistence->load();
    snapshot.itemOverrides.push_back(legacyOverrideFor(snapshotter.capture((dir.path() / "home").string()), "b"));
    snapshot.itemOverrides.back().pathHint = "/elsewhere";
    persistence->save(snapshot, snapshot.revision);
  };
  CleanupRunResult result = coordinator({file}, {store()}, testing::seamFinderRemoval, hook).run();
  EXPECT_EQ(entryFor(result, file)->status, EntryStatus::rolledBack) << entryFor(result, file)->detail.value_or("");
  EXPECT_TRUE(CapturedItem::matchesRestored(pre, snapshotter.capture(file)));
  nlohmann::json manifest = readManifest(*result.recoveryDirectoryPath);
  EXPECT_EQ(manifest["state"], "rolledBack");
  // The key is absent because the store was not retired in this run.
  EXPECT_FALSE(manifest["appearanceStores"][0].contains("retiredSnapshot"));
  // The archived copy matches the bytes from before the hook's edit, so it was taken before the
  // item's turn came.
  EXPECT_EQ(testing::sha256sumOf(fs::path(*result.recoveryDirectoryPath) / "appearance-0-primary.json"),
            platform::sha256Hex(platform::ByteView(*original.primaryData)));

  // Undisturbed: the override goes with the metadata.
  saveStore({override});
  result = coordinator({file}, {store()}).run();
  EXPECT_EQ(entryFor(result, file)->status, EntryStatus::cleaned) << entryFor(result, file)->detail.value_or("");
  EXPECT_TRUE(store().persistence->load().itemOverrides.empty());
  manifest = readManifest(*result.recoveryDirectoryPath);
  EXPECT_EQ(manifest["state"], "completed");
  // expectedOverrides lists what the run set out to retire and retiredSnapshot what the store held
  // afterwards: one override, then none.
  EXPECT_EQ(manifest["appearanceStores"][0]["expectedOverrides"].size(), 1u);
  EXPECT_EQ(manifest["appearanceStores"][0]["retiredSnapshot"]["itemOverrides"], nlohmann::json::array());
}

TEST_F(LegacyCleanupRunTest, StoreRefusalsAndRuleConflicts) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  const CapturedItem pre = snapshotter.capture(file);
  // It claims the same file and path as a legacy override but has an icon from the library, so it
  // counts as a later choice and has to be kept.
  rules::ItemIconOverride newer = legacyOverrideFor(pre);
  newer.icon = rules::RuleIconReference::libraryIcon("lib");
  rules::ItemIconOverride replaced = legacyOverrideFor(pre);
  // With an inode one higher than the file's, the override belongs to some other file at the same
  // path.
  std::get<rules::RuleTargetIdentity::FileSystem>(replaced.targetIdentity.value).inode += 1;
  rules::ItemIconOverride upper = legacyOverrideFor(pre);
  // A reference into upper, so that the assignment after the loop changes the override itself.
  auto& asset = std::get<rules::RuleIconReference::ManagedAsset>(upper.icon.value);
  std::string name = asset.filename.str();
  // The loop covers the whole name, so the letters e, a and c of the prefix change along with the
  // digits: legacy-ca978112ca1bbdcafac2.png becomes lEgACy-CA978112CA1BBDCAFAC2.png. Such a name
  // must not pass for a legacy one.
  for (char& c : name) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  asset.filename = rules::Text(name);
  // An active ledger record that ties the same file to a theme. It stops the clean-up even though
  // the override saved beside it is a legacy one that could be retired.
  rules::AppliedTargetRecord themed;
  themed.targetIdentity = legacyOverrideFor(pre).targetIdentity;
  themed.targetKind.value = rules::RuleTargetKind::File{};
  themed.icon = rules::RuleIconReference::libraryIcon("lib");
  themed.pathHint = file;
  themed.source.value = rules::ResolvedRuleSource::Theme{1, "1", "x"};
  themed.status = rules::AppliedTargetStatus::active();
  struct Case {
    const char* what;
    std::vector<rules::ItemIconOverride> overrides;
    std::vector<rules::AppliedTargetRecord> ledger;
    EntryStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"a newer override", {newer}, {}, EntryStatus::rejected, "A newer direct icon choice exists for " + file + "; it was preserved."},
      {"a replaced file", {replaced}, {}, EntryStatus::changedExternally, "The cleanup target changed after it was inspected: " + file},
      {"an upper-case legacy name", {upper}, {}, EntryStatus::rejected, "A newer direct icon choice exists for " + file + "; it was preserved."},
      {"a theme's ledger record", {legacyOverrideFor(pre)}, {themed}, EntryStatus::ruleConflict,
       "An active icon rule (saved inherited ownership) still applies to " + file + "; the rule was preserved and cleanup stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the overrides and the ledger of the case before, so that only this case's records
    // are in the store.
    saveStore(c.overrides, c.ledger);
    const CleanupRunResult result = coordinator({file}, {store()}).run();
    EXPECT_EQ(entryFor(result, file)->status, c.status);
    EXPECT_EQ(entryFor(result, file)->detail, c.message);
    // Whatever the status, a refusal must leave the item exactly as it was.
    EXPECT_EQ(snapshotter.capture(file), pre);
  }
  // Two legacy overrides for one path make the store ambiguous: every path fails with its message.
  rules::ItemIconOverride twin = legacyOverrideFor(pre, "y");
  // The seeds give the two overrides different icons and the inode gives them different
  // identities, while the path stays the same for both.
  std::get<rules::RuleTargetIdentity::FileSystem>(twin.targetIdentity.value).inode += 7;
  saveStore({legacyOverrideFor(pre, "x"), twin});
  CleanupRunResult result = coordinator({file}, {store()}).run();
  EXPECT_EQ(entryFor(result, file)->status, EntryStatus::failed);
  EXPECT_EQ(entryFor(result, file)->detail, "The Appearance store has unsafe ownership or contents: " + storeDirectory().string());
  // This covers every run of the test: none of them got as far as a transaction.
  EXPECT_TRUE(transactions().empty());
}

TEST_F(LegacyCleanupRunTest, AUserRuleThatStillAppliesIsAConflict) {
  const std::string folder = testing::makeLegacyFolder(desktop() / "F", 1);
  const CapturedItem pre = snapshotter.capture(folder);
  auto persistence = store().persistence;
  rules::AppearanceSnapshot snapshot = persistence->load();
  snapshot.itemOverrides = {legacyOverrideFor(pre)};
  // The rule matches all folders and therefore this one. The legacy override alone would not stand
  // in the way, as the second half shows.
  rules::IconRule rule;
  rule.id = rules::UUID::random();
  rule.matcher = rules::RuleMatcher::allFolders();
  rule.icon = rules::RuleIconReference::libraryIcon("lib");
  snapshot.userRules = {rule};
  persistence->save(snapshot, snapshot.revision);
  CleanupRunResult result = coordinator({folder}, {store()}).run();
  EXPECT_EQ(entryFor(result, folder)->status, EntryStatus::ruleConflict);
  EXPECT_EQ(entryFor(result, folder)->detail, "An active icon rule (user rule " + rule.id.string() + ") still applies to " +
                                                  folder + "; the rule was preserved and cleanup stopped.");
  // With the rule disabled only the legacy override claims the folder, and it goes.
  snapshot = persistence->load();
  snapshot.userRules[0].isEnabled = false;
  // Saved against the revision of the load just made, not against the one from before the first
  // save.
  persistence->save(snapshot, snapshot.revision);
  // The last argument leaves out the historical evidence, so that the override is the only thing
  // that marks the folder as Quillet's.
  result = coordinator({folder}, {store()}, testing::seamFinderRemoval, {}, false).run();
  EXPECT_EQ(entryFor(result, folder)->status, EntryStatus::cleaned) << "the override alone is ownership evidence";
  EXPECT_TRUE(persistence->load().itemOverrides.empty());
}

TEST_F(LegacyCleanupRunTest, UnsafeStoreDirectoriesFailTheWholeRun) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  const CapturedItem pre = snapshotter.capture(file);
  // The link's target is an ordinary directory of the current user, so it is the link alone that
  // gets refused.
  fs::create_directories(dir.path() / "real-store");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a directory", [&] { fs::create_directory_symlink(dir.path() / "real-store", storeDirectory()); }},
      {"a file", [&] { std::ofstream(storeDirectory()) << "x"; }},
      {"another owner's directory", [&] {
         fs::create_directories(storeDirectory());
         // Needs root's rights, as in the preflight test. Inside the lambda ASSERT_EQ leaves only
         // the lambda, and the loop goes on to the run.
         ASSERT_EQ(::chown(storeDirectory().c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before made. On a link remove_all takes away the link and not the
    // directory behind it, and a path that does not exist is no error.
    fs::remove_all(storeDirectory());
    c.make();
    const CleanupRunResult result = coordinator({file}, {store()}).run();
    EXPECT_EQ(entryFor(result, file)->status, EntryStatus::failed);
    EXPECT_EQ(entryFor(result, file)->detail, "The Appearance store has unsafe ownership or contents: " + storeDirectory().string());
    // The store is judged before a transaction is begun, so the run has no directory to report.
    EXPECT_FALSE(result.recoveryDirectoryPath.has_value());
    EXPECT_EQ(snapshotter.capture(file), pre);
  }
  // A store that does not exist is left out, and not created.
  fs::remove_all(storeDirectory());
  const CleanupRunResult result = coordinator({file}, {store()}).run();
  EXPECT_EQ(entryFor(result, file)->status, EntryStatus::cleaned);
  EXPECT_FALSE(fs::exists(storeDirectory()));
  // The store was passed in but does not exist, so the manifest lists none.
  EXPECT_EQ(readManifest(*result.recoveryDirectoryPath)["appearanceStores"], nlohmann::json::array());
}

TEST_F(LegacyCleanupRunTest, AHostileObjectAtTheLockNameIsMovedAsideAndTheRunGoesOn) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  // A directory cannot serve as the lock file, and with something inside it a plain rmdir would
  // not clear it away either.
  fs::create_directories(recovery() / "legacy-finder-items.lock" / "inside");
  const auto log = std::make_shared<platform::CapturingLogSink>();
  const auto previousSink = platform::Logger::setSink(log);
  const CleanupRunResult result = coordinator({file}).run();
  // Put back before the first ASSERT, so that a failure there does not leave later tests logging
  // into this sink.
  platform::Logger::setSink(previousSink);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].status, EntryStatus::cleaned) << result.entries[0].detail.value_or("");
  // symlink_status does not follow a link, so only a real file under the lock's name passes.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(recovery() / "legacy-finder-items.lock")));
  int movedAside = 0;
  for (const auto& entry : fs::directory_iterator(recovery())) {
    // Skips the new lock file and the transaction, which share the folder with the directory that
    // was moved.
    if (!entry.path().filename().string().starts_with("legacy-finder-items.lock.unsafe-")) continue;
    ++movedAside;
    EXPECT_TRUE(fs::exists(entry.path() / "inside")) << "the directory is kept whole";
    EXPECT_TRUE(log->contains("it was moved aside as " + entry.path().filename().string())) << "the repair is logged";
  }
  // Exactly one: the run moved the object once and then worked with the lock file it made.
  EXPECT_EQ(movedAside, 1);
}

}  // namespace
}  // namespace quillet::legacy
