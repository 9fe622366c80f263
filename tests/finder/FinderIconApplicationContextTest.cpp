// The application-context rows of the capture and restore decision tables, and the relocation of a moved
// application's state. The item operations are faked (an application bundle stands still while its identity,
// custom-icon flag and current icon are set per case); the store reads and writes real state files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "FinderTestSupport.h"
#include "finder/FinderIconBackupStore.h"
#include "platform/Crypto.h"
#include "platform/FileSystemCalls.h"
#include "platform/Logger.h"
#include "support/PlantedEntries.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;
using Kind = FinderIconStoreError::Kind;

constexpr const char* kBundle = "com.example.demo";
constexpr const char* kOtherBundle = "com.example.other";

// Only the inode and the file type vary; device and birth time are fixed. So identity(10) and
// identity(11) stand for two items that differ in the inode alone, and the file type is a folder
// unless a caller asks for another one.
FinderItemIdentity identity(std::uint64_t inode, std::uint32_t fileType = kFileTypeDirectory) {
  return {7, inode, 1'700'000'000, 5, fileType};
}

// A context whose fingerprint describes the folder of the identity; generation tells Info.plist edits apart.
FinderIconApplicationContext contextFor(const FinderItemIdentity& id, const std::string& bundle, int generation) {
  // The first four generation fields are copied from the identity, so a context matches an item
  // just when it was built from that item's identity. The Info.plist fields come from the
  // generation number: 1 gives inode 1001 and modification time 1, 2 gives inode 1002 and time 2,
  // and the version digest differs too. Two generations of one folder therefore differ in the
  // Info.plist and version fields alone.
  FinderIconApplicationContext context;
  context.bundleIdentifier = bundle;
  auto& g = context.generation;
  g.deviceID = id.deviceID;
  g.inode = id.inode;
  g.birthTimeSeconds = id.birthTimeSeconds;
  g.birthTimeNanoseconds = id.birthTimeNanoseconds;
  g.infoPlistDeviceID = 7;
  g.infoPlistInode = 1000 + static_cast<std::uint64_t>(generation);
  g.infoPlistModificationTimeSeconds = generation;
  g.infoPlistModificationTimeNanoseconds = 0;
  g.versionMetadataSHA256 = platform::sha256Hex(std::string_view("version " + std::to_string(generation)));
  return context;
}

// Holds a faked item (current, shown) and a real store writing under a temporary root. A case sets
// the item up with startCase, writes a record or receipt to disk, calls the store, and then
// compares the answer, the state file and the number of icon changes with what its row expects.
class FinderIconApplicationContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root has a random name, so tests running side by side do not share state files.
    root = fs::temp_directory_path() / ("quillet-context-" + platform::makeUUIDString());
    fs::create_directories(root);
    // The third argument supplies the application context. It captures this and reads callContext
    // at each call, so a test can change the context after the store was built. A call without a
    // bundle identifier gets no context.
    store = std::make_unique<FinderIconBackupStore>(
        root / "FinderIconBackups", FinderIconBackupStore::defaultStateWriter,
        [this](const std::string&, const std::optional<std::string>& bundle) {
          return bundle ? callContext : std::optional<FinderIconApplicationContext>();
        });
    // Two different patterns, so that the digest of one can be told from the digest of the other;
    // the capture row with a foreign icon depends on this.
    installed = testing::pngBytes(testing::patternImage(16, 16, 1));
    original = testing::pngBytes(testing::patternImage(16, 16, 2));
  }
  void TearDown() override {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  FinderItemOperations operations() {
    FinderItemOperations ops;
    // The fakes read the members when they are called, not when operations() is built. An icon
    // change made by setIcon() is therefore seen by the next inspection within the same store
    // call.
    ops.inspect = [this](const std::string&) { return current; };
    ops.currentIcon = [this] { return shown; };
    return ops;
  }
  std::function<bool(const std::optional<platform::Bytes>&)> setIcon() {
    // Acts as the icon writer: a PNG sets the flag and the shown bytes, while no PNG clears the
    // flag and leaves the old bytes in shown. The count lets a test tell a restore that changed
    // the icon from one that found nothing to change.
    return [this](const std::optional<platform::Bytes>& png) {
      ++setIconCalls;
      current.hasCustomIcon = png.has_value();
      if (png) shown = *png;
      return true;
    };
  }
  // A fresh case: no state files, the application shown with or without a custom icon.
  void startCase(bool hasCustomIcon, bool isFolder) {
    // Removing the whole folder keeps one row's state out of the next. The rows then write their
    // record into a folder that does not exist yet, so they also rely on the store making it.
    fs::remove_all(root / "FinderIconBackups");
    setIconCalls = 0;
    showApplication(hasCustomIcon, isFolder ? kFileTypeDirectory : kFileTypeRegular);
  }
  // A backup of this path: of the current item or another one (inode 11), with or without a context of this
  // bundle or another, of the current generation (2) or an earlier one.
  FinderIconBackupRecord backupFor(bool sameItem, bool withContext, bool sameBundle, bool sameGeneration,
                                   bool hadCustomIcon) const {
    // Reads current.identity, so startCase has to run first; otherwise a record of the same item
    // would carry the identity of the previous row.
    FinderIconBackupRecord r;
    r.targetPath = path;
    r.identity = sameItem ? current.identity : identity(11);
    r.hadCustomIcon = hadCustomIcon;
    if (hadCustomIcon) r.originalIconPNG = original;
    // The record always names the installed image as the icon put there, whatever is shown at the
    // moment. A row gets a foreign icon by changing shown, not the record.
    r.installedIconPixelSHA256 = FinderIconBackupStore::pixelDigest(installed);
    // The context is built from the record's own identity, so a record of inode 11 has a context
    // of inode 11 and is consistent in itself. The bundle and generation flags have no effect when
    // withContext is false.
    if (withContext) r.applicationContext = contextFor(r.identity, sameBundle ? kBundle : kOtherBundle, sameGeneration ? 2 : 1);
    return r;
  }
  // The store error a call ends with, or nothing when it returns.
  static std::optional<Kind> errorOf(const std::function<void()>& call) {
    // Just the store's own error type is turned into a value. Another exception passes through and
    // fails the test instead of being taken for an expected refusal.
    try {
      call();
    } catch (const FinderIconStoreError& error) {
      return error.kind();
    }
    return std::nullopt;
  }
  // Drops the answer of the call, which suits the tests that expect an error; rows that expect
  // success call restorePreimage themselves to check its result.
  void restore() { store->restorePreimage(path, kBundle, false, operations(), setIcon()); }
  std::optional<FinderIconLoadedState> stored() { return store->readState(name, path); }
  // The current item is the application folder with inode 10, generation 2 (the call's context).
  void showApplication(bool hasCustomIcon, std::uint32_t fileType = kFileTypeDirectory) {
    // The context is derived from current.identity, so current must be assigned first. Tests that
    // need a mismatch overwrite callContext afterwards.
    current = {identity(10, fileType), hasCustomIcon};
    callContext = contextFor(current.identity, kBundle, 2);
    shown = hasCustomIcon ? installed : platform::Bytes{};
  }

  const std::string path = "/Applications/Demo.app";
  const std::string name = FinderIconBackupStore::stateFilename(path);  // after path, which it is made from
  fs::path root;
  std::unique_ptr<FinderIconBackupStore> store;
  // What the store is told about the application at its next call; empty until showApplication
  // sets it.
  std::optional<FinderIconApplicationContext> callContext;
  // The inspection answer and the shown bytes together are the state of the faked item. setIcon()
  // changes both, so they have to be reset together between cases.
  FinderInspection current;
  platform::Bytes shown, installed, original;
  int setIconCalls = 0;
};

