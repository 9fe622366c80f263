// The category override store: its bytes as jq reads them, the choice and repair of its two copies, the
// defaults mirror, the revision check, its bounds, the lock that flock(1) shares, and the late publication.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "support/FlockHolder.h"
#include "support/LockCases.h"

namespace quillet::categories {
namespace {

using namespace testing;
using Kind = OverridePersistence::StoreError::Kind;

class CategoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    library::setAppDisplayName("Quillet");
    previousSink_ = platform::Logger::setSink(logs_);
  }
  void TearDown() override { platform::Logger::setSink(previousSink_); }

  fs::path directory() const { return root_.path() / "CategoryIcons"; }
  fs::path primary() const { return directory() / kPrimaryFilename; }
  fs::path backup() const { return directory() / kBackupFilename; }
  std::shared_ptr<platform::UserDefaults> defaults() {
    if (!defaults_) defaults_ = std::make_shared<platform::UserDefaults>("orvex.Quillet", root_.path() / "Preferences");
    return defaults_;
  }
  OverridePersistence store() {
    return OverridePersistence(directory(), defaults(), kOverridesDefaultsKey,
                               [this](platform::ByteView data, const fs::path& file) {
                                 ++writes;
                                 if (failingWrites.count(file.filename().string()) > 0) {
                                   if (lateFailure) finder::FinderIconBackupStore::defaultStateWriter(data, file);
                                   throw platform::ErrorException(library::posixFileError(file.string(), EIO));
                                 }
                                 finder::FinderIconBackupStore::defaultStateWriter(data, file);
                               },
                               "orvex.Quillet");
  }
  // Both copies at the revision, holding `count` overrides.
  void seed(std::uint64_t revision, std::size_t count = 1) {
    fs::create_directories(directory());
    const platform::Bytes bytes = OverridePersistence::encodeSnapshot(revision, overridesOf(count));
    writeText(primary(), platform::stringFromBytes(bytes));
    writeText(backup(), platform::stringFromBytes(bytes));
  }
  // The store as the table of lock cases drives it (below).
  static testsupport::LockedStore lockedStore();
  static OverrideMap overridesOf(std::size_t count) {
    OverrideMap map;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string type = "com.example.t" + std::to_string(i);
      map.emplace(type, makeOverride(type));
    }
    return map;
  }
  std::string jq(const std::string& filter, const fs::path& file) {
    const auto [status, output] = testsupport::runShellCommand("jq -c '" + filter + "' '" + file.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << output;
    return output.empty() ? output : output.substr(0, output.size() - 1);
  }
  Kind failureOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const OverridePersistence::StoreError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no StoreError";
    return Kind::invalidRecord;
  }
  // The text of the StoreError body throws; a failure when it throws none.
  std::string messageOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const OverridePersistence::StoreError& error) {
      return error.what();
    }
    ADD_FAILURE() << "no StoreError";
    return {};
  }

  testsupport::ScopedTempDir root_{"quillet-category-store"};
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::CapturingLogSink> logs_ = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previousSink_;
  std::set<std::string> failingWrites;
  bool lateFailure = false;
  int writes = 0;
};

