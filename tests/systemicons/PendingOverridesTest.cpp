/*
 * Follows an override through its life: an image is staged under a token, then committed to a
 * record or discarded, and the record later moves between states until it is restored or removed.
 * Each step goes through the store's public calls, and the outcome is read back by a new load, by
 * the files in the directory or by the revision, which tells whether a call saved anything. An
 * identifier can have one pending override at a time, so a test must commit or discard before it
 * stages again. Two tests run with changes saved whole and with changes recorded in a separate
 * file, and the last replaces file system calls to make the clean-up fail.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;
using State = SystemIconOverrideRecord::State;
using Token = SystemIconOverrideStagingToken;

// The identifier of the application that the world installs at world.editor; staging checks that
// the two belong together.
const std::string kEditor = "com.example.Editor";

class PendingOverridesTest : public ::testing::Test {
 protected:
  OverrideStoreWorld world;
  // Looks the store up on each call, so the helpers follow a test that puts another store into the
  // world.
  const Store& store() { return *world.store; }
  // Computed from the application at its present path, so it is asked for again at each use and
  // not kept.
  std::string tgi() {
    return SystemIconService::targetGenerationIdentifier(world.editor.string(), kEditor, world.home(), world.paths());
  }
  Token stage(const platform::Bytes& image) { return store().stagePendingOverride(image, kEditor, world.editor.string(), tgi()); }
  // A load is not purely a read: it may normalise the state and save it, which raises the
  // revision. Tests that count saves therefore take their starting value from a load.
  SystemIconOverrideSnapshot load() { return store().loadSnapshot().first; }
  std::uint64_t revision() { return load().revision; }
  std::vector<std::string> pngFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(world.directory()))
      if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each test of the table runs on a store that saves every change whole and on one that records the changes of
// staging and commit (never folded within the test).
constexpr std::int64_t kSavedWhole = 0, kRecorded = std::int64_t{1} << 40;

TEST_F(PendingOverridesTest, StageThenCommitMakesAnActiveRecordAndReplacesTheOldAsset) {
  for (std::int64_t foldBytes : {kSavedWhole, kRecorded}) {
    SCOPED_TRACE(foldBytes);
    fs::remove_all(world.directory());
    // The mirror and the legacy dictionary live outside the directory. If they stayed, the store
    // of the second round would load the overrides of the first.
    world.defaults->setValues({}, {kOverrideSnapshotDefaultsKey, kLegacyOverridesDefaultsKey});
    world.store = world.makeStore(std::string("orvex.Quillet"), foldBytes);
    // The two colours give different bytes, and so different digests, for images of the same size.
    const platform::Bytes first = pngBytes(64, 64, 0x112233), second = pngBytes(64, 64, 0x445566);
    Token a = stage(first);
    EXPECT_TRUE(Store::isCanonicalStagingToken(a.rawValue));
    auto pending = store().pendingOverride(kEditor);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->token, a);
    EXPECT_EQ(pending->applicationURL, world.editor.string());
    EXPECT_EQ(pending->imageURL, (world.directory() / ("system-icon-" + a.rawValue + ".png")).string());
    EXPECT_EQ(pending->assetSHA256, Store::assetDigest(first));
    EXPECT_EQ(pending->assetByteCount, static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(pending->targetGenerationIdentifier, tgi());
    EXPECT_EQ(pending->state, SystemIconOverridePending::State::pending);
    // A staged override does not count as saved; only the commit turns it into a record.
    EXPECT_FALSE(SystemIconService::isSavedOverrideActive(store(), kEditor));

    EXPECT_TRUE(store().commitOverride(kEditor, a));
    EXPECT_TRUE(SystemIconService::isSavedOverrideActive(store(), kEditor));
    EXPECT_FALSE(store().pendingOverride(kEditor).has_value());
    Token b = stage(second);
    EXPECT_TRUE(store().commitOverride(kEditor, b));
    auto snapshot = load();
    EXPECT_EQ(snapshot.records.at(kEditor),
              (SystemIconOverrideRecord{world.editor.string(), "system-icon-" + b.rawValue + ".png", State::active}));
    // Replacing the first asset queued its name, and the clean-up in the same commit deleted the
    // file and emptied the queue.
    EXPECT_TRUE(snapshot.pendingDeletionFilenames.empty());
    EXPECT_EQ(pngFiles(), std::vector<std::string>{"system-icon-" + b.rawValue + ".png"});
    // The clean-up after the commit saved once more: the backup holds the state before that save (the records
    // leave the documents as the first staging wrote them).
    auto backup = Store::decodeSnapshot(readBytes(world.directory() / "manifest-v1.backup.json"));
    ASSERT_TRUE(backup.has_value());
    if (foldBytes == kSavedWhole) {
      // The last save only settled the deletion queue, so the backup is one revision behind and
      // its records are already the same.
      EXPECT_EQ(backup->revision + 1, snapshot.revision);
      EXPECT_EQ(backup->records, snapshot.records);
    } else {
      // The first staging wrote both documents at revision 1. Later stagings and commits went to
      // the change records, so neither document has moved since.
      EXPECT_EQ(backup->revision, 1u);
      EXPECT_EQ(readText(world.directory() / "manifest-v1.json"), readText(world.directory() / "manifest-v1.backup.json"));
      EXPECT_TRUE(fs::exists(world.directory() / "manifest-v1.changes"));
    }
    EXPECT_EQ(*store().savedOverrideImageURL(kEditor), world.directory() / ("system-icon-" + b.rawValue + ".png"));
  }
}

TEST_F(PendingOverridesTest, StagingTwiceConflictsAndLeavesTheFirstUntouched) {
  Token a = stage(pngBytes(8, 8));
  const auto before = load();
  // The second image differs from the first, which makes no difference: a pending override blocks
  // any other for the same identifier until it is settled.
  EXPECT_EQ(storeErrorKind([&] { stage(pngBytes(9, 9)); }), StoreError::Kind::stagingConflict);
  EXPECT_EQ(load(), before);
  // The refused staging leaves no image file of its own behind.
  EXPECT_EQ(pngFiles(), std::vector<std::string>{"system-icon-" + a.rawValue + ".png"});
}

TEST_F(PendingOverridesTest, StagingChecksItsArgumentsBeforeTouchingTheStore) {
  platform::Bytes tooLarge = pngBytes(8, 8);
  // One byte over 16 MiB (16 * 1024 * 1024 = 16,777,216). The zeros follow a valid PNG, so the
  // size is the only thing wrong with it.
  tooLarge.resize(16'777'217, 0);
  std::string upper = tgi();
  // A generation identifier with an upper-case digit is refused, not converted to lower case.
  upper[0] = 'A';
  // A real application whose own identifier is not the editor's, so the path is valid but does not
  // match the identifier passed with it.
  fs::path other = world.makeApplication(world.applications(), "Other", "com.example.Renamed");
  // Each case has one wrong argument and is otherwise valid, so the kind of the error shows which
  // check refused it. The 4097-pixel image is small in bytes and fails by its width.
  const std::pair<StoreError::Kind, std::function<void()>> cases[] = {
      {StoreError::Kind::invalidImageData, [&] { stage(platform::Bytes{}); }},
      {StoreError::Kind::invalidImageData, [&] { stage(tooLarge); }},
      {StoreError::Kind::invalidImageData, [&] { stage(pngBytes(4097, 4)); }},
      {StoreError::Kind::invalidApplicationURL,
       [&] { store().stagePendingOverride(pngBytes(8, 8), kEditor, "https://example.com/Editor.app", tgi()); }},
      {StoreError::Kind::invalidApplicationURL,
       [&] { store().stagePendingOverride(pngBytes(8, 8), kEditor, world.editor.string(), upper); }},
      {StoreError::Kind::invalidApplicationURL,
       [&] { store().stagePendingOverride(pngBytes(8, 8), kEditor, other.string(), tgi()); }},
      {StoreError::Kind::invalidBundleIdentifier,
       [&] { store().stagePendingOverride(pngBytes(8, 8), "Editor", world.editor.string(), tgi()); }},
  };
  for (const auto& [kind, call] : cases) EXPECT_EQ(storeErrorKind(call), kind);
  // No manifest exists after any of the refusals, so none of them saved a change.
  EXPECT_FALSE(fs::exists(world.directory() / "manifest-v1.json"));
}

TEST_F(PendingOverridesTest, CommitRefusesAChangedAssetAWrongTokenAndAConfirmedRollback) {
  Token a = stage(pngBytes(8, 8));
  // A well-formed token that is not the staged one gives false and no exception, and the pending
  // override stays.
  EXPECT_FALSE(store().commitOverride(kEditor, Token{"1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}));
  const fs::path asset = world.directory() / ("system-icon-" + a.rawValue + ".png");
  // Still a valid PNG with the same dimensions, but its digest no longer matches the one recorded
  // at staging.
  writeBytes(asset, pngBytes(8, 8, 0xff0000));
  EXPECT_FALSE(store().commitOverride(kEditor, a));
  EXPECT_TRUE(store().pendingOverride(kEditor).has_value());
  // The failed commit kept the pending override. Without this discard, the next staging would
  // throw stagingConflict.
  EXPECT_TRUE(store().discardPendingOverride(kEditor, a));

  Token b = stage(pngBytes(8, 8));
  // Without a generation identifier, the token alone decides. After the confirmation the override
  // is still pending, but it can no longer be committed.
  EXPECT_TRUE(store().markPendingFinderRollbackConfirmed(kEditor, b, std::nullopt));
  EXPECT_EQ(store().pendingOverride(kEditor)->state, SystemIconOverridePending::State::finderRollbackConfirmed);
  EXPECT_FALSE(store().commitOverride(kEditor, b));
}

// The image check of a commit is left out only for bytes this store itself checked when it staged them: a
// staged file whose record names bytes that are no image (another process staged and changed it) is refused,
// and a valid image another process staged is committed.
TEST_F(PendingOverridesTest, CommitChecksTheImageOfBytesThisStoreDidNotStage) {
  // This store has checked images before (a staging and commit of its own).
  ASSERT_TRUE(store().commitOverride(kEditor, stage(pngBytes(8, 8, 0x00ff00))));
  // A second store over the same directory stands in for the other process; the first one has not
  // seen the bytes that it stages.
  const auto other = world.makeStore(std::string("orvex.Quillet"), std::nullopt);
  struct Case {
    const char* name;
    platform::Bytes onDisk;  // what the staged file holds when the commit reads it; its record names these bytes
    bool commits;
  };
  const std::string notAnImage = "these bytes are no image at all";
  const Case cases[] = {
      {"no image", platform::Bytes(notAnImage.begin(), notAnImage.end()), false},
      {"a valid image", pngBytes(8, 8, 0x0000ff), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Staging demands a valid image, so both cases start with one, and the file is replaced
    // afterwards.
    const Token token = other->stagePendingOverride(pngBytes(8, 8, 0xff00ff), kEditor, world.editor.string(), tgi());
    const fs::path asset = world.directory() / ("system-icon-" + token.rawValue + ".png");
    writeBytes(asset, c.onDisk);
    // Digest and byte count are rewritten to match the replaced file. The commit's comparison with
    // the record then succeeds, and only the check of the image itself can refuse the bytes.
    other->withManifestLock([&] {
      SystemIconOverrideSnapshot snapshot = other->loadNormalizedSnapshot().first;
      SystemIconOverridePendingRecord& record = snapshot.pendingOverrides.at(kEditor);
      record.assetSHA256 = Store::assetDigest(c.onDisk);
      record.assetByteCount = static_cast<std::int64_t>(c.onDisk.size());
      // The caller raises the revision, so that the edited state counts as newer than the copies
      // saved before it.
      ++snapshot.revision;
      other->saveSnapshot(snapshot);
    });
    EXPECT_EQ(store().commitOverride(kEditor, token), c.commits);
    EXPECT_EQ(store().pendingOverride(kEditor).has_value(), !c.commits);
    if (!c.commits) {
      // Clears the refused override so that the next case can stage for the same identifier.
      ASSERT_TRUE(store().discardPendingOverride(kEditor, token));
    }
  }
}

TEST_F(PendingOverridesTest, DiscardNeedsTheTokenAndDeletesThePendingAsset) {
  Token a = stage(pngBytes(8, 8));
  const std::uint64_t before = revision();
  // A wrong token changes nothing, and the equal revision shows that nothing was saved either.
  EXPECT_FALSE(store().discardPendingOverride(kEditor, Token{"1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}));
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(store().discardPendingOverride(kEditor, a));
  EXPECT_TRUE(pngFiles().empty());
  EXPECT_TRUE(load().pendingOverrides.empty());
}

TEST_F(PendingOverridesTest, RollbackConfirmationSavesOnceAndChecksTheGeneration) {
  Token a = stage(pngBytes(8, 8));
  const std::uint64_t staged = revision();
  EXPECT_TRUE(store().markPendingFinderRollbackConfirmed(kEditor, a, tgi()));
  EXPECT_EQ(revision(), staged + 1);
  // Confirming again succeeds without a save, so a caller can repeat the call: the revision stays
  // at staged + 1.
  EXPECT_TRUE(store().markPendingFinderRollbackConfirmed(kEditor, a, tgi()));
  EXPECT_EQ(revision(), staged + 1);
  // Sixty-four zeros are well formed but name another generation, so the answer is false. A
  // malformed identifier such as "XYZ" throws instead.
  EXPECT_FALSE(store().markPendingFinderRollbackConfirmed(kEditor, a, std::string(64, '0')));
  EXPECT_EQ(storeErrorKind([&] { store().confirmPendingFinderRollback(kEditor, a, std::string("XYZ")); }),
            StoreError::Kind::invalidApplicationURL);
}

TEST_F(PendingOverridesTest, VerificationComparesTheStagedOrSavedOverride) {
  const platform::Bytes image = pngBytes(8, 8);
  Token a = stage(image);
  // With a token, the staged override is compared. The calls after this one change one argument
  // each, the image, the generation, the path or the identifier, and each change alone makes the
  // answer false.
  EXPECT_TRUE(store().verifyPendingRecoveryState(kEditor, world.editor.string(), image, tgi(), a, State::active));
  EXPECT_FALSE(store().verifyPendingRecoveryState(kEditor, world.editor.string(), pngBytes(8, 8, 1), tgi(), a, State::active));
  EXPECT_FALSE(store().verifyPendingRecoveryState(kEditor, world.editor.string(), image, std::string(64, '0'), a, State::active));
  EXPECT_FALSE(store().verifyPendingRecoveryState(kEditor, "/Applications/Other.app", image, tgi(), a, State::active));
  // An invalid identifier gives false here, whereas staging throws for one.
  EXPECT_FALSE(store().verifyPendingRecoveryState("bad", world.editor.string(), image, tgi(), a, State::active));
  EXPECT_TRUE(store().commitOverride(kEditor, a));
  // Without a token, the saved record is compared. Its generation does not matter, so the zeros
  // that failed before the commit pass now, while the state must still match.
  EXPECT_TRUE(store().verifyPendingRecoveryState(kEditor, world.editor.string(), image, std::string(64, '0'), std::nullopt,
                                                 State::active));
  EXPECT_FALSE(store().verifyPendingRecoveryState(kEditor, world.editor.string(), image, tgi(), std::nullopt,
                                                  State::pendingRestore));
}

TEST_F(PendingOverridesTest, RecordStateMovesFollowTheirTable) {
  // Both moves need something to act on; with neither a record nor a pending override they return
  // false.
  EXPECT_FALSE(store().markPendingSafetyRestore(kEditor));
  EXPECT_FALSE(store().markPendingRestore(kEditor));
  Token a = stage(pngBytes(8, 8));
  ASSERT_TRUE(store().commitOverride(kEditor, a));
  // From the active state there is nothing to finish or to reactivate: markPendingSafetyRestore
  // has to come first.
  EXPECT_FALSE(store().markSafetyRestored(kEditor));
  EXPECT_FALSE(store().reactivatePendingSafetyRestore(kEditor));
  EXPECT_TRUE(store().markPendingSafetyRestore(kEditor));
  const std::uint64_t marked = revision();
  // Marking a state that already holds returns true and saves nothing.
  EXPECT_TRUE(store().markPendingSafetyRestore(kEditor));
  EXPECT_EQ(revision(), marked);
  EXPECT_TRUE(store().reactivatePendingSafetyRestore(kEditor));
  EXPECT_EQ(load().records.at(kEditor).state, State::active);
  EXPECT_TRUE(store().markPendingSafetyRestore(kEditor));
  EXPECT_TRUE(store().markSafetyRestored(kEditor));
  EXPECT_TRUE(store().markSafetyRestored(kEditor));
  EXPECT_EQ(load().records.at(kEditor).state, State::safetyRestored);
  // An ordinary restore can still follow a finished safety restore. The reverse is refused: a
  // record in pendingRestore does not go back to the safety path.
  EXPECT_TRUE(store().markPendingRestore(kEditor));
  EXPECT_EQ(load().records.at(kEditor).state, State::pendingRestore);
  EXPECT_FALSE(store().markPendingSafetyRestore(kEditor));
  // The record is in pendingRestore and still counts here, so this answer must not be taken to
  // mean State::active.
  EXPECT_TRUE(SystemIconService::isSavedOverrideActive(store(), kEditor));
  // Only active records reach the dictionary of earlier versions.
  EXPECT_TRUE(world.defaults->dictionary("systemIconOverrides")->empty());
}

// There is no record yet when the restore is marked. One is made from the application path and the
// asset of the pending override, so the staged file stays in use and is not deleted.
TEST_F(PendingOverridesTest, MarkingARestoreTurnsAPendingOverrideIntoARecord) {
  Token a = stage(pngBytes(8, 8));
  EXPECT_TRUE(store().markPendingRestore(kEditor));
  auto snapshot = load();
  EXPECT_TRUE(snapshot.pendingOverrides.empty());
  EXPECT_EQ(snapshot.records.at(kEditor),
            (SystemIconOverrideRecord{world.editor.string(), "system-icon-" + a.rawValue + ".png", State::pendingRestore}));
}

TEST_F(PendingOverridesTest, RemovalAlwaysSavesAndQueuesTheIdentifierImage) {
  store().loadSnapshot();
  const std::uint64_t before = revision();
  writeBytes(world.directory() / "com.example.Gone.png", pngBytes(8, 8));
  // Nothing is recorded for this identifier, but an image with its name lies in the directory; the
  // removal queues that name all the same.
  store().removeOverride("com.example.Gone");
  EXPECT_EQ(revision(), before + 2);  // the removal and the clean-up of its queue
  EXPECT_FALSE(fs::exists(world.directory() / "com.example.Gone.png"));
  EXPECT_TRUE(load().pendingDeletionFilenames.empty());
}

TEST_F(PendingOverridesTest, MovedApplicationsAreFollowedAndDeletedOnesKept) {
  Token a = stage(pngBytes(8, 8));
  ASSERT_TRUE(store().commitOverride(kEditor, a));
  const fs::path moved = fs::path(world.home()) / "Applications" / "Editor.app";
  fs::rename(world.editor, moved);
  // The recorded path no longer exists, so the store finds the application again through the
  // resolver.
  world.resolverAnswers[kEditor] = moved.string();
  EXPECT_EQ(store().savedApplicationURL(kEditor), moved.string());
  // The lookup also saved the new path, so it is a call that can change the manifest.
  EXPECT_EQ(load().records.at(kEditor).applicationPath, moved.string());

  fs::remove_all(moved);
  EXPECT_FALSE(store().savedApplicationURL(kEditor).has_value());
  // When the application cannot be found, the answer is empty but the record keeps its last path,
  // so the override is not forgotten.
  EXPECT_EQ(load().records.at(kEditor).applicationPath, moved.string());
}

TEST_F(PendingOverridesTest, RestoreInventoryListsEachApplicationOnceAndRestoreAllMarksThemAll) {
  // With nothing to restore, the call returns an empty inventory and writes no manifest.
  EXPECT_EQ(store().prepareRestoreAll(), SystemIconOverrideRestoreInventory{});
  EXPECT_FALSE(fs::exists(world.directory() / "manifest-v1.json"));

  Token a = stage(pngBytes(8, 8));
  ASSERT_TRUE(store().commitOverride(kEditor, a));
  // The editor now has a record and a pending override at once, while the other application has
  // only a pending one.
  Token b = stage(pngBytes(8, 8, 0x0000ff));
  fs::path other = world.makeApplication(world.applications(), "Other", "com.example.Other");
  Token c = store().stagePendingOverride(pngBytes(8, 8, 0x00ff00), "com.example.Other", other.string(),
                                         SystemIconService::targetGenerationIdentifier(other.string(), "com.example.Other",
                                                                                       world.home(), world.paths()));
  // Removed after staging, because staging needs the application to be there. The path no longer
  // leads to it and the resolver has no answer, so it is listed as unresolved.
  fs::remove_all(other);

  SystemIconOverrideRestoreInventory expected;
  // The editor appears once, with its record as the origin and not the pending override.
  expected.candidates = {{kEditor, world.editor.string(), SystemIconOverrideRestoreCandidate::Origin::record(State::active)}};
  expected.unresolvedBundleIdentifiers = {"com.example.Other"};
  EXPECT_EQ(store().restoreInventory(), expected);
  // The inventory is taken before the marking, so it still gives the editor's state as active
  // although the record is in pendingRestore afterwards.
  EXPECT_EQ(store().prepareRestoreAll(), expected);

  auto snapshot = load();
  EXPECT_TRUE(snapshot.pendingOverrides.empty());
  EXPECT_EQ(snapshot.records.at(kEditor).state, State::pendingRestore);
  // The existing record keeps its own asset. The pending image b is dropped and its file deleted,
  // whereas c becomes the asset of a new record.
  EXPECT_EQ(snapshot.records.at(kEditor).assetFilename, "system-icon-" + a.rawValue + ".png");
  EXPECT_EQ(snapshot.records.at("com.example.Other"),
            (SystemIconOverrideRecord{other.string(), "system-icon-" + c.rawValue + ".png", State::pendingRestore}));
  EXPECT_FALSE(fs::exists(world.directory() / ("system-icon-" + b.rawValue + ".png")));
}

// Fails the rename that replaces the primary manifest from the second one on, so a clean-up save after a
// durable change fails while the change itself went through.
int failingSecondPrimaryRename(int fromFd, const char* from, int toFd, const char* to);
// Global because the replacement is a plain function pointer and can capture nothing; the test
// sets it to 0 before each use.
int primaryRenames = 0;
int failingSecondPrimaryRename(int fromFd, const char* from, int toFd, const char* to) {
  // The name is relative to the directory descriptor, so a bare file name is compared. Only
  // renames to the primary are counted: the first passes and later ones fail.
  if (std::strcmp(to, "manifest-v1.json") == 0 && ++primaryRenames >= 2) {
    // A failing system call reports its reason through errno, so the replacement sets it before
    // returning -1.
    errno = EIO;
    return -1;
  }
  return library::testing::systemFileSystemCalls().renameat(fromFd, from, toFd, to);
}

// Fails the unlink of every managed asset, so the clean-up after a recorded commit cannot delete the replaced one.
int failingAssetUnlink(int directoryFd, const char* path, int flags);
int assetUnlinks = 0;
int failingAssetUnlink(int directoryFd, const char* path, int flags) {
  // The prefix "system-icon-" has 12 characters. Other files are still deleted through the real
  // call.
  if (std::strncmp(path, "system-icon-", 12) == 0) {
    ++assetUnlinks;
    errno = EIO;
    return -1;
  }
  return library::testing::systemFileSystemCalls().unlinkat(directoryFd, path, flags);
}

TEST_F(PendingOverridesTest, ACommitThatIsDurableIsNotReportedAsFailedWhenItsCleanUpFails) {
  for (std::int64_t foldBytes : {kSavedWhole, kRecorded}) {
    SCOPED_TRACE(foldBytes);
    fs::remove_all(world.directory());
    world.defaults->setValues({}, {kOverrideSnapshotDefaultsKey, kLegacyOverridesDefaultsKey});
    world.store = world.makeStore(std::string("orvex.Quillet"), foldBytes);
    Token a = stage(pngBytes(8, 8));
    ASSERT_TRUE(store().commitOverride(kEditor, a));
    Token b = stage(pngBytes(8, 8, 0x00ff00));
    // Settles whatever the staging left over before the failing calls are installed, so the
    // counters see the commit alone.
    store().loadSnapshot();

    // Saved whole, the clean-up's save fails; recorded, the clean-up's deletion does.
    library::testing::FileSystemCalls calls;
    if (foldBytes == kSavedWhole) calls.renameat = failingSecondPrimaryRename;
    else calls.unlinkat = failingAssetUnlink;
    // Both counters keep their values between the rounds and would spoil the second one without a
    // reset.
    primaryRenames = 0;
    assetUnlinks = 0;
    auto previous = library::testing::setFileSystemCalls(calls);
    bool committed = false;
    // The expectation records an exception without leaving the test, so the real calls are put
    // back in any case.
    EXPECT_NO_THROW(committed = store().commitOverride(kEditor, b));
    // Must come before the next load, which has to be able to rename and delete in order to finish
    // the clean-up.
    library::testing::setFileSystemCalls(previous);
    EXPECT_TRUE(committed);
    if (foldBytes == kSavedWhole) {
      // The first rename stored the commit; the second belonged to the clean-up and failed.
      EXPECT_EQ(primaryRenames, 2);
    } else {
      // A single attempt, for the replaced asset; the failure is not retried within the commit.
      EXPECT_EQ(assetUnlinks, 1);
    }

    // The commit is on disk; the old asset's name waits in the queue and the next load settles it.
    auto snapshot = load();
    EXPECT_EQ(snapshot.records.at(kEditor).assetFilename, "system-icon-" + b.rawValue + ".png");
    EXPECT_TRUE(snapshot.pendingOverrides.empty());
    EXPECT_TRUE(snapshot.pendingDeletionFilenames.empty());
    // With the real calls back, the load has deleted the old image that the commit had to leave
    // behind.
    EXPECT_EQ(pngFiles(), std::vector<std::string>{"system-icon-" + b.rawValue + ".png"});
  }
}

}  // namespace
}  // namespace quillet::systemicons