// ---- Capture ----

TEST_F(FinderIconApplicationContextTest, CaptureRowsWithAnApplicationContext) {
  // kept returns the stored record unchanged, contextAdded returns it with the call's context
  // filled in, newCapture replaces it by a record of the current item, and error leaves the file
  // as it was.
  enum class Outcome { kept, contextAdded, newCapture, error };
  struct Row {
    const char* name;
    bool same;             // S: the record's identity is the current item's
    bool recordContext;    // RC
    bool sameBundle;       // B
    bool sameGeneration;   // G
    bool hadCustomIcon;    // H
    bool k;                // K: a custom icon is shown now
    bool currentIsFolder;  // with the record a folder, D
    bool installedShown;   // the icon shown is the one the record says was installed
    Outcome outcome;
    // Compared in the error rows alone, so the default has no meaning for the others.
    Kind error = Kind::invalidBackup;
  };
  // Example, "S RC B !G !H K": item and record both have inode 10, the record's context is
  // generation 1 and the call's is 2, and the shown icon has the digest the record names. The old
  // preimage had no custom icon, so a new capture for generation 2 is expected. With hadCustomIcon
  // true the same mismatch must end in applicationPreimageRequiresReview.
  const Row rows[] = {
      {"S RC B G", true, true, true, true, false, true, true, true, Outcome::kept},
      {"S RC !B", true, true, false, true, false, true, true, true, Outcome::error, Kind::targetIdentityChanged},
      {"S RC B !G H", true, true, true, false, true, true, true, true, Outcome::error,
       Kind::applicationPreimageRequiresReview},
      {"S RC B !G !H K", true, true, true, false, false, true, true, true, Outcome::newCapture},
      {"S RC B !G !H K foreign icon", true, true, true, false, false, true, true, false, Outcome::error,
       Kind::completedRestoreStateChanged},
      {"S RC B !G !H !K", true, true, true, false, false, false, true, true, Outcome::newCapture},
      {"S !RC K", true, false, true, true, true, true, true, true, Outcome::contextAdded},
      {"S !RC !K !H", true, false, true, true, false, false, true, true, Outcome::newCapture},
      {"S !RC !K H", true, false, true, true, true, false, true, true, Outcome::error,
       Kind::applicationPreimageRequiresReview},
      {"!S RC !B", false, true, false, true, false, false, true, true, Outcome::error, Kind::targetIdentityChanged},
      {"!S RC B D H", false, true, true, true, true, false, true, true, Outcome::error,
       Kind::applicationPreimageRequiresReview},
      {"!S !RC D !H", false, false, true, true, false, false, true, true, Outcome::newCapture},
      {"!S RC B D !H K", false, true, true, true, false, true, true, true, Outcome::newCapture},
      {"!S RC B !D", false, true, true, true, false, false, false, true, Outcome::error, Kind::targetIdentityChanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before backupFor, which copies the identity of the current item, and before shown
    // is replaced below, since it sets shown anew.
    startCase(row.k, row.currentIsFolder);
    const FinderIconBackupRecord r =
        backupFor(row.same, row.recordContext, row.sameBundle, row.sameGeneration, row.hadCustomIcon);
    // The custom-icon flag stays set while the bytes change, so the item shows an icon whose
    // digest is not the one in the record.
    if (!row.installedShown) shown = original;
    store->writeState(FinderIconLoadedState{r}, name);

    if (row.outcome == Outcome::error) {
      // Comparing the optional with the expected kind also fails when the call returns without an
      // error.
      EXPECT_EQ(errorOf([&] { store->capturePreimage(path, kBundle, operations()); }), row.error);
      EXPECT_EQ(stored(), FinderIconLoadedState{r}) << "nothing was written";
      continue;
    }
    const FinderIconBackupRecord result = store->capturePreimage(path, kBundle, operations());
    // Built up from the stored record, so that a field the capture should have left alone is
    // compared as well.
    FinderIconBackupRecord expected = r;
    if (row.outcome == Outcome::contextAdded) expected.applicationContext = callContext;
    if (row.outcome == Outcome::newCapture) {
      // Starts from an empty record so that nothing of the old one, such as its original icon or
      // its generation, may survive a new capture.
      expected = FinderIconBackupRecord{};
      expected.targetPath = path;
      expected.identity = current.identity;
      expected.applicationContext = callContext;
      // When a custom icon is shown, the new record carries the digest of that installed icon but
      // keeps the default for hadCustomIcon: the icon counts as installed, not as part of the
      // application's own look.
      if (row.k) expected.installedIconPixelSHA256 = FinderIconBackupStore::pixelDigest(installed);
    }
    EXPECT_EQ(result, expected);
    // The returned record and the one on disk must agree, because a later restore works from the
    // file.
    EXPECT_EQ(stored(), FinderIconLoadedState{expected});
  }
}

// The inspected item has inode 10 while the context describes inode 99. Both calls must notice
// this even though no state is stored, each with its own error kind, and must leave neither a file
// nor an icon change behind.
TEST_F(FinderIconApplicationContextTest, CaptureAndRestoreRefuseAnItemTheContextDoesNotDescribe) {
  showApplication(false);
  callContext = contextFor(identity(99), kBundle, 2);  // the application was replaced after it was classified
  EXPECT_EQ(errorOf([&] { store->capturePreimage(path, kBundle, operations()); }), Kind::targetChangedDuringBackup);
  EXPECT_EQ(errorOf([&] { restore(); }), Kind::targetIdentityChanged);
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(setIconCalls, 0);
}

// ---- Restore ----

TEST_F(FinderIconApplicationContextTest, RestoreRowsOfABackupRecordWithAnApplicationContext) {
  // There is no column for a foreign icon here: in the rows with k set, the installed icon is the
  // one shown.
  struct Row {
    const char* name;
    bool same, recordContext, sameBundle, sameGeneration, hadCustomIcon, k, currentIsFolder;
    std::optional<Kind> error;  // else the answer is yes and a receipt is stored
    // Expected for error rows too, where it is 0: a refusal has to come before the icon is
    // touched.
    int setIconCalls;
  };
  // The two "rewritten" rows with S differ in k alone. With the installed icon shown, one call
  // removes it; with no custom icon shown, the application already looks as it did and the count
  // stays 0, yet a receipt is stored in both.
  const Row rows[] = {
      {"S RC !B", true, true, false, true, false, true, true, Kind::targetIdentityChanged, 0},
      {"S RC B G: the record applies", true, true, true, true, false, true, true, std::nullopt, 1},
      {"S RC B !G H", true, true, true, false, true, true, true, Kind::applicationPreimageRequiresReview, 0},
      {"S RC B !G !H K: rewritten, then restored", true, true, true, false, false, true, true, std::nullopt, 1},
      {"S RC B !G !H !K: rewritten, already original", true, true, true, false, false, false, true, std::nullopt, 0},
      {"S !RC !K H", true, false, true, true, true, false, true, Kind::applicationPreimageRequiresReview, 0},
      {"S !RC K H: the record applies", true, false, true, true, true, true, true, std::nullopt, 1},
      {"!S RC !B", false, true, false, true, false, false, true, Kind::targetIdentityChanged, 0},
      {"!S H", false, true, true, true, true, false, true, Kind::targetIdentityChanged, 0},
      {"!S D !H: rewritten", false, true, true, true, false, false, true, std::nullopt, 0},
      {"!S !D", false, false, true, true, false, false, false, Kind::targetIdentityChanged, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startCase(row.k, row.currentIsFolder);
    const FinderIconBackupRecord r =
        backupFor(row.same, row.recordContext, row.sameBundle, row.sameGeneration, row.hadCustomIcon);
    store->writeState(FinderIconLoadedState{r}, name);

    if (row.error) {
      // After a refusal the backup has to stay readable and equal, since it may hold the sole copy
      // of the original icon in the state folder.
      EXPECT_EQ(errorOf([&] { restore(); }), row.error);
      EXPECT_EQ(stored(), FinderIconLoadedState{r}) << "the backup stays as it was";
    } else {
      EXPECT_TRUE(store->restorePreimage(path, kBundle, false, operations(), setIcon()));
      const auto state = stored();
      // A stored state is either a backup or a receipt, so the kind is asserted before receipt()
      // is read.
      ASSERT_TRUE(state && !state->isBackup());
      const FinderIconRestoreReceipt& receipt = state->receipt();
      EXPECT_EQ(receipt.identity, current.identity);
      EXPECT_EQ(receipt.applicationContext, callContext) << "the receipt names the generation restored";
      // setIcon() has updated current by now, so the receipt is compared with the item after the
      // restore. In "S !RC K H" the original icon was put back, and flag and digest must both be
      // present; in "S RC B G" the icon was removed, and neither is expected.
      EXPECT_EQ(receipt.restoredHadCustomIcon, current.hasCustomIcon);
      EXPECT_EQ(receipt.restoredIconPixelSHA256.has_value(), current.hasCustomIcon);
    }
    EXPECT_EQ(setIconCalls, row.setIconCalls);
  }
}

TEST_F(FinderIconApplicationContextTest, RestoreRowsOfAReceiptWithAnApplicationContext) {
  // Note the polarity: otherBundle is true for a mismatch, unlike sameBundle in the tables above.
  // newReceipt tells a receipt replaced by one for the current item from a receipt left untouched.
  struct Row {
    const char* name;
    bool same, otherBundle, sameGeneration, restoredHadCustomIcon, k, currentIsFolder;
    std::optional<Kind> error;
    bool newReceipt;
  };
  // Example, "S !G: updated application, new receipt": the receipt is for inode 10 at generation
  // 1, the call's context is generation 2, and no custom icon was restored or is shown. The
  // application is in its original look, so the receipt is rewritten for generation 2. Showing a
  // custom icon instead gives completedRestoreStateChanged.
  const Row rows[] = {
      {"S other bundle", true, true, true, false, false, true, Kind::targetIdentityChanged, false},
      {"S !G K", true, false, false, false, true, true, Kind::completedRestoreStateChanged, false},
      {"S !G restored a custom icon", true, false, false, true, false, true, Kind::completedRestoreStateChanged, false},
      {"S !G: updated application, new receipt", true, false, false, false, false, true, std::nullopt, true},
      {"S G: already restored", true, false, true, false, false, true, std::nullopt, false},
      {"!S other bundle", false, true, true, false, false, true, Kind::targetIdentityChanged, false},
      {"!S restored a custom icon", false, false, true, true, false, true, Kind::targetIdentityChanged, false},
      {"!S D !K: replaced application, new receipt", false, false, true, false, false, true, std::nullopt, true},
      {"!S D K", false, false, true, false, true, true, Kind::targetIdentityChanged, false},
      {"!S !D", false, false, true, false, false, false, Kind::targetIdentityChanged, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startCase(row.k, row.currentIsFolder);
    FinderIconRestoreReceipt t;
    t.targetPath = path;
    // As with the backups, the receipt gets its context from its own identity, so a row for
    // another item is wrong in relation to the current item but consistent in itself.
    t.identity = row.same ? current.identity : identity(11);
    t.restoredHadCustomIcon = row.restoredHadCustomIcon;
    // The digest is set together with the flag, so a receipt without a restored custom icon has
    // none.
    if (row.restoredHadCustomIcon) t.restoredIconPixelSHA256 = FinderIconBackupStore::pixelDigest(original);
    t.applicationContext = contextFor(t.identity, row.otherBundle ? kOtherBundle : kBundle, row.sameGeneration ? 2 : 1);
    store->writeState(FinderIconLoadedState{t}, name);

    if (row.error) {
      EXPECT_EQ(errorOf([&] { restore(); }), row.error);
      EXPECT_EQ(stored(), FinderIconLoadedState{t});
    } else {
      EXPECT_TRUE(store->restorePreimage(path, kBundle, false, operations(), setIcon()));
      // Without a new receipt the file must equal the old one in full, which shows that a repeated
      // restore does not alter it.
      FinderIconRestoreReceipt expected = t;
      if (row.newReceipt) {
        expected = FinderIconRestoreReceipt{};
        expected.targetPath = path;
        expected.identity = current.identity;
        expected.applicationContext = callContext;
      }
      EXPECT_EQ(stored(), FinderIconLoadedState{expected});
    }
    EXPECT_EQ(setIconCalls, 0) << "a receipt never changes the icon";
  }
}

// ---- Relocation of a moved application ----

class RelocateMovedApplicationStateTest : public FinderIconApplicationContextTest {
 protected:
  void SetUp() override {
    FinderIconApplicationContextTest::SetUp();
    movedTo = (root / "Moved" / "Demo.app").string();
    fs::create_directories(movedTo);
    // The folder has to exist before it is inspected, and the context is then built from the
    // identity found, so that item and context agree.
    here = FinderIconMetadata::inspect(movedTo).identity;
    hereContext = contextFor(here, kBundle, 2);
  }
  // A backup saved under an earlier path of the same folder.
  std::string saveUnder(const std::string& oldPath, const std::string& bundle = kBundle,
                        std::optional<FinderItemIdentity> id = std::nullopt) {
    // Writes the record but creates nothing at oldPath, so that path counts as gone unless the
    // test makes a folder there. The returned file name lets the test check whether the record is
    // still present.
    FinderIconBackupRecord r;
    r.targetPath = oldPath;
    r.identity = id.value_or(here);
    r.applicationContext = contextFor(r.identity, bundle, 2);
    const std::string oldName = FinderIconBackupStore::stateFilename(oldPath);
    store->writeState(FinderIconLoadedState{r}, oldName);
    return oldName;
  }
  std::optional<FinderIconLoadedState> relocate() {
    // Passes no state for the current path, which is the case in which the store searches the
    // records of earlier paths.
    return store->relocateMovedApplicationState(std::nullopt, movedTo, FinderIconBackupStore::stateFilename(movedTo),
                                                here, hereContext);
  }
  bool exists(const std::string& stateName) { return fs::exists(root / "FinderIconBackups" / stateName); }

  std::string movedTo;
  FinderItemIdentity here;
  std::optional<FinderIconApplicationContext> hereContext;
};

TEST_F(RelocateMovedApplicationStateTest, StateOfAMovedApplicationFollowsItToItsNewPath) {
  const std::string oldName = saveUnder((root / "Applications" / "Demo.app").string());  // gone from there
  const std::optional<FinderIconLoadedState> moved = relocate();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->targetPath(), movedTo);
  // The record is read back under the new name, which shows that both the file name and the path
  // inside it were changed.
  EXPECT_EQ(store->readState(FinderIconBackupStore::stateFilename(movedTo), movedTo), moved);
  EXPECT_FALSE(exists(oldName)) << "the old file is removed";
}

// Each case breaks one of the conditions for a candidate and keeps the others, so a check that is
// dropped shows up in its own row.
TEST_F(RelocateMovedApplicationStateTest, OnlyAGoneApplicationOfTheSameBundleAndItemIsACandidate) {
  const fs::path stillThere = root / "Still" / "Demo.app";
  fs::create_directories(stillThere);
  struct Case {
    const char* name;
    std::function<std::string()> save;
  };
  // The saves are stored as functions and run inside the loop, after the folder was emptied; run
  // while the table is built, their records would be deleted before use.
  const Case cases[] = {
      {"its old path still holds an item", [&] { return saveUnder(stillThere.string()); }},
      {"another bundle identifier", [&] { return saveUnder((root / "Gone" / "Demo.app").string(), kOtherBundle); }},
      {"not an application path", [&] { return saveUnder((root / "Gone" / "Demo.folder").string()); }},
      {"another item", [&] { return saveUnder((root / "Gone" / "Demo.app").string(), kBundle, identity(4242)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "FinderIconBackups");
    const std::string oldName = c.save();
    EXPECT_FALSE(relocate().has_value());
    EXPECT_TRUE(exists(oldName)) << "a state that is not this application's is left alone";
    EXPECT_FALSE(exists(FinderIconBackupStore::stateFilename(movedTo)));
  }
}

TEST_F(RelocateMovedApplicationStateTest, ARelocationCutShortBeforeTheOldFileWasRemovedIsFinishedByTheNextOne) {
  // A kill after the state was written under the new path and before the old file's removal: both are there.
  const std::string oldName = saveUnder((root / "Applications" / "Demo.app").string());
  const std::optional<FinderIconLoadedState> moved = relocate();
  ASSERT_TRUE(moved.has_value());
  const std::string oldPath = (root / "Applications" / "Demo.app").string();
  // Writes the old record a second time after it was relocated. It now equals the relocated one
  // except for its path, as after an interrupted run.
  saveUnder(oldPath);
  const std::string unrelated = saveUnder((root / "Other" / "Demo.app").string(), kBundle, here);
  // This copy differs from the relocated record in more than the path, and it replaces the file
  // just saved under the same name. It stands for a record that must not be taken for a leftover.
  FinderIconBackupRecord differing = moved->backup();
  differing.targetPath = (root / "Other" / "Demo.app").string();
  differing.hadCustomIcon = true;
  differing.originalIconPNG = original;
  store->writeState(FinderIconLoadedState{differing}, unrelated);
  ASSERT_TRUE(exists(oldName));

  const std::string name = FinderIconBackupStore::stateFilename(movedTo);
  // The state already at the new path is passed in, unlike in relocate(), so this checks that
  // leftovers are removed even when nothing has to be moved.
  EXPECT_EQ(store->relocateMovedApplicationState(store->readState(name, movedTo), movedTo, name, here, hereContext),
            moved);
  EXPECT_FALSE(exists(oldName)) << "the old file left behind is removed by the next operation";
  EXPECT_TRUE(exists(unrelated)) << "a state of an earlier path that is not the same is left alone";
  EXPECT_EQ(store->readState(name, movedTo), moved);
}

TEST_F(RelocateMovedApplicationStateTest, AGivenStateIsKeptAndDisagreeingCandidatesAreRefused) {
  FinderIconBackupRecord given;
  // Has no application context, unlike the record from saveUnder, so the two differ in more than
  // the path and the earlier one is not a leftover to remove.
  given.targetPath = movedTo;
  given.identity = here;
  const std::string oldName = saveUnder((root / "A" / "Demo.app").string());
  EXPECT_EQ(store->relocateMovedApplicationState(FinderIconLoadedState{given}, movedTo,
                                                 FinderIconBackupStore::stateFilename(movedTo), here, hereContext),
            FinderIconLoadedState{given});
  EXPECT_TRUE(exists(oldName)) << "a state at the current path leaves another state of an earlier path alone";

  // Two earlier paths hold different states of this item: which one is right cannot be told.
  FinderIconBackupRecord other;
  // The record under A is still there, so A and B are now two candidates for the same item: A
  // without and B with an original icon. The call must refuse and leave the record under A in
  // place, with nothing written under the new name.
  other.targetPath = (root / "B" / "Demo.app").string();
  other.identity = here;
  other.hadCustomIcon = true;
  other.originalIconPNG = original;
  store->writeState(FinderIconLoadedState{other}, FinderIconBackupStore::stateFilename(other.targetPath));
  EXPECT_EQ(errorOf([&] { relocate(); }), Kind::invalidBackup) << "relocated one of two disagreeing states";
  EXPECT_TRUE(exists(oldName));
  EXPECT_FALSE(exists(FinderIconBackupStore::stateFilename(movedTo)));
}

// What stands at an earlier record's name when the relocation removes it (put there after the record was read) is
// no record: it is moved aside once as itself ("<name>.unsafe-<stamp>", named in the log with its kind), never
// followed or deleted, and the relocation ends with the record at the new path; a regular file there (a second link
// of another file) loses this name only.
namespace swap {
// The replacement for renameat is a plain function that can capture nothing, so the test passes
// its inputs through these variables and sets them anew for each kind.
fs::path oldRecord;
std::string newName;
std::function<void(const fs::path&)> plant;
int renameThenPlant(int fromFd, const char* from, int toFd, const char* to) {
  const int result = ::renameat(fromFd, from, toFd, to);
  // The comparison is by content, since one side is a std::string. A successful rename onto the
  // new record's name marks the moment when the new record is in place and the old one is not yet
  // removed, and the entry is planted exactly then.
  if (result == 0 && to == newName && plant) {
    fs::remove(oldRecord);
    plant(oldRecord);
    // Clearing it plants the entry once and tells the test that the moment was reached.
    plant = nullptr;
  }
  return result;
}
}  // namespace swap

TEST_F(RelocateMovedApplicationStateTest, AnEntryAtAnEarlierRecordsNameAtItsRemovalIsSetAsideOnce) {
  // Within this test the local type hides the alias for the store's error kinds.
  struct Kind {
    const char* kind;
    const char* cause;  // empty: a regular file
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const std::vector<Kind> kinds = {
      {"directory", "a directory",
       [](const fs::path& at, const fs::path&) {
         // The file inside shows later that the folder was moved with its content, not emptied or
         // made anew.
         fs::create_directory(at);
         std::ofstream(at / "inside") << "kept";
       }},
      {"FIFO", "a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"socket", "a socket", [](const fs::path& at, const fs::path&) { testsupport::plantSocket(at); }},
      {"device", "a device", [](const fs::path& at, const fs::path&) { testsupport::plantDeviceOrFifo(at); }},
      {"symbolic link", "a symbolic link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
      {"second link of another file", "", [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
  };
  // Lies beside the state folder, as the target of the symbolic link and of the hard link; a write
  // or deletion that went through either would show in its bytes.
  const fs::path outside = root / "outside";
  const fs::path backups = root / "FinderIconBackups";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.kind);
    fs::remove_all(backups);
    std::ofstream(outside, std::ios::trunc) << "someone else's bytes";
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    const auto previous = platform::Logger::setSink(sink);
    const std::string oldName = saveUnder((root / "Applications" / "Demo.app").string());
    swap::oldRecord = backups / oldName;
    swap::newName = FinderIconBackupStore::stateFilename(movedTo);
    struct stat planted {};
    // The inode and mode are taken right after planting, with lstat so that a link is recorded as
    // itself and not as its target.
    swap::plant = [&](const fs::path& at) {
      kind.plant(at, outside);
      ::lstat(at.c_str(), &planted);
    };
    platform::filecalls::testing::FileSystemCalls calls;
    calls.renameat = &swap::renameThenPlant;
    platform::filecalls::testing::setFileSystemCalls(calls);
    std::optional<FinderIconLoadedState> moved;
    EXPECT_NO_THROW(moved = relocate()) << "the removal is not blocked by the entry";
    // The file-system calls and the log sink are put back before the first assertion that can end
    // the test, so a failure here does not carry over into other tests.
    platform::filecalls::testing::setFileSystemCalls({});
    platform::Logger::setSink(previous);
    // If the hook never fired, the checks below would prove nothing about a planted entry.
    ASSERT_FALSE(swap::plant) << "the entry was planted";
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(store->readState(FinderIconBackupStore::stateFilename(movedTo), movedTo), moved);
    // exists() follows links, but the target is present, so a link left at the old name would
    // still be noticed.
    EXPECT_FALSE(exists(oldName)) << "the earlier record's name is free";
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's bytes") << "nothing outside written";
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(backups)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(oldName + ".unsafe-")) kept.push_back(name);
    }
    // The hard link is a regular file, so no entry is set aside for it and the checks on the moved
    // entry and the log do not apply.
    if (std::string(kind.cause).empty()) {
      EXPECT_TRUE(kept.empty()) << "a regular file is removed as the record";
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << "set aside once";
    struct stat second {};
    ASSERT_EQ(::lstat((backups / kept.front()).c_str(), &second), 0);
    // A rename keeps the inode, so equal numbers mean the entry was moved and not copied or
    // created again.
    EXPECT_EQ(second.st_ino, planted.st_ino) << "the planted entry itself";
    EXPECT_EQ(second.st_mode, planted.st_mode);
    if (S_ISDIR(planted.st_mode)) {
      std::ifstream inside(backups / kept.front() / "inside");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(inside), {}), "kept");
    }
    // The folder is resolved with canonical because the temporary directory may be reached through
    // a link; the name is appended afterwards, since canonical fails on a path that no longer
    // exists. For a FIFO the middle reads "is a FIFO, not a regular file; it was moved aside as",
    // followed by the new name.
    const std::string sentence = (fs::canonical(backups) / oldName).string() + " is " + kind.cause +
                                 ", not a regular file; it was moved aside as " + kept.front();
    EXPECT_TRUE(sink->contains(sentence)) << sentence;
    // And later: the relocated record is read and written as ever.
    EXPECT_NO_THROW(store->writeState(*moved, FinderIconBackupStore::stateFilename(movedTo)));
  }
}

}  // namespace
}  // namespace quillet::finder