TEST_F(CategoryStore, NothingSavedLoadsRevisionZeroAndCreatesOnlyTheDirectoryAndTheLock) {
  const OverrideSnapshot snapshot = store().load();
  EXPECT_EQ(snapshot, OverrideSnapshot{});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kLockFilename});
  EXPECT_EQ(fs::status(directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(directory() / kLockFilename).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CategoryStore, SavedBytesAreCompactSortedJSONThatJqReadsBack) {
  OverrideMap overrides{{"public.png", makeOverride("public.png", Override::State::pendingApply)},
                        {"com.adobe.pdf", makeOverride("com.adobe.pdf")}};
  overrides["com.adobe.pdf"].iconStringID.reset();
  EXPECT_EQ(store().save(overrides, 0).revision, 1u);
  const std::string text = readText(primary());
  EXPECT_EQ(text, readText(backup()));
  // jq's own compact, key-sorted rendering of the file is the file itself.
  const auto [status, canonical] = testsupport::runShellCommand("jq -cS . '" + primary().string() + "'");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(canonical, text + "\n");
  EXPECT_EQ(jq("keys_unsorted", primary()), R"(["overrides","revision","schemaVersion"])");
  EXPECT_EQ(jq(".overrides | keys_unsorted", primary()), R"(["com.adobe.pdf","public.png"])");
  EXPECT_EQ(jq(".overrides[\"public.png\"] | keys_unsorted", primary()),
            R"(["appliedAt","contentType","helperIdentifier","iconStringID","osBuild","pngFilename","state"])");
  EXPECT_EQ(jq(".overrides[\"com.adobe.pdf\"] | has(\"iconStringID\")", primary()), "false");
  EXPECT_EQ(jq("[.revision, .schemaVersion, .overrides[\"public.png\"].state, .overrides[\"public.png\"].appliedAt]",
               primary()),
            R"([1,1,"pendingApply",800000000.5])");
  EXPECT_EQ(store().load(), (OverrideSnapshot{1, 1, overrides}));
  // The mirror holds the overrides dictionary alone.
  const nlohmann::json mirror = platform::json::parse(platform::stringFromBytes(*defaults()->data(kOverridesDefaultsKey)));
  EXPECT_EQ(mirror.size(), 2u);
  EXPECT_EQ(Override::fromJSON(mirror["public.png"]), overrides["public.png"]);
}

TEST_F(CategoryStore, HigherRevisionWinsATieGoesToThePrimaryAndTheOtherCopyIsRepaired) {
  seed(4);
  const platform::Bytes five = OverridePersistence::encodeSnapshot(5, overridesOf(2));
  writeText(backup(), platform::stringFromBytes(five));
  EXPECT_EQ(store().load().revision, 5u);
  EXPECT_EQ(readText(primary()), platform::stringFromBytes(five));

  // Same revision, different bytes: the primary's bytes are kept in both.
  const platform::Bytes primaryFive = OverridePersistence::encodeSnapshot(5, overridesOf(1));
  writeText(primary(), platform::stringFromBytes(primaryFive));
  EXPECT_EQ(store().load().overrides.size(), 1u);
  EXPECT_EQ(readText(backup()), platform::stringFromBytes(primaryFive));
}

TEST_F(CategoryStore, DamagedCopiesAreRepairedFromTheOtherAndBothDamagedBlockWithoutRewriting) {
  seed(3);
  const std::string good = readText(backup());
  const struct {
    std::string label;
    std::string damage;
  } damages[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"schema 0", [&] {
         std::string text = good;
         text.replace(text.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":0");
         return text;
       }()},
      {"empty osBuild", [&] {
         std::string text = good;
         text.replace(text.find("\"osBuild\":\""), 11 + std::string("Version 1 (Build A)").size(), "\"osBuild\":\"");
         return text;
       }()},
      {"unknown state", [&] {
         std::string text = good;
         text.replace(text.find("\"state\":\"active\""), 16, "\"state\":\"other\"");
         return text;
       }()},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    writeText(primary(), damage.damage);
    writeText(backup(), good);
    EXPECT_EQ(store().load().revision, 3u);
    EXPECT_EQ(readText(primary()), good);
  }
  writeText(primary(), "{");
  writeText(backup(), "not json");
  EXPECT_EQ(failureOf([&] { store().load(); }), Kind::invalidSnapshot);
  EXPECT_EQ(failureOf([&] { store().save({}, 3); }), Kind::invalidSnapshot);
  EXPECT_EQ(readText(primary()), "{");
  EXPECT_EQ(readText(backup()), "not json");
  EXPECT_EQ(messageOf([&] { store().load(); }),
            "The saved category icon state is damaged. Quillet kept it blocked so a system-wide override is not "
            "forgotten.");
}

