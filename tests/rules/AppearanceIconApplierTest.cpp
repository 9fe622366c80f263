// The appearance applier's own half: resolving the four kinds of icon reference (missing, tampered and unsafe
// names), files and folders through the real icon manager, nested batches and the changed-item notices.
#include <sys/xattr.h>

#include <QImage>
#include <gtest/gtest.h>

#include "ApplierTestSupport.h"
#include "finder/IconManager.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "platform/UserDefaults.h"
#include "platform/qt/Workspace.h"
#include "support/LibraryCompletions.h"

namespace quillet::rules::testing {
namespace {

using Kind = Applier::ApplyError::Kind;

// Builds the text that describe gives for a thrown ApplyError of this kind, so that expected and
// caught errors can be compared as strings.
std::string applyErrorText(Kind kind) { return "ApplyError:" + Applier::ApplyError::description(kind); }

// Fills a 16 by 16 image with a colour derived from the seed, so that icons imported by different
// tests differ. Seed 6, for example, gives red 6 * 40 % 256 = 240 and blue 200 - 60 = 140, the
// remainder being taken before the subtraction. The assertion needs a void function and, when it
// fails, leaves only this helper; the caller goes on.
void writePng(const std::filesystem::path& path, int seed) {
  std::filesystem::create_directories(path.parent_path());
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(QColor(seed * 40 % 256, 90, 200 - seed * 10 % 200, 255));
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

platform::Bytes readBytes(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  return platform::Bytes(text.begin(), text.end());
}

// A fixture with a real library and a real icon manager over temporary folders.
class ApplierWorld : public ApplierFixture {
 protected:
  // The base fixture comes first because the temporary directory and the configuration are used
  // from here on. The preferences are created before the icon storage, whose constructor takes
  // them by reference. Storage and icon manager are then both put into the configuration, so
  // library lookups and icon writes go through the real classes, with their folders below the
  // temporary directory.
  void SetUp() override {
    ApplierFixture::SetUp();
    defaults = std::make_unique<platform::UserDefaults>("orvex.Quillet", dir.path() / "Preferences");
    library::IconStorage::Options options;
    options.customIconsDirectory = dir.path() / "IconAssets";
    options.libraryDirectory = dir.path() / "IconLibrary";
    options.legacyAssetDirectories = std::vector<std::filesystem::path>{};
    // Without background maintenance, the library's files change only through what the test itself
    // does.
    options.startsBackgroundMaintenance = false;
    options.applicationSupportDirectory = dir.path() / "Support";
    options.homeDirectory = dir.path() / "home";
    storage = std::make_shared<library::IconStorage>(options, *defaults);
    configuration.iconStorage = storage;
    finder::IconManager::Dependencies deps;
    deps.workspace = std::make_shared<platform::Workspace>(dir.path() / "side-store");
    deps.systemIcons = nullptr;
    deps.backupDirectory = dir.path() / "Support" / "Quillet" / "FinderIconBackups";
    deps.mainExecutor = &main;
    deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    manager = finder::IconManager::make(deps);
    configuration.iconManager = manager;
    items = dir.path() / "items";
    std::filesystem::create_directories(items);
  }

  // Writes a source image and imports it into the library. The source lies outside the library's
  // folders, so the tests take the managed copy's path from the returned icon rather than from
  // here.
  library::Icon importIcon(const std::string& name, int seed) {
    const std::filesystem::path source = dir.path() / "sources" / (name + ".png");
    writePng(source, seed);
    std::optional<library::Icon> icon = quillet::testsupport::importIconNow(*storage, name, library::LibraryURL::file(source.string()));
    EXPECT_TRUE(icon.has_value());
    return *icon;
  }
  // Creates a real file and points the target at it. The inode is the caller's number, not the one
  // the file system assigned, and the content is plain text even though the target is described as
  // a png.
  RuleTarget file(const std::string& name, std::uint64_t inode) {
    writeFile(items / name, "content of " + name);
    RuleTarget target = fileTarget(inode, std::nullopt, "png");
    target.url = (items / name).string();
    return target;
  }
  // With a null buffer of size 0, getxattr returns the size of the value without copying it. A
  // missing attribute gives -1 and an empty one 0, so both count as no Finder info.
  static bool hasFinderInfo(const std::filesystem::path& path) {
    return ::getxattr(path.c_str(), "user.com.apple.FinderInfo", nullptr, 0) > 0;
  }

  std::unique_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<library::IconStorage> storage;
  std::shared_ptr<finder::IconManager> manager;
  std::filesystem::path items;
};

// ---- resolving references ----

TEST_F(ApplierWorld, LibraryIconsResolveToTheirManagedImageUnlessItIsGone) {
  const library::Icon icon = importIcon("Sunset", 1);
  const std::filesystem::path image = applier().imageURL(RuleIconReference::libraryIcon(icon.stringId));
  EXPECT_EQ(image, icon.localImageURL()->path);
  // Checks the helper itself: an exception that is not an ApplyError is described with another
  // prefix, so it cannot pass for one of the expected errors below.
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("x"))), "other:x");
  auto resolve = [&](const RuleIconReference& reference) {
    try {
      applier().imageURL(reference);
      return std::string("ok");
    } catch (...) {
      return describe(std::current_exception());
    }
  };
  EXPECT_EQ(resolve(RuleIconReference::libraryIcon("no-such-icon")), applyErrorText(Kind::missingLibraryIcon));
  // Only the image file goes; the library's record of the icon is not removed by the test. The
  // lookup must still fail, and with the same error as for an unknown identifier.
  std::filesystem::remove(image);
  EXPECT_EQ(resolve(RuleIconReference::libraryIcon(icon.stringId)), applyErrorText(Kind::missingLibraryIcon));
}

