// The clean-up's values: error texts and statuses, the FinderInfo and carrier rules, the postimage check and
// the comparison test, and the JSON forms of the records.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>

#include "LegacyTestSupport.h"
#include "legacy/CleanupScope.h"
#include "legacy/RecoveryStore.h"
#include "platform/Json.h"

namespace quillet::legacy {
namespace {

using platform::Bytes;
using testing::finderInfo;

// The full text is compared, so a changed word, a swapped argument or a different status fails
// here. Every row is built through its own factory and carries all it expects, which keeps the
// cases independent of one another.
TEST(LegacyCleanupErrorTest, MessagesAndStatusesOfEveryCase) {
  struct Case {
    CleanupError error;
    const char* message;
    EntryStatus status;
  };
  // The arguments do not always appear in the order they are passed: ruleConflict("/p", "r")
  // prints the rule before the path, and the second argument of newerOverride is not in its text
  // at all. With an empty detail, manualRecoveryRequired still ends in the space that separates
  // the detail from the fixed sentence.
  const Case cases[] = {
      {CleanupError::unsafePath("/p"), "The cleanup target is outside Quillet's allowed user folders: /p", EntryStatus::rejected},
      {CleanupError::missing("/p"), "The historical cleanup target no longer exists: /p", EntryStatus::missing},
      {CleanupError::wrongOwner("/p"), "The cleanup target is not owned by the current user: /p", EntryStatus::rejected},
      {CleanupError::unsupportedItem("/p"), "The cleanup target is not a regular file or ordinary folder: /p", EntryStatus::rejected},
      {CleanupError::unowned("/p"), "Quillet has no historical ownership evidence for this target: /p", EntryStatus::rejected},
      {CleanupError::newerOverride("/p", "/hint"), "A newer direct icon choice exists for /p; it was preserved.", EntryStatus::rejected},
      {CleanupError::ruleConflict("/p", "r"), "An active icon rule (r) still applies to /p; the rule was preserved and cleanup stopped.", EntryStatus::ruleConflict},
      {CleanupError::changedExternally("/p"), "The cleanup target changed after it was inspected: /p", EntryStatus::changedExternally},
      {CleanupError::defaultIconRemovalFailed("/p"), "Finder did not restore the default icon for /p.", EntryStatus::failed},
      {CleanupError::iconCarrierRemains("/p"), "Finder left an ambiguous Icon carriage file in /p; cleanup stopped.", EntryStatus::failed},
      {CleanupError::currentMutationRolledBack("/p", "d"), "Quillet restored /p after Finder cleanup failed: d", EntryStatus::rolledBack},
      {CleanupError::manualRecoveryRequired("/p", ""), "Quillet could not prove automatic recovery for /p. Preserve the recovery transaction. ", EntryStatus::manualRecoveryRequired},
      {CleanupError::unsafeAppearanceStore("/s"), "The Appearance store has unsafe ownership or contents: /s", EntryStatus::rejected},
      {CleanupError::appearanceRetirementFailed("orvex.Quillet"), "The orvex.Quillet Appearance store did not retire the exact legacy overrides.", EntryStatus::failed},
      {CleanupError::filesystem("lstat", "/x", 13), "lstat failed for /x with POSIX error 13.", EntryStatus::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.message);
    // what() gives a C string, so its characters are compared with EXPECT_STREQ; EXPECT_EQ would
    // compare two addresses.
    EXPECT_STREQ(c.error.what(), c.message);
    EXPECT_EQ(c.error.status(), c.status) << c.message;
  }
}

// clearedFinderInfo() returns the bytes that should remain once the custom icon bit is gone, or
// nothing when the attribute itself should be gone. The item is reused, and each step replaces its
// whole attribute list.
TEST(LegacyCapturedItemTest, ClearedFinderInfoKeepsEverythingButTheFlag) {
  CapturedItem item;
  EXPECT_FALSE(item.clearedFinderInfo().has_value());
  // The flag sits in byte 8 of a 32-byte value. With that single bit set, clearing it leaves only
  // zeros, and the result is then no value rather than a block of zeros.
  Bytes onlyFlag(32, 0);
  onlyFlag[8] = kCustomIconBit;
  item.xattrs = {{kFinderInfoName, onlyFlag}};
  EXPECT_FALSE(item.clearedFinderInfo().has_value()) << "32 zero bytes must not stay behind";
  // Two flag bits go in and only the invisible one comes out. The 0x21 must survive as well, which
  // shows that the bit is masked out and the value is not rebuilt from nothing.
  item.xattrs = {{kFinderInfoName, finderInfo(kCustomIconBit | kInvisibleBit, 0x21)}};
  EXPECT_EQ(item.clearedFinderInfo(), finderInfo(kInvisibleBit, 0x21));
  // Byte 8 of these 16 bytes has every bit set, so code that looked at the byte without checking
  // the length would both report the flag and change the value.
  item.xattrs = {{kFinderInfoName, Bytes(16, 0xff)}};
  EXPECT_EQ(item.clearedFinderInfo(), Bytes(16, 0xff)) << "another length is expected back unchanged";
  EXPECT_FALSE(item.hasCustomIconFlag());
  // One byte below and one above the valid length. The bit is set at its usual place in both, so
  // the length alone makes the answer false.
  for (std::size_t length : {31u, 33u}) {
    Bytes odd(length, 0);
    odd[8] = kCustomIconBit;
    item.xattrs = {{kFinderInfoName, odd}};
    EXPECT_FALSE(item.hasCustomIconFlag()) << length;
  }
}

// Meets every condition of a legacy carrier: a regular file with no data, the invisible flag and a
// resource fork that has bytes. The tests below rely on the order of the attributes, with
// FinderInfo at index 0 and the fork last.
CapturedIconFile legacyCarrier() {
  CapturedIconFile icon;
  icon.identity.fileType = S_IFREG;
  icon.xattrs = {{kFinderInfoName, finderInfo(kInvisibleBit)}, {kResourceForkName, Bytes{1, 2, 3}}};
  return icon;
}

// Each variant starts from the valid carrier and breaks one condition, so a failure points to the
// rule that is no longer checked.
TEST(LegacyCapturedItemTest, OnlyAnEmptyInvisibleCarrierWithAForkIsLegacy) {
  EXPECT_TRUE(legacyCarrier().isLegacyIconCarrier());
  CapturedIconFile withBytes = legacyCarrier();
  withBytes.data = {'x'};
  // The size is changed together with the data so that the record stays consistent, as a file
  // holding one byte would be captured.
  withBytes.identity.size = 1;
  CapturedIconFile visible = legacyCarrier();
  visible.xattrs[0].data = finderInfo(0);
  CapturedIconFile emptyFork = legacyCarrier();
  // The fork attribute is still listed here but holds no bytes; the next variant drops the
  // attribute altogether. Neither counts as a fork.
  emptyFork.xattrs[1].data.clear();
  CapturedIconFile noFork = legacyCarrier();
  noFork.xattrs.pop_back();
  CapturedIconFile folder = legacyCarrier();
  folder.identity.fileType = S_IFDIR;
  for (const CapturedIconFile& icon : {withBytes, visible, emptyFork, noFork, folder}) {
    EXPECT_FALSE(icon.isLegacyIconCarrier());
  }
}

// A preimage built in memory, so nothing has to exist at its path. It has one attribute to be
// edited (FinderInfo, where 0x01 must survive), one to be removed (the fork) and one to be left
// alone ("x"). The owner of 500 is relied on by the JSON fault test.
CapturedItem flaggedFile() {
  CapturedItem item;
  item.path = "/home/a/Desktop/f";
  item.identity = CapturedIdentity{1, 2, 3, 4, 500, 20, S_IFREG, 0644, 0, 10};
  item.xattrs = {{kFinderInfoName, finderInfo(kCustomIconBit | 0x01)}, {kResourceForkName, Bytes{9}}, {"x", Bytes{7}}};
  return item;
}

// verifyCleanedPostimage() returns normally for an acceptable result and throws otherwise. The
// kind of the error matters as much as the refusal, because each kind leads to its own message and
// status.
TEST(LegacyCapturedItemTest, PostimageCheckAcceptsOnlyTheCleanedForm) {
  const CapturedItem pre = flaggedFile();
  CapturedItem post = pre;
  // The expected result of a clean-up: the icon bit is gone while 0x01 stays, the fork is gone,
  // and "x" has its old bytes.
  post.xattrs = {{kFinderInfoName, finderInfo(0x01)}, {"x", Bytes{7}}};
  EXPECT_NO_THROW(verifyCleanedPostimage(pre, post));
  post.identity.group = 99;
  post.identity.permissions = 0600;
  post.identity.size = 11;
  EXPECT_NO_THROW(verifyCleanedPostimage(pre, post)) << "group, permissions and size are not compared";

  struct Case {
    const char* what;
    std::function<void(CapturedItem&)> change;
    CleanupError::Kind kind;
  };
  // The changes are applied to the cleaned form, where the fork is already gone, so index 1 is
  // "x". A kept icon bit also makes FinderInfo differ from the expected bytes, yet it must be
  // reported as a failed removal and not as an outside change.
  const Case cases[] = {
      {"inode", [](CapturedItem& c) { c.identity.inode = 99; }, CleanupError::Kind::changedExternally},
      {"flag kept", [](CapturedItem& c) { c.xattrs[0].data = finderInfo(kCustomIconBit | 0x01); }, CleanupError::Kind::defaultIconRemovalFailed},
      {"other flag lost", [](CapturedItem& c) { c.xattrs[0].data = finderInfo(0); }, CleanupError::Kind::changedExternally},
      {"third attribute", [](CapturedItem& c) { c.xattrs[1].data = Bytes{8}; }, CleanupError::Kind::changedExternally},
      {"carrier", [](CapturedItem& c) { c.iconFile = legacyCarrier(); }, CleanupError::Kind::iconCarrierRemains},
  };
  for (const Case& c : cases) {
    CapturedItem changed = pre;
    // Built anew for each case, so that one change cannot hide or cause the failure of the next.
    changed.xattrs = {{kFinderInfoName, finderInfo(0x01)}, {"x", Bytes{7}}};
    c.change(changed);
    try {
      verifyCleanedPostimage(pre, changed);
      // Reached only when nothing was thrown. ADD_FAILURE records the miss and lets the remaining
      // cases run.
      ADD_FAILURE() << c.what;
    } catch (const CleanupError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.what;
      EXPECT_EQ(error.path(), pre.path);
    }
  }
  // Absent FinderInfo and 32 zero bytes are the same result.
  CapturedItem onlyFlag = pre;
  // The icon bit is the only content of this FinderInfo, so clearedFinderInfo() expects no value.
  // Both ways in which that can appear on the file have to pass.
  Bytes flag(32, 0);
  flag[8] = kCustomIconBit;
  onlyFlag.xattrs[0].data = flag;
  CapturedItem zeroed = onlyFlag;
  zeroed.xattrs = {{kFinderInfoName, Bytes(32, 0)}, {"x", Bytes{7}}};
  EXPECT_NO_THROW(verifyCleanedPostimage(onlyFlag, zeroed));
  zeroed.xattrs = {{"x", Bytes{7}}};
  EXPECT_NO_THROW(verifyCleanedPostimage(onlyFlag, zeroed));
}

// Two comparisons with different strictness. matchesPreimageExceptCleanup() also accepts an item
// that the clean-up has changed partly or wholly, while matchesRestored() asks whether the
// preimage is back.
TEST(LegacyCapturedItemTest, PartialMutationTestAndRestorationProof) {
  const CapturedItem pre = flaggedFile();
  CapturedItem stripped = pre;
  // FinderInfo is missing completely, including the 0x01 that the preimage had. That is accepted
  // here, although verifyCleanedPostimage() refuses a result in which that flag was lost.
  stripped.xattrs = {{"x", Bytes{7}}};
  EXPECT_TRUE(matchesPreimageExceptCleanup(pre, stripped));
  CapturedItem withCarrier = stripped;
  withCarrier.iconFile = legacyCarrier();
  EXPECT_FALSE(matchesPreimageExceptCleanup(pre, withCarrier)) << "a carrier the preimage lacked";
  CapturedItem otherFork = pre;
  // The fork may be missing, but if it is present it must be the preimage's own: byte 1 in place
  // of byte 9 means someone else wrote it.
  otherFork.xattrs[1].data = Bytes{1};
  EXPECT_FALSE(matchesPreimageExceptCleanup(pre, otherFork));
  CapturedItem mode = pre;
  // Permissions do count here, unlike in the postimage check above, which ignores them.
  mode.identity.permissions = 0600;
  EXPECT_FALSE(matchesPreimageExceptCleanup(pre, mode));
  CapturedItem size = pre;
  size.identity.size = 99;
  EXPECT_FALSE(matchesPreimageExceptCleanup(pre, size));
  EXPECT_FALSE(CapturedItem::matchesRestored(pre, size)) << "a file's size is compared";

  // From here the item is a folder with a carrier, for which the rules on size and on the icon
  // file differ from those of a plain file.
  CapturedItem folder = pre;
  folder.identity.fileType = S_IFDIR;
  folder.iconFile = legacyCarrier();
  CapturedItem grown = folder;
  // The size goes from 10 to 8192 and nothing else changes, so the directory rule alone decides
  // the two results below.
  grown.identity.size = 4096 * 2;
  EXPECT_TRUE(matchesPreimageExceptCleanup(folder, grown));
  EXPECT_TRUE(CapturedItem::matchesRestored(folder, grown)) << "a directory's size is not compared";
  CapturedItem recreated = folder;
  // Putting a carrier back creates a new file, which cannot get its old inode or birth time again.
  // Its permissions can be put back and so remain part of the comparison, as the last check shows.
  recreated.iconFile->identity.inode = 777;
  recreated.iconFile->identity.birthTimeSeconds = 5;
  EXPECT_TRUE(CapturedItem::matchesRestored(folder, recreated)) << "a recreated carrier is a new file";
  recreated.iconFile->identity.permissions = 0600;
  EXPECT_FALSE(CapturedItem::matchesRestored(folder, recreated));
}

TEST(LegacyRecordsJSONTest, CapturedItemRoundTripsAndLeavesOutAbsentKeys) {
  CapturedItem item = flaggedFile();
  // All 64 bits set is 18446744073709551615, which fits neither a signed 64-bit integer nor,
  // exactly, a double. A detour through either would change the number.
  item.identity.device = ~std::uint64_t{0};
  // Becomes index 3, after the three attributes of flaggedFile(). An attribute without data is
  // written with an empty string, so it still differs from an attribute that is not there.
  item.xattrs.push_back({"empty", {}});
  nlohmann::json json = toJSON(item);
  EXPECT_FALSE(json.contains("iconFile"));
  EXPECT_EQ(json["identity"]["device"].get<std::uint64_t>(), ~std::uint64_t{0});
  EXPECT_EQ(json["xattrs"][3]["data"], "");
  EXPECT_EQ(capturedItemFromJSON(json), item);
  item.identity.fileType = S_IFDIR;
  item.iconFile = legacyCarrier();
  // This time the value passes through its encoded text, which covers the form that is written to
  // disk and the nested icon file too.
  EXPECT_EQ(capturedItemFromJSON(nlohmann::json::parse(encodeRecoveryJSON(toJSON(item)))), item);
  // The round trips are judged with ==, so that operator has to notice a difference in flags
  // alone.
  CapturedIdentity a = item.identity, b = item.identity;
  b.flags = 1;
  EXPECT_FALSE(a == b);
}

// The captured item and the entry result are read by the platform's record reader: every fault of a field is
// its DecodingError (a std::runtime_error) with the kind and the path, an integer must fit its field.
TEST(LegacyRecordsJSONTest, CapturedItemAndEntryFaultsAreDecodingErrorsWithTheirPath) {
  // The icon file is added so that faults can also be placed inside the nested record, where the
  // reported path has to include every level.
  CapturedItem item = flaggedFile();
  item.identity.fileType = S_IFDIR;
  item.iconFile = legacyCarrier();
  const nlohmann::json good = toJSON(item);
  using Kind = platform::json::DecodingError::Kind;
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::optional<Kind> kind;  // none: decodes to the item
    const char* path;
  };
  // 65536 is one more than 16 bits can hold, and -1 does not fit an unsigned device number. A
  // single "A" is too short to be Base64. The last row is no fault: 500.0 has no fraction and
  // equals the owner already there, so it decodes to the same item.
  const std::vector<Case> cases = {
      {"path missing", [](nlohmann::json& j) { j.erase("path"); }, Kind::keyNotFound, "path"},
      {"identity null", [](nlohmann::json& j) { j["identity"] = nullptr; }, Kind::valueNotFound, "identity"},
      {"permissions above 16 bits", [](nlohmann::json& j) { j["identity"]["permissions"] = 65536; },
       Kind::dataCorrupted, "identity.permissions"},
      {"negative device", [](nlohmann::json& j) { j["iconFile"]["identity"]["device"] = -1; }, Kind::dataCorrupted,
       "iconFile.identity.device"},
      {"attribute data not Base64", [](nlohmann::json& j) { j["xattrs"][1]["data"] = "A"; }, Kind::dataCorrupted,
       "xattrs[1].data"},
      {"attribute name no text", [](nlohmann::json& j) { j["iconFile"]["xattrs"][0]["name"] = 1; },
       Kind::typeMismatch, "iconFile.xattrs[0].name"},
      {"icon file no object", [](nlohmann::json& j) { j["iconFile"] = 1; }, Kind::typeMismatch, "iconFile"},
      {"integral real in the stored text", [](nlohmann::json& j) { j["identity"]["owner"] = platform::json::parse("500.0"); },
       std::nullopt, ""},
  };
  // Both conditions are needed by the table: its last row writes 500 again in another form, and
  // another row changes the attribute at index 1.
  ASSERT_EQ(good["identity"]["owner"], 500);
  ASSERT_GE(good["xattrs"].size(), 2u);
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    c.change(changed);
    try {
      // A decode that succeeds must give the original item and must belong to a row without a
      // kind. A fault that slips through is therefore reported by name.
      EXPECT_EQ(capturedItemFromJSON(changed), item) << c.name;
      EXPECT_FALSE(c.kind.has_value()) << c.name << " was decoded";
    } catch (const platform::json::DecodingError& error) {
      ASSERT_TRUE(c.kind.has_value()) << c.name << ": " << error.what();
      EXPECT_EQ(error.kind(), *c.kind) << c.name;
      EXPECT_EQ(error.codingPath(), c.path) << c.name;
    }
  }
  nlohmann::json withoutIcon = good;
  withoutIcon["iconFile"] = nullptr;
  EXPECT_FALSE(capturedItemFromJSON(withoutIcon).iconFile.has_value()) << "a null optional is absent";