// The names in the store directory that start with the prefix.
std::vector<std::string> entriesStartingWith(const fs::path& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CategoryStore, AnUnusableCopyIsKeptAsideBeforeItIsRepairedAndKeptWhenItBlocks) {
  seed(3);
  const std::string good = readText(backup());
  const std::string prefix = std::string(kPrimaryFilename) + ".";
  const struct {
    std::string label;
    std::function<void()> damage;
    const char* keptPrefix;
  } damages[] = {
      {"truncated", [&] { writeText(primary(), good.substr(0, good.size() - 1)); }, ".damaged-"},
      {"empty", [&] { writeText(primary(), ""); }, ".damaged-"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(primary().c_str(), 0644), 0); }, ".unreadable-"},
      {"symbolic link",
       [&] {
         writeText(root_.path() / "elsewhere.json", good);
         fs::create_symlink(root_.path() / "elsewhere.json", primary());
       },
       ".unreadable-"},
      {"directory", [&] { fs::create_directories(primary() / "inside"); }, ".unreadable-"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    for (const std::string& name : entriesStartingWith(directory(), prefix)) fs::remove(directory() / name);
    // With the other copy gone the store blocks and changes nothing.
    fs::remove_all(primary());
    fs::remove(backup());
    seed(3);
    fs::remove(primary());
    fs::remove(backup());
    damage.damage();
    struct stat damaged {};
    ASSERT_EQ(::lstat(primary().c_str(), &damaged), 0);
    const std::string damagedBytes = S_ISREG(damaged.st_mode) ? readText(primary()) : std::string();
    if (S_ISDIR(damaged.st_mode)) {
      // A directory never held the document: it is moved aside whole, once, and the store is not blocked by it.
      static_cast<void>(failureOf([&] { store().load(); }));
      EXPECT_NO_THROW(store().save({}, store().load().revision)) << "not blocked by the directory";
      const auto moved = entriesStartingWith(directory(), prefix);
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_TRUE(moved.front().starts_with(std::string(kPrimaryFilename) + damage.keptPrefix)) << moved.front();
      struct stat movedStatus {};
      ASSERT_EQ(::lstat((directory() / moved.front()).c_str(), &movedStatus), 0);
      EXPECT_EQ(movedStatus.st_ino, damaged.st_ino);
      EXPECT_TRUE(fs::is_directory(directory() / moved.front() / "inside"));
      continue;
    }
    EXPECT_EQ(failureOf([&] { store().load(); }), Kind::invalidSnapshot);
    EXPECT_EQ(failureOf([&] { store().save({}, 3); }), Kind::invalidSnapshot);
    struct stat after {};
    ASSERT_EQ(::lstat(primary().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, damaged.st_ino);
    EXPECT_FALSE(fs::exists(backup()));
    const auto kept = entriesStartingWith(directory(), prefix);
    ASSERT_EQ(kept.size(), 1u);  // once, however often it is met
    EXPECT_TRUE(kept.front().starts_with(std::string(kPrimaryFilename) + damage.keptPrefix)) << kept.front();
    struct stat keptStatus {};
    ASSERT_EQ(::lstat((directory() / kept.front()).c_str(), &keptStatus), 0);
    EXPECT_EQ(keptStatus.st_ino, damaged.st_ino);
    if (S_ISREG(damaged.st_mode)) {
      EXPECT_EQ(readText(directory() / kept.front()), damagedBytes);
      // The same object: nothing of it changed, its mode (the primary's too) included.
      EXPECT_EQ(keptStatus.st_mode, damaged.st_mode);
    }

    // With the backup back, the primary is repaired, and what was kept stays.
    writeText(backup(), good);
    EXPECT_EQ(store().load().revision, 3u);
    EXPECT_EQ(readText(primary()), good);
    EXPECT_EQ(entriesStartingWith(directory(), prefix), kept);
    if (S_ISREG(damaged.st_mode)) {
      EXPECT_EQ(readText(directory() / kept.front()), damagedBytes);
    }
  }
}

TEST_F(CategoryStore, FutureSchemaOversizedAndOverCountFilesRefuseOrInvalidate) {
  // A newer schema in either copy fails load and save, even beside a valid copy; jq writes it.
  seed(2);
  ASSERT_EQ(testsupport::runShellCommand("jq -c '.schemaVersion = 2' '" + backup().string() + "' > '" +
                                         (directory() / "new").string() + "' && mv '" + (directory() / "new").string() +
                                         "' '" + backup().string() + "'")
                .first,
            0);
  const std::string backupBytes = readText(backup());
  EXPECT_EQ(failureOf([&] { store().load(); }), Kind::unsupportedSchema);
  EXPECT_EQ(failureOf([&] { store().save({}, 2); }), Kind::unsupportedSchema);
  EXPECT_EQ(readText(backup()), backupBytes);
  EXPECT_EQ(messageOf([&] { store().load(); }),
            "The saved category icon state was created by a newer Quillet version (schema 2).");

  // Above 2 MiB (padding jq keeps as white space): refused, nothing written.
  seed(2);
  writeText(primary(), readText(primary()) + std::string(2097152, ' '));
  EXPECT_EQ(failureOf([&] { store().load(); }), Kind::snapshotTooLarge);
  EXPECT_EQ(fs::file_size(primary()), readText(backup()).size() + 2097152);

  // A file holding 257 overrides (made with jq from one of 256) counts as invalid; the other copy serves.
  seed(2, 256);
  const std::string valid = readText(backup());
  ASSERT_EQ(testsupport::runShellCommand(
                "jq -c '.overrides[\"com.example.extra\"] = (.overrides[\"com.example.t0\"] | .contentType = "
                "\"com.example.extra\" | .helperIdentifier = \"com.example.extra\" | .pngFilename = "
                "\"com.example.extra.png\")' '" +
                primary().string() + "' > '" + (directory() / "new").string() + "' && mv '" +
                (directory() / "new").string() + "' '" + primary().string() + "'")
                .first,
            0);
  EXPECT_EQ(jq(".overrides | length", primary()), "257");
  EXPECT_EQ(store().load().overrides.size(), 256u);
  EXPECT_EQ(readText(primary()), valid);

  // 257 in a save: refused before anything is locked or written.
  const int before = writes;
  EXPECT_EQ(failureOf([&] { store().save(overridesOf(257), 2); }), Kind::tooManyOverrides);
  EXPECT_EQ(writes, before);
}