TEST_F(ApplierWorld, ReferencesResolveOnlyToExistingFilesWithSafeNamesAndMatchingDigests) {
  const library::Icon icon = importIcon("Verified", 2);
  // The digest is taken from the managed image in the library, not from the imported source,
  // because the reference is checked against the managed file.
  const std::string digest = library::sha256HexString(readBytes(icon.localImageURL()->path));
  const std::filesystem::path appearance = configuration.appearanceDirectory;
  writeFile(appearance / "Assets" / "asset.png", "any bytes at all");
  writeFile(appearance / "Themes" / "42" / "3" / "icon.png", "theme bytes");
  // Files a crafted name would reach outside the rule artwork.
  writeFile(appearance / "appearance-v1.json", "{}");
  // This file really exists, so the case with the local name ../secret.png, which leads from
  // Themes/42/3 to here, must be refused for its name and not because nothing is found. The JSON
  // file above does the same for the managed asset that climbs out of Assets.
  writeFile(appearance / "Themes" / "42" / "secret.png", "x");
  writeFile(dir.path() / "outside.png", "x");

  // Every theme reference carries a remote URL, yet the cases without a usable local file expect
  // missingManagedAsset: resolving a reference does not fall back to the remote image. The
  // .invalid domain is reserved and never resolves.
  auto theme = [](std::string version, std::optional<std::string> local) {
    RuleIconReference::ThemeAsset asset;
    asset.themeID = 42;
    asset.themeVersion = std::move(version);
    asset.iconID = 7;
    asset.remoteURL = "https://example.invalid/i.png";
    if (local) asset.localFilename = Text(*local);
    return RuleIconReference{asset};
  };
  auto verified = [](std::string id, std::string sha) {
    return RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{std::move(id), std::move(sha)}};
  };
  std::string upper = digest;
  // The cast to unsigned char is required because toupper is undefined for negative values. The
  // result names the same digest in other letters, and the table expects it to be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string outside = (dir.path() / "outside.png").string();

  struct Case {
    const char* name;
    RuleIconReference reference;
    std::string expected;  // a path below the appearance directory, or an error
  };
  // The verified cases separate two errors. A digest of the wrong form (63 characters, or upper
  // case) and an unknown icon give missingManagedAsset, while a well-formed digest that differs
  // from the file's gives assetIntegrityMismatch. The last theme case has an empty version and the
  // name 3, which together would lead to the existing directory Themes/42/3; a directory is not an
  // acceptable image.
  const std::vector<Case> cases = {
      {"verified", verified(icon.stringId, digest), icon.localImageURL()->path},
      {"verified digest of 63", verified(icon.stringId, digest.substr(1)), applyErrorText(Kind::missingManagedAsset)},
      {"verified upper-case digest", verified(icon.stringId, upper), applyErrorText(Kind::missingManagedAsset)},
      {"verified unknown icon", verified("nope", digest), applyErrorText(Kind::missingManagedAsset)},
      {"verified tampered bytes", verified(icon.stringId, std::string(64, '0')),
       applyErrorText(Kind::assetIntegrityMismatch)},
      {"managed asset", RuleIconReference::managedAsset("asset.png", "not used"), (appearance / "Assets" / "asset.png").string()},
      {"managed asset missing", RuleIconReference::managedAsset("gone.png", ""), applyErrorText(Kind::missingManagedAsset)},
      {"managed asset climbing out", RuleIconReference::managedAsset("../appearance-v1.json", ""),
       applyErrorText(Kind::missingManagedAsset)},
      {"managed asset absolute", RuleIconReference::managedAsset(outside, ""), applyErrorText(Kind::missingManagedAsset)},
      {"managed asset dot-dot", RuleIconReference::managedAsset("..", ""), applyErrorText(Kind::missingManagedAsset)},
      {"managed asset with colon", RuleIconReference::managedAsset("a:b.png", ""), applyErrorText(Kind::missingManagedAsset)},
      {"theme asset", theme("3", "icon.png"), (appearance / "Themes" / "42" / "3" / "icon.png").string()},
      {"theme asset without local name", theme("3", std::nullopt), applyErrorText(Kind::missingManagedAsset)},
      {"theme asset missing file", theme("4", "icon.png"), applyErrorText(Kind::missingManagedAsset)},
      {"theme version climbing out", theme("..", "secret.png"), applyErrorText(Kind::missingManagedAsset)},
      {"theme version with slash", theme("3/../..", "appearance-v1.json"), applyErrorText(Kind::missingManagedAsset)},
      {"theme local name climbing out", theme("3", "../secret.png"), applyErrorText(Kind::missingManagedAsset)},
      {"theme local name absolute", theme("3", outside), applyErrorText(Kind::missingManagedAsset)},
      {"theme version empty", theme("", "3"), applyErrorText(Kind::missingManagedAsset)},
  };
  // The path or the error text ends up in the same string, so one comparison serves both outcomes,
  // and a failing case does not stop the ones after it.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = applier().imageURL(c.reference).string();
    } catch (...) {
      got = describe(std::current_exception());
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ApplierWorld, ApplyErrorsCarryTheirSentencesAndFailureReasons) {
  EXPECT_EQ(Applier::ApplyError(Kind::applyFailed).what(), std::string("The icon could not be applied to this item."));
  EXPECT_EQ(Applier::ApplyError(Kind::applyFailed).failureReason(), AppearanceReconciliationFailureReason::general);
  // The three escaped bytes are the UTF-8 form of the curly apostrophe. The escape ends before the
  // s because s is not a hexadecimal digit; a letter from a to f in that place would be read as
  // part of it.
  EXPECT_EQ(Applier::ApplyError(Kind::protectedApplicationCacheConflict).what(),
            std::string("This app\xE2\x80\x99s icon is shared with a registered file type. Reinstall or update the app "
                        "if its bundled icon was modified, then retry."));
  EXPECT_EQ(Applier::ApplyError(Kind::protectedApplicationCacheConflict).failureReason(),
            AppearanceReconciliationFailureReason::protectedApplicationCacheConflict);
  // The sentence is built with the library's display name, so the expected text follows that name
  // if it changes.
  EXPECT_EQ(Applier::ApplyError(Kind::appManagementAuthorizationRequired).what(),
            "Allow " + library::appDisplayName() +
                " in System Settings > Privacy & Security > App Management, then retry the theme.");
  EXPECT_EQ(Applier::ApplyError(Kind::appManagementAuthorizationRequired).failureReason(),
            AppearanceReconciliationFailureReason::appManagementAuthorizationRequired);
  // Two separately built errors of the same kind must compare equal.
  EXPECT_EQ(Applier::ApplyError(Kind::restoreFailed), Applier::ApplyError(Kind::restoreFailed));
}