  EXPECT_EQ(entryResultFromJSON({{"path", "/p"}, {"status", "failed"}, {"detail", nullptr}}),
            (EntryResult{"/p", EntryStatus::failed, std::nullopt}));
  // In order: a detail of the wrong type, a null path, a missing path and a value that is no
  // object. Unlike the detail, the path may not be null.
  for (const nlohmann::json& bad : {nlohmann::json{{"path", "/p"}, {"status", "failed"}, {"detail", 5}},
                                    nlohmann::json{{"path", nullptr}, {"status", "failed"}},
                                    nlohmann::json{{"status", "failed"}}, nlohmann::json::array()}) {
    EXPECT_THROW(entryResultFromJSON(bad), platform::json::DecodingError) << bad.dump();
  }
}

TEST(LegacyRecordsJSONTest, StatesAndEntriesDecodeOnlyTheirExactRawValues) {
  EXPECT_EQ(transactionStateFromRawValue("rolledBack"), TransactionState::rolledBack);
  EXPECT_EQ(transactionStateFromRawValue("rollbackPending"), TransactionState::rollbackPending);
  // Raw values are matched with their exact case, so a capital R gives no state.
  EXPECT_FALSE(transactionStateFromRawValue("RolledBack").has_value());
  const EntryResult entry{"/p", EntryStatus::alreadyClean, std::nullopt};
  // An absent detail leaves no key behind. The keys come out in alphabetical order because
  // nlohmann::json keeps its objects sorted.
  EXPECT_EQ(toJSON(entry).dump(), R"({"path":"/p","status":"alreadyClean"})");
  EXPECT_EQ(entryResultFromJSON(toJSON(entry)), entry);
  EXPECT_THROW(entryResultFromJSON(nlohmann::json{{"path", "/p"}, {"status", "Cleaned"}}), std::runtime_error);
  // One entry for each of four statuses, so a count that took in a neighbouring status would
  // exceed 1. A rolled back entry in particular does not count as cleaned.
  const std::vector<EntryResult> results = {{"/a", EntryStatus::cleaned, {}}, {"/b", EntryStatus::rolledBack, {}},
                                            {"/c", EntryStatus::missing, {}}, {"/d", EntryStatus::failed, {}}};
  EXPECT_EQ(countCleanedItemEntries(results), 1u);
  EXPECT_EQ(countAlreadyCleanItemEntries(results), 0u);
  EXPECT_EQ(countMissingItemEntries(results), 1u);
}