TEST_F(CategoryStore, TheMirrorRebuildsBothCopiesWhenBothAreMissing) {
  const OverrideMap overrides = overridesOf(2);
  store().save(overrides, 0);
  fs::remove(primary());
  fs::remove(backup());
  const OverrideSnapshot rebuilt = store().load();
  EXPECT_EQ(rebuilt.revision, 1u);
  EXPECT_EQ(rebuilt.overrides, overrides);
  EXPECT_EQ(readText(primary()), readText(backup()));

  fs::remove(primary());
  fs::remove(backup());
  defaults()->set(kOverridesDefaultsKey, platform::plist::Value(platform::bytesFromString("[1,2]")));
  EXPECT_EQ(failureOf([&] { store().load(); }), Kind::invalidSnapshot);
  EXPECT_FALSE(fs::exists(primary()));
}

TEST_F(CategoryStore, RevisionMustMatchAndOnlyZeroStartsAnEmptyStore) {
  EXPECT_EQ(failureOf([&] { store().save({}, 1); }), Kind::staleRevision);
  EXPECT_FALSE(fs::exists(primary()));
  seed(4);
  const std::string before = readText(primary());
  try {
    store().save(overridesOf(2), 3);
    ADD_FAILURE();
  } catch (const OverridePersistence::StoreError& error) {
    EXPECT_STREQ(error.what(),
                 "The category icon state changed in another window or process (current revision 4, expected 3).");
  }
  EXPECT_EQ(readText(primary()), before);
  EXPECT_EQ(store().save(overridesOf(2), 4).revision, 5u);
  EXPECT_EQ(failureOf([&] { store().save({}, UINT64_MAX); }), Kind::invalidSnapshot);

  OverrideMap bad = overridesOf(1);
  bad["com.example.t0"].osBuild = "";
  try {
    store().save(bad, 5);
    ADD_FAILURE();
  } catch (const OverridePersistence::StoreError& error) {
    EXPECT_EQ(error.kind(), Kind::invalidRecord);
    EXPECT_STREQ(error.what(), "The saved category icon state contains an unsafe record for com.example.t0.");
  }
}

// One store kept across its saves takes copies holding exactly the bytes it wrote without decoding them again; a
// copy that another store, or damage, changed since is read as it stands. Each step ends with this store's load
// equal to a new store's (which has read nothing yet) and with the same outcome for a save at each revision.
TEST_F(CategoryStore, AStoreKeptAcrossSavesReadsWhatOthersChangedMeanwhile) {
  OverridePersistence kept = store();
  EXPECT_EQ(kept.save(overridesOf(2), 0).revision, 1u);
  const auto sameAsANewStore = [&](const char* step) {
    const OverrideSnapshot mine = kept.load();
    EXPECT_EQ(mine, store().load()) << step;
    return mine;
  };
  EXPECT_EQ(sameAsANewStore("after its own save").overrides, overridesOf(2));
  EXPECT_EQ(kept.save(overridesOf(3), 1).revision, 2u);
  // Another store saves: the revision this one wrote is stale now.
  EXPECT_EQ(store().save(overridesOf(1), 2).revision, 3u);
  EXPECT_EQ(failureOf([&] { kept.save(overridesOf(4), 2); }), Kind::staleRevision);
  EXPECT_EQ(sameAsANewStore("after another's save").revision, 3u);
  EXPECT_EQ(kept.save(overridesOf(4), 3).revision, 4u);
  // The primary damaged in place with bytes of the same length: refused and repaired from the backup.
  std::string damaged = readText(primary());
  damaged[damaged.size() / 2] = '\x01';  // no JSON has a control character anywhere
  writeText(primary(), damaged);
  EXPECT_EQ(sameAsANewStore("after damage").overrides, overridesOf(4));
  EXPECT_EQ(readText(primary()), readText(backup()));
  // Both copies replaced by an older revision's bytes, as another writer could leave them.
  seed(2, 5);
  EXPECT_EQ(failureOf([&] { kept.save(overridesOf(1), 4); }), Kind::staleRevision);
  EXPECT_EQ(sameAsANewStore("after both were replaced").overrides, overridesOf(5));
  EXPECT_EQ(kept.save(overridesOf(1), 2).revision, 3u);
  EXPECT_EQ(sameAsANewStore("after its save").overrides, overridesOf(1));
  // A save whose publication fails leaves what the disk holds: the next save starts from that revision.
  failingWrites = {kBackupFilename};
  EXPECT_THROW(kept.save(overridesOf(6), 3), platform::ErrorException);
  failingWrites.clear();
  EXPECT_EQ(sameAsANewStore("after a failed save").overrides, overridesOf(1));
  EXPECT_EQ(failureOf([&] { kept.save(overridesOf(6), 4); }), Kind::staleRevision);
  EXPECT_EQ(kept.save(overridesOf(6), 3).revision, 4u);
  EXPECT_EQ(sameAsANewStore("at the end").overrides, overridesOf(6));
}