// ---- files, folders, batches and notices ----

TEST_F(ApplierWorld, ApplyOutsideABatchAnnouncesTheItemAtOnce) {
  const library::Icon icon = importIcon("Now", 3);
  const RuleTarget target = file("one.txt", 1);
  auto out = finish(applier().apply(RuleIconReference::libraryIcon(icon.stringId), target));
  EXPECT_EQ(describe(out->error), "ok");
  EXPECT_TRUE(hasFinderInfo(target.url));
  // An assertion rather than an expectation, since the next line indexes the first notice.
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], std::vector<std::string>{library::fileURLString(target.url)});
}

// Opens two batches, applies three times to two files and closes both. Notices are held back until
// the outermost close, which merges them into one.
TEST_F(ApplierWorld, NestedBatchesPostOneNoticeWithEachPathOnceInFinderOrder) {
  const library::Icon icon = importIcon("Batch", 4);
  const RuleIconReference reference = RuleIconReference::libraryIcon(icon.stringId);
  const RuleTarget ten = file("file10.png", 10);
  const RuleTarget two = file("file2.png", 2);
  applier().beginReconciliationBatch(false);
  EXPECT_FALSE(applier().allowsPrivilegedHelperRegistration());
  applier().beginReconciliationBatch(true);
  EXPECT_TRUE(applier().allowsPrivilegedHelperRegistration()) << "a nested batch widens the permission";
  EXPECT_EQ(describe(finish(applier().apply(reference, ten))->error), "ok");
  EXPECT_EQ(describe(finish(applier().apply(reference, two))->error), "ok");
  // The second apply to file10.png must not list it twice in the notice.
  EXPECT_EQ(describe(finish(applier().apply(reference, ten))->error), "ok");
  finish(applier().endReconciliationBatch());
  EXPECT_TRUE(notifications.empty()) << "the inner close announces nothing";
  // The permission granted by the inner batch outlasts its close and falls back to false only when
  // the outer batch closes too.
  EXPECT_TRUE(applier().allowsPrivilegedHelperRegistration());
  finish(applier().endReconciliationBatch());
  ASSERT_EQ(notifications.size(), 1u);
  // Finder order compares digits as numbers, so file2 precedes file10 although it was applied
  // later; plain byte order would put file10 first because 1 sorts before 2.
  EXPECT_EQ(notifications[0], (std::vector<std::string>{library::fileURLString(two.url), library::fileURLString(ten.url)}));
  EXPECT_FALSE(applier().allowsPrivilegedHelperRegistration());
  EXPECT_EQ(applier().reconciliationBatchDepth(), 0);
  // A close without an open batch changes nothing and posts nothing.
  finish(applier().endReconciliationBatch());
  EXPECT_EQ(applier().reconciliationBatchDepth(), 0);
  EXPECT_EQ(notifications.size(), 1u);
}