TEST(LegacyScopeTest, CanonicalPathsAndAllowedFolders) {
  // A slash and 4095 letters make 4096 characters, the longest path accepted; the table adds one
  // letter to pass the limit.
  const std::string long4096 = "/" + std::string(4095, 'a');
  struct Case {
    std::string path;
    bool accepted;
  };
  // A path is refused for its spelling and never repaired: a trailing or doubled slash, a "." or
  // ".." component or a control character is enough. "..." and ".a" are ordinary names and must
  // not be mistaken for those components.
  const Case cases[] = {{"", false}, {"/", false}, {"relative/a", false}, {"/Users/a/Desktop/", false},
                        {"/Users/a/./b", false}, {"/Users/a/../b", false}, {"/Users/a\tb", false},
                        {"/Users/a\nb", false}, {long4096, true}, {long4096 + "a", false},
                        {"/Users/a/Desktop/Photo", true}, {"/Users/a//b", false}, {"//Users/a", false},
                        {"/Users/a/.", false}, {"/Users/a/..", false}, {"/Users/a/...", true}, {"/Users/.a", true}};
  for (const Case& c : cases) EXPECT_EQ(canonicalCleanupPath(c.path).has_value(), c.accepted) << c.path.substr(0, 40);

  testsupport::ScopedTempDir dir;
  // Real folders are needed from here on, because the answer depends on where symbolic links lead.
  const std::string home = dir.str() + "/home";
  std::filesystem::create_directories(home + "/Documents/a/b");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(home + "/Documents", home + "/Desktop");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", home + "/Documents/out");
  // Each through the home directory and through its folders resolved once beforehand.
  AllowedUserFolders folders = allowedUserFolders(home);
  // The user folder itself is no target, only what lies below it. "Desktopper" and "Documentsx"
  // show that a whole component must match and not just a prefix. The last component need not
  // exist, as with "c" and "x".
  const Case items[] = {{home + "/Desktop", false},
                        {home + "/Desktop/a", true},  // a linked user folder is still allowed
                        {home + "/Documents/a/b/c", true},
                        {home + "/Library/x", false},
                        {home + "/Desktopper/x", false},
                        {home + "/Documentsx/a", false},
                        {home + "/Documents/out/x", false}};  // a parent resolving outside
  for (const Case& c : items) {
    // The overload taking the home directory and the one taking folders resolved beforehand must
    // agree on every path.
    EXPECT_EQ(isInAllowedUserFolder(c.path, home), c.accepted) << c.path;
    EXPECT_EQ(isInAllowedUserFolder(c.path, folders), c.accepted) << c.path;
  }
}

TEST(LegacyScopeTest, DefaultStoresComeFromTheHomeAsGiven) {
  const auto stores = defaultAppearanceStoreConfigurations("/Users/a");
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].identifier, "orvex.Quillet");
  EXPECT_EQ(stores[0].directoryURL, "/Users/a/Library/Application Support/Quillet/Appearance");
  EXPECT_EQ(stores[1].identifier, "orvex.Quillet.Local");
  EXPECT_EQ(stores[1].directoryURL, "/Users/a/Library/Application Support/Quillet Local/Appearance");
  // Each store needs a persistence object of its own, since the two work on different directories.
  EXPECT_NE(stores[0].persistence, stores[1].persistence);
  EXPECT_FALSE(std::filesystem::exists("/Users/a/Library"));
}

}  // namespace
}  // namespace quillet::legacy