// A kept store takes a copy holding the very bytes it saved last without decoding it again. Copies that another
// process rewrote with bytes of the same length, differing from those only near the end (the revision of a later
// save, the schema number, the closing brace), are judged by the kept store exactly as by a new one, in a save
// and in a load.
TEST_F(CategoryStore, AKeptStoreJudgesCopiesRewrittenElsewhereWithTheSameLengthAsANewStoreDoes) {
  const OverrideMap saved = overridesOf(3);
  const std::string mine = platform::stringFromBytes(OverridePersistence::encodeSnapshot(4, saved));
  const std::string changedElsewhere =
      "The category icon state changed in another window or process (current revision 5, expected 4).";
  const std::string newerSchema = "The saved category icon state was created by a newer Quillet version (schema 2).";
  const std::string damaged =
      "The saved category icon state is damaged. Quillet kept it blocked so a system-wide override is not forgotten.";
  struct Case {
    const char* change;
    std::string text;  // what the other process writes over both copies
    std::string saved;  // what a save expecting revision 4 gives: its new revision, or its message
    std::string loaded;
  };
  std::string schemaTwo = mine;
  schemaTwo[schemaTwo.size() - 2] = '2';
  std::string unclosed = mine;
  unclosed.back() = ' ';
  const std::vector<Case> cases = {
      {"a later save", platform::stringFromBytes(OverridePersistence::encodeSnapshot(5, saved)), changedElsewhere,
       "revision 5"},
      {"a newer schema", schemaTwo, newerSchema, newerSchema},
      {"no closing brace", unclosed, damaged, damaged},
  };
  const auto outcome = [](const std::function<std::uint64_t()>& body) -> std::string {
    try {
      return "revision " + std::to_string(body());
    } catch (const OverridePersistence::StoreError& error) {
      return error.what();
    }
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.text.size(), mine.size()) << c.change;
    ASSERT_NE(c.text, mine) << c.change;
    ASSERT_EQ(c.text.substr(0, c.text.size() - 24), mine.substr(0, mine.size() - 24)) << c.change;
    std::error_code ignored;
    fs::remove_all(directory(), ignored);
    OverridePersistence kept = store();
    for (std::uint64_t revision = 0; revision < 4; ++revision) ASSERT_EQ(kept.save(saved, revision).revision, revision + 1);
    ASSERT_EQ(readText(primary()), mine);
    // Written over both copies in place by another process, before each step (a step may keep a bad copy aside).
    const fs::path scratch = root_.path() / "elsewhere.json";
    writeText(scratch, c.text);
    const auto rewrite = [&] {
      for (const fs::path& copy : {primary(), backup()}) {
        const auto [status, output] =
            testsupport::runShellCommand("cp '" + scratch.string() + "' '" + copy.string() + "' 2>&1");
        ASSERT_EQ(status, 0) << output;
      }
    };
    rewrite();
    EXPECT_EQ(outcome([&] { return kept.save(saved, 4).revision; }), c.saved) << c.change << ": the kept store's save";
    rewrite();
    EXPECT_EQ(outcome([&] { return store().save(saved, 4).revision; }), c.saved) << c.change << ": a new store's save";
    rewrite();
    EXPECT_EQ(outcome([&] { return kept.load().revision; }), c.loaded) << c.change << ": the kept store's load";
    rewrite();
    EXPECT_EQ(outcome([&] { return store().load().revision; }), c.loaded) << c.change << ": a new store's load";
    fs::remove(scratch);
  }
}