// The icon exists in the library, so the reference resolves and the failure comes from the item,
// which was never created. Apply and restore each report their own error kind.
TEST_F(ApplierWorld, FailedFileApplyAndRestoreThrowTheirErrorsAndAnnounceNothing) {
  const library::Icon icon = importIcon("Fail", 5);
  RuleTarget missing = fileTarget(77, std::nullopt, "png");
  missing.url = (items / "missing.png").string();
  auto applied = finish(applier().apply(RuleIconReference::libraryIcon(icon.stringId), missing));
  EXPECT_EQ(describe(applied->error), applyErrorText(Kind::applyFailed));
  auto restored = finish(applier().restore(missing));
  EXPECT_EQ(describe(restored->error), applyErrorText(Kind::restoreFailed));
  EXPECT_TRUE(notifications.empty());
}

TEST_F(ApplierWorld, RestoringAFolderGivesBackItsOriginalState) {
  const library::Icon icon = importIcon("Folder", 6);
  std::filesystem::create_directories(items / "Folder");
  RuleTarget folder = folderTarget(5, "Folder");
  folder.url = (items / "Folder").string();
  EXPECT_EQ(describe(finish(applier().apply(RuleIconReference::libraryIcon(icon.stringId), folder))->error), "ok");
  EXPECT_TRUE(std::filesystem::exists(items / "Folder" / "Icon\r"));
  EXPECT_EQ(describe(finish(applier().restore(folder))->error), "ok");
  // Restoring must remove both traces of the icon: the Icon file inside the folder and the Finder
  // info attribute on the folder itself.
  EXPECT_FALSE(std::filesystem::exists(items / "Folder" / "Icon\r"));
  EXPECT_FALSE(hasFinderInfo(folder.url));
  // No batch is open, so the apply and the restore each post a notice of their own.
  EXPECT_EQ(notifications.size(), 2u);
}

}  // namespace
}  // namespace quillet::rules::testing
