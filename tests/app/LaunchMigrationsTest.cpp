/*
 * Runs the launch migrations against throwaway directories and checks what is left on disk and in
 * the stored preferences. The folder tests build an old and a new folder under a temporary root,
 * call the migration and inspect both, together with the lines it logged. The defaults tests fill
 * a legacy and an application domain in one preferences directory, run the identity migration
 * and/or the modified-paths migration, and read the application domain back, often through a newly
 * opened object. The last tests call the path helpers directly, without any files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/stat.h>

#include "app/LaunchMigrations.h"
#include "app/TempDirectory.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using testing::TempDirectory;

// The domain name is also the file name: the unreadable-source test damages "orvex.Quillet.plist"
// by hand, so a change here must be repeated there.
constexpr const char* kApp = "orvex.Quillet";

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// migration called next sees the whole text.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// ---- Application Support folder -------------------------------------------------------------------------

class ApplicationSupportMigration : public ::testing::Test {
 protected:
  fs::path support() const { return root_.path() / "Application Support"; }
  fs::path oldFolder() const { return support() / "Kavro"; }
  fs::path newFolder() const { return support() / "Quillet"; }
  void run() {
    migrateApplicationSupportIdentity(support(), [this](const std::string& line) { logLines_.push_back(line); });
  }

  TempDirectory root_;
  std::vector<std::string> logLines_;
};

TEST_F(ApplicationSupportMigration, MovesTheOldFolderWithItsContents) {
  writeFile(oldFolder() / "IconLibrary" / "library-v1.json", "{}");
  run();
  EXPECT_FALSE(fs::exists(oldFolder()));
  EXPECT_TRUE(fs::exists(newFolder() / "IconLibrary" / "library-v1.json"));
  // A successful move is silent; the log is for failures.
  EXPECT_TRUE(logLines_.empty());
}

TEST_F(ApplicationSupportMigration, LeavesBothFoldersWhenTheNewOneExists) {
  writeFile(oldFolder() / "old.txt", "old");
  writeFile(newFolder() / "new.txt", "new");
  run();
  EXPECT_TRUE(fs::exists(oldFolder() / "old.txt"));
  EXPECT_TRUE(fs::exists(newFolder() / "new.txt"));
  // The folders are not merged either: with both present, the old file stays where it was.
  EXPECT_FALSE(fs::exists(newFolder() / "old.txt"));
}

TEST_F(ApplicationSupportMigration, NeverMovesASymbolicLinkOrAFile) {
  writeFile(root_.path() / "elsewhere" / "data.txt", "x");
  fs::create_directories(support());
  fs::create_directory_symlink(root_.path() / "elsewhere", oldFolder());
  run();
  EXPECT_TRUE(fs::is_symlink(oldFolder()));
  // symlink_status does not follow links, so this also fails if the migration had left a dangling
  // link at the new name, which a plain exists would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(newFolder())));

  // Removes the link itself, not the folder it points to, which frees the old name for the plain
  // file of the second half.
  fs::remove(oldFolder());
  writeFile(oldFolder(), "a plain file");
  run();
  EXPECT_TRUE(fs::is_regular_file(oldFolder()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(newFolder())));
  EXPECT_TRUE(logLines_.empty());
}

TEST_F(ApplicationSupportMigration, DoesNothingWithoutAnOldFolderOrASupportDirectory) {
  // Nothing has been created yet, so the run must cope with a missing support directory and must
  // not create it.
  run();
  EXPECT_FALSE(fs::exists(support()));
  // No support directory at all is valid input too, and is not reported as a failure.
  migrateApplicationSupportIdentity(std::nullopt, [this](const std::string& line) { logLines_.push_back(line); });
  EXPECT_TRUE(logLines_.empty());
}

TEST_F(ApplicationSupportMigration, AFailedMoveIsLoggedAndReplacesNothing) {
  // A dangling link at the new name reads as "nothing there", but the move must not replace it.
  writeFile(oldFolder() / "old.txt", "old");
  fs::create_symlink(root_.path() / "missing", newFolder());
  run();
  ASSERT_EQ(logLines_.size(), 1u);
  // The reason comes from the system error text, so the expected line is built with strerror
  // instead of a fixed wording.
  EXPECT_EQ(logLines_[0], "Quillet could not migrate Application Support data: " + std::string(std::strerror(EEXIST)));
  EXPECT_TRUE(fs::exists(oldFolder() / "old.txt"));
  EXPECT_TRUE(fs::is_symlink(newFolder()));
}

// ---- user defaults -------------------------------------------------------------------------------------

class DefaultsMigration : public ::testing::Test {
 protected:
  fs::path preferences() const { return root_.path() / "Preferences"; }
  platform::UserDefaults& app() { return *app_; }
  // Writes through a short-lived object for the legacy domain. It is gone before a migration
  // starts, so the migration has to find the value in the preferences directory.
  void setLegacy(const std::string& key, plist::Value value) {
    platform::UserDefaults legacy("orvex.Kavro", preferences());
    legacy.set(key, std::move(value));
  }
  // Replaces the object so that later checks read the domain afresh and not the state of the
  // instance the migration worked on. A reference taken from app() earlier dangles after this
  // call.
  void reopen() { app_ = std::make_unique<platform::UserDefaults>(kApp, preferences()); }

  // Must stay declared before app_, whose initialiser calls preferences() and so needs root_ to be
  // constructed already.
  TempDirectory root_;
  std::unique_ptr<platform::UserDefaults> app_ = std::make_unique<platform::UserDefaults>(kApp, preferences());
};

TEST_F(DefaultsMigration, CopiesOnlyMissingOrdinaryKeysAndDropsHelperRegistration) {
  app().set("shared", "application value");
  // Planted in the application's own domain: helper registration is to be dropped there as well,
  // not merely left out of the copy.
  app().set("registeredHelperFingerprint", "stale");
  setLegacy("shared", "legacy value");
  setLegacy("onlyLegacy", std::int64_t{42});
  setLegacy("pendingHelperFingerprint", "legacy helper");
  setLegacy("helperActivationBootSession", "boot");
  // A legacy migration flag is no ordinary key. Copied over, it would claim that work had been
  // done in the new domain.
  setLegacy("didMigrateSomething", true);

  migrateDefaultsIdentity(kApp, app());
  reopen();

  EXPECT_EQ(app().string("shared"), "application value");
  EXPECT_EQ(app().integer("onlyLegacy"), 42);
  EXPECT_FALSE(app().object("didMigrateSomething").has_value());
  // The keys come from the production list, so one added there is checked here without changing
  // the test.
  for (std::string_view key : kMigratedHelperDefaultsKeys) {
    EXPECT_FALSE(app().object(std::string(key)).has_value()) << key;
  }
  EXPECT_EQ(app().boolean("didMigrateQuilletIdentityV1"), true);
}

TEST_F(DefaultsMigration, RunsOnceAndWorksWithoutALegacyDomain) {
  migrateDefaultsIdentity(kApp, app());
  EXPECT_EQ(app().boolean("didMigrateQuilletIdentityV1"), true);
  // Looking for a legacy domain must not create its file.
  EXPECT_FALSE(fs::exists(preferences() / "orvex.Kavro.plist"));

  // The flag is set by now, so a second run neither copies a late legacy key nor drops a helper
  // registration made since the first run.
  setLegacy("late", "value");
  app().set("registeredHelperFingerprint", "fresh registration");
  migrateDefaultsIdentity(kApp, app());
  EXPECT_FALSE(app().object("late").has_value());
  EXPECT_EQ(app().string("registeredHelperFingerprint"), "fresh registration");
}

TEST_F(DefaultsMigration, ReadsALegacyDomainWrittenAsABinaryPropertyList) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  fs::create_directories(preferences());
  const fs::path legacy = preferences() / "orvex.Kavro.plist";
  // Python's plistlib writes the file, so the reader is tested on binary data that the project's
  // own writer did not produce.
  const std::string script = "python3 -c \"import plistlib; plistlib.dump({'favoriteThemeIds': [3, 5], "
                             "'modifiedApps': ['/Applications/A.app/', 7, '/Applications/./A.app'], "
                             "'awaitingHelperApprovalFingerprint': 'x'}, open('" +
                             legacy.string() + "', 'wb'), fmt=plistlib.FMT_BINARY)\"";
  ASSERT_EQ(std::system(script.c_str()), 0);

  migrateDefaultsIdentity(kApp, app());
  migrateModifiedPaths(kApp, app());

  EXPECT_EQ(app().array("favoriteThemeIds"), (plist::Array{std::int64_t{3}, std::int64_t{5}}));
  // The first entry loses its trailing slash, 7 is skipped because it is not a string, and the
  // third standardises to the first and is dropped as a duplicate, leaving one path.
  EXPECT_EQ(app().array("modifiedApps"), (plist::Array{"/Applications/A.app"}));
  EXPECT_FALSE(app().object("awaitingHelperApprovalFingerprint").has_value());
}

// A legacy domain holding an unsigned number above INT64_MAX (as the system writes large counters) is read, and
// its keys move over.
TEST_F(DefaultsMigration, ALegacyDomainWithALargeUnsignedNumberIsMigrated) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  fs::create_directories(preferences());
  const fs::path legacy = preferences() / "orvex.Kavro.plist";
  const std::string script = "python3 -c \"import plistlib; plistlib.dump({'counter': 2**64 - 1, "
                             "'modifiedFolders': ['/Users/me/Work'], 'name': 'kept'}, open('" +
                             legacy.string() + "', 'wb'), fmt=plistlib.FMT_BINARY)\"";
  ASSERT_EQ(std::system(script.c_str()), 0);

  migrateDefaultsIdentity(kApp, app());
  migrateModifiedPaths(kApp, app());
  reopen();
  EXPECT_EQ(app().string("name"), "kept");
  // 2**64 - 1 must come back as the same unsigned value after being read, copied, stored and
  // reopened, not as -1 or a rounded floating-point number.
  EXPECT_EQ(app().object("counter"), plist::Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(app().array("modifiedFolders"), (plist::Array{"/Users/me/Work"}));
  EXPECT_EQ(app().boolean("didMigrateQuilletIdentityV1"), true);
  EXPECT_EQ(app().boolean("didMigrateQuilletModifiedPathsV2"), true);
}

// A domain that exists but cannot be read is no empty domain: the migrations change nothing and set no flag,
// so that a later start, with the file readable again, still moves its keys.
TEST_F(DefaultsMigration, AnUnreadableSourceSetsNoFlagAndTheNextStartMigrates) {
  app().set("mine", "application value");
  fs::create_directories(preferences());
  const fs::path legacy = preferences() / "orvex.Kavro.plist";
  writeFile(legacy, "damaged");
  migrateDefaultsIdentity(kApp, app());
  migrateModifiedPaths(kApp, app());
  reopen();
  // Compares the whole domain, so a flag or any other key set by either migration would fail the
  // check.
  EXPECT_EQ(app().dictionaryRepresentation(), (plist::Dictionary{{"mine", "application value"}}));

  // The damaged file goes first, so that setLegacy starts a new domain instead of opening an
  // unreadable one.
  fs::remove(legacy);
  setLegacy("onlyLegacy", "legacy value");
  setLegacy("modifiedApps", plist::Array{"/Applications/A.app"});
  migrateDefaultsIdentity(kApp, app());
  migrateModifiedPaths(kApp, app());
  reopen();
  EXPECT_EQ(app().string("onlyLegacy"), "legacy value");
  EXPECT_EQ(app().array("modifiedApps"), (plist::Array{"/Applications/A.app"}));
  EXPECT_EQ(app().boolean("didMigrateQuilletIdentityV1"), true);
  EXPECT_EQ(app().boolean("didMigrateQuilletModifiedPathsV2"), true);

  // The application's own domain unreadable: nothing is migrated either (and nothing replaces the file).
  const fs::path own = preferences() / "orvex.Quillet.plist";
  writeFile(own, "damaged too");
  // A new object is needed because app() was opened before the file was damaged; this one meets
  // the damaged file from the start.
  platform::UserDefaults fresh(kApp, preferences());
  migrateDefaultsIdentity(kApp, fresh);
  migrateModifiedPaths(kApp, fresh);
  std::ifstream in(own);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged too");
}

TEST_F(DefaultsMigration, ModifiedPathsMergeApplicationFirstAndRemoveEmptyResults) {
  // "/Users/me/Work/" becomes "/Users/me/Work", the relative path and "/" are dropped, and the
  // last entry repeats the first. The legacy list then adds only Photos, after the application's
  // path.
  app().set("modifiedFolders", plist::Array{"/Users/me/Work/", "relative/path", "/", "/Users/me/./Work"});
  setLegacy("modifiedFolders", plist::Array{"/Users/me/Photos", "/Users/me/Work"});
  // Neither entry is an absolute path and the legacy value is not a list, so nothing remains and
  // the key is removed rather than stored as an empty array.
  app().set("modifiedApps", plist::Array{std::int64_t{1}, "no-slash"});
  setLegacy("modifiedApps", std::string("not a list"));

  // Called without the identity migration, so it has to read the legacy domain itself.
  migrateModifiedPaths(kApp, app());

  EXPECT_EQ(app().array("modifiedFolders"), (plist::Array{"/Users/me/Work", "/Users/me/Photos"}));
  EXPECT_FALSE(app().object("modifiedApps").has_value());
  EXPECT_EQ(app().boolean("didMigrateQuilletModifiedPathsV2"), true);

  // Without the flag, a second run would append the legacy paths to this list again.
  app().set("modifiedFolders", plist::Array{"/changed"});
  migrateModifiedPaths(kApp, app());
  EXPECT_EQ(app().array("modifiedFolders"), (plist::Array{"/changed"}));
}

// ---- path merging ----------------------------------------------------------------------------------------

TEST(MergeNormalizedPaths, DropsUnsafeEntriesAndKeepsFirstStandardisedOccurrence) {
  // One slash and 4096 letters make 4097 bytes, one more than is accepted.
  const std::string longPath = "/" + std::string(4096, 'a');
  // "/." reduces to "/" and is dropped like it; the control character and the zero-width space
  // rule out their paths. "//a//b" repeats "/a/b" across lists, "/a/../../c" stops at the root and
  // gives "/c", and "/x/y/.." gives "/x".
  const std::vector<std::vector<std::string>> input = {
      {"/a/b/", "", "a/b", "/", "/.", "/a/b/../b/./", "/with\ttab", "/with\u200bformat", longPath},
      {"//a//b", "/a/../../c", "/x/y/.."},
  };
  EXPECT_EQ(mergeNormalizedPaths(input), (std::vector<std::string>{"/a/b", "/c", "/x"}));
}

TEST(MergeNormalizedPaths, AcceptsAPathOfExactly4096BytesAndStopsAt4096Paths) {
  const std::string limit = "/" + std::string(4095, 'b');
  EXPECT_EQ(mergeNormalizedPaths({{limit}}), std::vector<std::string>{limit});

  std::vector<std::string> first, second;
  for (int index = 0; index < 2500; ++index) first.push_back("/first/" + std::to_string(index));
  for (int index = 0; index < 2500; ++index) second.push_back("/second/" + std::to_string(index));
  const std::vector<std::string> merged = mergeNormalizedPaths({first, second});
  ASSERT_EQ(merged.size(), 4096u);
  EXPECT_EQ(merged.front(), "/first/0");
  EXPECT_EQ(merged[2500], "/second/0");
  // The limit counts both lists together: 2500 from the first leave room for 4096 - 2500 = 1596
  // from the second, indices 0 to 1595.
  EXPECT_EQ(merged.back(), "/second/1595");
}

// ".." at the root stays at the root, while "..." is an ordinary name and is kept.
TEST(StandardizedAbsolutePath, RemovesDotAndEmptyComponents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a//b", "/a/b"}, {"/a/b/..", "/a"},
      {"/..", "/"},      {"/../x", "/x"},    {"/a/...", "/a/..."},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(standardizedAbsolutePath(input), expected) << input;
}

}  // namespace
}  // namespace quillet::app