// A store whose writer is the default one writes its copies itself, in the directory it holds the lock in: after
// every save both copies hold that save's bytes, nothing else is left in the directory, and the files are those
// a store with a writer of its own leaves; something that is no file at a copy's name is kept aside first.
TEST_F(CategoryStore, AStoreWithTheDefaultWriterWritesBothCopiesAsAnyWriterDoes) {
  const fs::path otherDirectory = root_.path() / "OtherWriter";
  OverridePersistence standard(directory(), nullptr, kOverridesDefaultsKey,
                               OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
  OverridePersistence wrapped(otherDirectory, nullptr, kOverridesDefaultsKey,
                              [](platform::ByteView data, const fs::path& file) {
                                OverridePersistence::defaultWriteManagedAsset(data, file);
                              },
                              "orvex.Quillet");
  const auto namesIn = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> expectedNames{kLockFilename, kPrimaryFilename, kBackupFilename};
  for (std::uint64_t revision = 0; revision < 4; ++revision) {
    const OverrideMap overrides = overridesOf(revision + 1);
    if (revision == 2) {
      // A folder planted at the primary's name.
      fs::remove(primary());
      fs::create_directory(primary());
    }
    ASSERT_EQ(standard.save(overrides, revision).revision, revision + 1);
    ASSERT_EQ(wrapped.save(overrides, revision).revision, revision + 1);
    const std::string bytes = platform::stringFromBytes(OverridePersistence::encodeSnapshot(revision + 1, overrides));
    EXPECT_EQ(readText(backup()), bytes) << "revision " << revision + 1;
    EXPECT_EQ(readText(primary()), bytes) << "revision " << revision + 1;
    EXPECT_EQ(readText(otherDirectory / kPrimaryFilename), bytes) << "revision " << revision + 1;
    EXPECT_EQ(readText(otherDirectory / kBackupFilename), bytes) << "revision " << revision + 1;
    EXPECT_EQ(namesIn(otherDirectory), expectedNames) << "revision " << revision + 1;
    std::set<std::string> names = namesIn(directory());
    if (revision >= 2) {
      // The planted folder, kept aside under a name of its own (and left there).
      EXPECT_EQ(names.size(), expectedNames.size() + 1);
      std::erase_if(names, [](const std::string& name) {
        return name.starts_with(kPrimaryFilename) && name != kPrimaryFilename;
      });
    }
    EXPECT_EQ(names, expectedNames) << "revision " << revision + 1;
    EXPECT_EQ(store().load(), (OverrideSnapshot{1, revision + 1, overrides}));
  }
}

// A store kept across saves checks an entry whose content type, PNG name and helper identifier it saved before on
// its other fields alone: each change below, to one entry of the saved set, must still be refused (naming that
// entry, nothing written) or taken exactly as a new store takes it.
TEST_F(CategoryStore, AKeptStoreChecksEveryChangedFieldOfAnEntryItSavedBefore) {
  const OverrideMap saved = overridesOf(3);
  const std::string key = "com.example.t1";
  struct Case {
    const char* change;
    std::function<void(Override&)> apply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty osBuild", [](Override& o) { o.osBuild.clear(); }, false},
      {"osBuild over 512 bytes", [](Override& o) { o.osBuild.assign(513, 'x'); }, false},
      {"appliedAt not finite", [](Override& o) { o.appliedAt = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"iconStringID over 1024 bytes", [](Override& o) { o.iconStringID = std::string(1025, 'i'); }, false},
      {"PNG name of another type", [](Override& o) { o.pngFilename = "com.example.other-0123.png"; }, false},
      {"PNG name leaving the folder", [](Override& o) { o.pngFilename = "../com.example.t1.png"; }, false},
      {"helper identifier of another entry", [](Override& o) { o.helperIdentifier = helperIdentifier("com.example.t0"); }, false},
      {"helper identifier not derived", [](Override& o) { o.helperIdentifier = "com.example.helper"; }, false},
      {"content type other than the key", [](Override& o) { o.contentType = "com.example.t9"; }, false},
      {"new time, build and icon", [](Override& o) { o.appliedAt += 1; o.osBuild = "Version 2"; o.iconStringID = "icon-2"; }, true},
      {"helper identifier the content type itself", [](Override& o) { o.helperIdentifier = o.contentType; }, true},
      {"helper identifier left out", [](Override& o) { o.helperIdentifier.reset(); }, true},
      {"new PNG of the same type", [](Override& o) { o.pngFilename = "com.example.t1-fedcba9876543210.png"; }, true},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(directory(), ignored);
    OverridePersistence kept = store();
    ASSERT_EQ(kept.save(saved, 0).revision, 1u) << c.change;
    OverrideMap changed = saved;
    c.apply(changed.at(key));
    const std::string before = readText(primary());
    if (c.accepted) {
      EXPECT_EQ(kept.save(changed, 1).overrides, changed) << c.change;
      EXPECT_EQ(store().load().overrides, changed) << c.change;
      continue;
    }
    EXPECT_EQ(messageOf([&] { kept.save(changed, 1); }), messageOf([&] { store().save(changed, 1); })) << c.change;
    EXPECT_EQ(messageOf([&] { kept.save(changed, 1); }),
              "The saved category icon state contains an unsafe record for " + key + ".")
        << c.change;
    EXPECT_EQ(readText(primary()), before) << c.change;
    EXPECT_EQ(readText(backup()), before) << c.change;
  }
}

// An entry new to a kept store is checked against every entry for a repeated helper identifier, also against the
// ones that store knows from its last save: a content type that is itself the helper identifier of another.
TEST_F(CategoryStore, ANewEntryRepeatingAKnownEntrysHelperIdentifierIsRefusedByAKeptStore) {
  OverridePersistence kept = store();
  OverrideMap overrides = overridesOf(3);
  ASSERT_EQ(kept.save(overrides, 0).revision, 1u);
  const std::string repeated = helperIdentifier("com.example.t1");
  Override alias = makeOverride(repeated);
  alias.helperIdentifier.reset();  // its own content type stands in its place
  ASSERT_EQ(alias.effectiveHelperIdentifier(), overrides.at("com.example.t1").effectiveHelperIdentifier());
  overrides.emplace(repeated, alias);
  OverridePersistence fresh = store();
  for (OverridePersistence* saver : {&kept, &fresh}) {
    EXPECT_EQ(failureOf([&] { saver->save(overrides, 1); }), Kind::invalidRecord);
    // The later of the two in key order is the one reported.
    EXPECT_EQ(messageOf([&] { saver->save(overrides, 1); }),
              "The saved category icon state contains an unsafe record for " + repeated + ".");
  }
  EXPECT_EQ(store().load().revision, 1u) << "nothing saved";
}

// The snapshot a store keeps of its last save is changed in place from one save to the next: each step below (entries
// dropped at the front, the middle or the end, added anywhere, changed, all replaced, none left) must leave the kept
// store, and a copy made of it midway (which shares what it knows), loading and checking exactly what a new store
// loads and checks.
TEST_F(CategoryStore, WhatAKeptStoreKnowsFollowsEverySaveEntryByEntry) {
  const auto set = [](std::initializer_list<int> indices, const char* build = "Version 1 (Build A)") {
    OverrideMap map;
    for (const int i : indices) {
      const std::string type = "com.example.t" + std::to_string(i);
      map.emplace(type, makeOverride(type, Override::State::active, build));
    }
    return map;
  };
  const std::vector<std::pair<const char*, OverrideMap>> steps = {
      {"first", set({1, 3, 5, 7})},
      {"first dropped, one added at the end", set({3, 5, 7, 9})},
      {"middle dropped, two added between", set({3, 4, 6, 9})},
      {"every entry changed", set({3, 4, 6, 9}, "Version 2 (Build B)")},
      {"last dropped, one added at the front", set({0, 3, 4, 6}, "Version 2 (Build B)")},
      {"all replaced", set({10, 11})},
      {"none left", {}},
      {"again from nothing", set({2, 8})},
  };
  OverridePersistence kept = store();
  std::optional<OverridePersistence> copy;
  std::uint64_t revision = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, overrides] = steps[i];
    // Saves alternate between the kept store and its copy once there is one.
    OverridePersistence& saver = copy && i % 2 ? *copy : kept;
    ASSERT_EQ(saver.save(overrides, revision).revision, revision + 1) << step;
    ++revision;
    EXPECT_EQ(kept.load().overrides, overrides) << step;
    EXPECT_EQ(store().load(), kept.load()) << step;
    if (copy) {
      EXPECT_EQ(copy->load(), kept.load()) << step;
    }
    // A bad entry with the identity of one just saved is still refused by every store.
    if (!overrides.empty()) {
      OverrideMap bad = overrides;
      bad.begin()->second.osBuild.clear();
      EXPECT_EQ(failureOf([&] { kept.save(bad, revision); }), Kind::invalidRecord) << step;
    }
    if (i == 2) copy.emplace(kept);
  }
}

// A store that saves again and again keeps what it knows of its last save up to date in place: each field of an
// entry it saved before, changed on its own, is what the same store then loads (from what it knows) and what a
// new store loads from the files.
TEST_F(CategoryStore, AKeptStoreLoadsEachFieldItChangedInAnEntryItSavedBefore) {
  const std::vector<std::pair<const char*, std::function<void(Override&)>>> changes = {
      {"PNG name", [](Override& o) { o.pngFilename = "com.example.t1-fedcba9876543210fedcba98.png"; }},
      {"icon reference", [](Override& o) { o.iconStringID = "icon-other"; }},
      {"icon reference removed", [](Override& o) { o.iconStringID.reset(); }},
      {"helper identifier removed", [](Override& o) { o.helperIdentifier.reset(); }},
      {"applied at", [](Override& o) { o.appliedAt += 1.25; }},
      {"system build", [](Override& o) { o.osBuild = "Version 2 (Build B)"; }},
      {"state", [](Override& o) { o.state = Override::State::pendingRestore; }},
  };
  OverridePersistence kept = store();
  OverrideMap overrides = overridesOf(3);
  std::uint64_t revision = kept.save(overrides, 0).revision;
  for (const auto& [field, change] : changes) {
    change(overrides.at("com.example.t1"));
    revision = kept.save(overrides, revision).revision;
    EXPECT_EQ(kept.load().overrides, overrides) << field;
    EXPECT_EQ(store().load().overrides, overrides) << field;
  }
}

TEST_F(CategoryStore, APrimaryRepairFailureIsLoggedAndTheSaveStillSucceeds) {
  failingWrites = {kPrimaryFilename};
  EXPECT_EQ(store().save(overridesOf(1), 0).revision, 1u);
  EXPECT_TRUE(logs_->contains("Could not repair category icon snapshot category-overrides-v1.json"));
  failingWrites.clear();
  EXPECT_EQ(store().load().revision, 1u);  // the backup carries it and the primary is repaired
  EXPECT_EQ(readText(primary()), readText(backup()));
}

TEST_F(CategoryStore, APublicationErrorFailsTheSaveUnlessTheBackupDemonstrablyHoldsTheNewBytes) {
  failingWrites = {kBackupFilename};
  EXPECT_THROW(store().save(overridesOf(1), 0), platform::ErrorException);
  EXPECT_FALSE(fs::exists(primary()));

  lateFailure = true;  // the write lands and then reports an error
  EXPECT_EQ(store().save(overridesOf(1), 0).revision, 1u);
  EXPECT_TRUE(logs_->contains("Category snapshot publication reported a late error after the authoritative file"));
  failingWrites.clear();
  EXPECT_EQ(store().load().revision, 1u);
}

TEST_F(CategoryStore, ALockHeldByFlockBlocksASaveUntilItIsReleased) {
  store().load();
  // flock(1) takes the lock, says so, and keeps it until the test lets it go.
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take((directory() / kLockFilename).string()));

  std::atomic<pid_t> saver{0};
  std::atomic<bool> saved{false};
  std::thread save([&] {
    saver = static_cast<pid_t>(::syscall(SYS_gettid));
    store().save(overridesOf(1), 0);
    saved = true;
  });
  // Wait until the saving thread waits for the held lock (its current system call says so: flock(2), or the
  // pause between two tries).
  const auto inFlock = [&] {
    if (saver == 0) return false;
    const std::string call = readText("/proc/self/task/" + std::to_string(saver.load()) + "/syscall");
    for (long waiting : {static_cast<long>(SYS_flock), static_cast<long>(SYS_nanosleep), static_cast<long>(SYS_clock_nanosleep)})
      if (call.rfind(std::to_string(waiting) + " ", 0) == 0) return true;
    return false;
  };
  bool blocked = false;
  for (int i = 0; i < 20000 && !(blocked = inFlock()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_TRUE(peer.release());
  save.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(store().load().revision, 1u);
  EXPECT_TRUE(fs::exists(directory() / kLockFilename));  // never removed
}

TEST_F(CategoryStore, ALinkedDirectoryIsRefused) {
  fs::create_directories(root_.path() / "elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", directory());
  EXPECT_THROW(store().load(), library::PersistenceError);
}

// The store's lock in the table of lock cases every store with a lock runs: the store in a world is both copies at
// revision 1 with one override; a repaired lock serves them unchanged and takes the next save; a lock held past the
// bound refuses the load and the save with the retryable error, and once released nothing has changed.
testsupport::LockedStore CategoryStore::lockedStore() {
  const auto at = [](const fs::path& directory, std::chrono::milliseconds bound) {
    OverridePersistence persistence(
        directory, std::make_shared<platform::UserDefaults>("orvex.Quillet", directory.parent_path() / "Preferences"),
        kOverridesDefaultsKey, OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
    persistence.lockWaitBound = bound;
    return persistence;
  };
  testsupport::LockedStore store;
  store.label = "category overrides";
  store.lockName = kLockFilename;
  store.open = [](const fs::path& world) {
    const fs::path directory = world / "CategoryIcons";
    fs::create_directories(directory);
    const platform::Bytes bytes = OverridePersistence::encodeSnapshot(1, overridesOf(1));
    writeText(directory / kPrimaryFilename, platform::stringFromBytes(bytes));
    writeText(directory / kBackupFilename, platform::stringFromBytes(bytes));
    return directory;
  };
  store.operations = {
      {"load", [at](const fs::path& directory, std::chrono::milliseconds bound) { at(directory, bound).load(); }},
      {"save", [at](const fs::path& directory, std::chrono::milliseconds bound) {
         OverridePersistence persistence = at(directory, bound);
         const std::uint64_t revision = persistence.load().revision;
         EXPECT_EQ(persistence.save(overridesOf(2), revision).revision, revision + 1);
       }}};
  store.afterRepair = [at](const fs::path& directory, const std::string&) {
    EXPECT_EQ(at(directory, std::chrono::milliseconds(200)).load().revision, 1u) << "the saved overrides are served";
  };
  store.afterRelease = [at](const fs::path& directory) {
    OverridePersistence persistence = at(directory, std::chrono::milliseconds(200));
    EXPECT_EQ(persistence.load().revision, 1u) << "nothing changed while the lock was held";
    EXPECT_EQ(persistence.save(overridesOf(2), 1).revision, 2u);
  };
  store.bound = std::chrono::milliseconds(300);
  return store;
}

TEST_F(CategoryStore, AHostileLockFileIsMovedAsideAndMadeAnewWithoutBeingFollowed) {
  testsupport::checkHostileLockFiles(lockedStore(), root_.path());
}

TEST_F(CategoryStore, AHeldLockIsNeverMovedWhateverStandsAtItsName) {
  testsupport::checkHeldLockEntriesAreNeverMoved(lockedStore(), root_.path());
}

TEST_F(CategoryStore, ALockHeldPastTheBoundGivesTheRetryableErrorNamingTheLock) {
  testsupport::checkLockHeldPastTheBound(lockedStore(), root_.path());
}

}  // namespace
}  // namespace quillet::categories
