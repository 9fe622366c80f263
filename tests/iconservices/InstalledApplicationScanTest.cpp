// The kept walk of the Applications folders: after a change of any kind (an Info.plist written in place, through a
// hard link or replaced, a Contents folder moved, a bundle removed or installed in a nested folder, the folder
// itself replaced) the next scan finds what a first walk of the same folders finds; a change inside a bundle that
// cannot change what it is (its icon file, its resources) keeps the scan's generation; an edit of one bundle reads
// that bundle, not every folder. A forked child's scans leave the parent's notifications to the parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "IconServicesShell.h"
#include "platform/Paths.h"
#include "platform/iconservices/InstalledApplicationScan.h"
#include "support/TempDir.h"

namespace quillet::iconservices::test {
namespace {

namespace fs = std::filesystem;
namespace scanning = platform::iconservices::simulated;

std::string infoPlist(const std::string& identifier, const std::string& claimed = "") {
  std::string types;
  if (!claimed.empty()) {
    types = "<key>CFBundleDocumentTypes</key><array><dict><key>LSItemContentTypes</key><array><string>" + claimed +
            "</string></array></dict></array>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>" + identifier + "</string>" + types + "</dict></plist>\n";
}

// What a scan found, as "identifier path [claimed types]" lines.
std::vector<std::string> described(const scanning::InstalledApplicationScan& scan) {
  std::vector<std::string> lines;
  for (const auto& [spec, path] : *scan.applications) {
    std::string line = spec.bundleIdentifier + " " + path.string();
    for (const auto& claim : spec.claims)
      for (const auto& type : claim.typeIdentifiers) line += " " + type;
    lines.push_back(line);
  }
  return lines;
}

class InstalledApplicationScanTest : public ::testing::Test {
 public:
  void SetUp() override { layOut(scratch.path() / "first"); }

  // Two Applications folders with bundles at the top, in a folder and four folder levels down, and a property
  // list outside them, below `base`.
  void layOut(const fs::path& base) {
    root = base / "system";
    applications = root / "Applications";
    outside = base / "outside";
    fs::create_directories(root / "System" / "Applications");
    install(applications / "Alpha.app", "com.example.alpha");
    install(applications / "Tools" / "Beta.app", "com.example.beta", "com.example.beta-document");
    install(applications / "a" / "b" / "c" / "Deep.app", "com.example.deep");
    install(root / "System" / "Applications" / "Gamma.app", "com.example.gamma");
    writeText(outside / "shared.plist", infoPlist("com.example.shared"));
  }

  static void install(const fs::path& bundle, const std::string& identifier, const std::string& claimed = "") {
    writeText(bundle / "Contents" / "Info.plist", infoPlist(identifier, claimed));
  }

  scanning::InstalledApplicationScan scan() const { return scanning::scanInstalledApplications(platform::Paths(root, scratch.path() / "Library")); }

  // A first walk of the same folders: through a link of a name no scan of this process used, so nothing is kept
  // for it yet (the bundles' real paths are the same).
  std::vector<std::string> firstWalk() {
    const fs::path alias = scratch.path() / ("alias-" + std::to_string(++aliases));
    fs::create_directory_symlink(root, alias);
    const std::uint64_t walksBefore = scanning::installedApplicationScanCounts().walks;
    auto found = described(scanning::scanInstalledApplications(platform::Paths(alias, scratch.path() / "Library")));
    EXPECT_EQ(scanning::installedApplicationScanCounts().walks, walksBefore + 1) << "a root not seen yet is walked";
    return found;
  }

  testsupport::ScopedTempDir scratch{"quillet-application-scan"};
  fs::path root, applications, outside;
  int aliases = 0;
};

TEST_F(InstalledApplicationScanTest, AfterEveryKindOfChangeTheNextScanFindsWhatAFirstWalkFinds) {
  struct Case {
    const char* what;
    std::function<void(InstalledApplicationScanTest&)> prepare;  // before the first scan
    std::function<void(InstalledApplicationScanTest&)> change;
    std::vector<std::string> appears, disappears;  // identifiers
    bool walks;  // whether following the change takes a walk of every folder
  };
  const std::vector<Case> cases = {
      {"a file written in a folder", nullptr, [](auto& t) { writeText(t.applications / "Tools" / "notes.txt", "x"); },
       {}, {}, true},
      {"an Info.plist written in place", nullptr,
       [](auto& t) { writeText(t.applications / "Alpha.app/Contents/Info.plist", infoPlist("com.example.alpha2")); },
       {"com.example.alpha2"}, {"com.example.alpha"}, false},
      {"an Info.plist written in place with a new claim", nullptr,
       [](auto& t) {
         writeText(t.applications / "Tools/Beta.app/Contents/Info.plist", infoPlist("com.example.beta", "public.png"));
       },
       {}, {}, false},
      {"an Info.plist replaced by a rename", nullptr,
       [](auto& t) {
         writeText(t.applications / "Alpha.app/Contents/Info.plist.new", infoPlist("com.example.renamed"));
         fs::rename(t.applications / "Alpha.app/Contents/Info.plist.new", t.applications / "Alpha.app/Contents/Info.plist");
       },
       {"com.example.renamed"}, {"com.example.alpha"}, false},
      {"an Info.plist that is a hard link, written through its other name",
       [](auto& t) {
         fs::remove(t.applications / "Alpha.app/Contents/Info.plist");
         fs::create_hard_link(t.outside / "shared.plist", t.applications / "Alpha.app/Contents/Info.plist");
       },
       [](auto& t) { writeText(t.outside / "shared.plist", infoPlist("com.example.linked")); },
       {"com.example.linked"}, {"com.example.shared"}, false},
      {"a Contents folder moved out of its bundle", nullptr,
       [](auto& t) { fs::rename(t.applications / "Tools/Beta.app/Contents", t.applications / "Tools/Beta.app/Old"); },
       {}, {"com.example.beta"}, false},
      {"a bundle removed", nullptr, [](auto& t) { fs::remove_all(t.applications / "Tools/Beta.app"); }, {},
       {"com.example.beta"}, true},
      {"a bundle installed four folder levels down", nullptr,
       [](auto& t) { install(t.applications / "a/b/c/Late.app", "com.example.late"); }, {"com.example.late"}, {},
       true},
      {"a bundle installed five folder levels down (not taken)", nullptr,
       [](auto& t) { install(t.applications / "a/b/c/d/Later.app", "com.example.later"); }, {}, {}, true},
      {"the Applications folder replaced", nullptr,
       [](auto& t) {
         fs::rename(t.applications, t.root / "Applications.old");
         install(t.applications / "Epsilon.app", "com.example.epsilon");
       },
       {"com.example.epsilon"}, {"com.example.alpha", "com.example.beta", "com.example.deep"}, true},
      {"an Info.plist written where there was none",
       [](auto& t) { fs::remove(t.applications / "Alpha.app/Contents/Info.plist"); },
       [](auto& t) { writeText(t.applications / "Alpha.app/Contents/Info.plist", infoPlist("com.example.late-info")); },
       {"com.example.late-info"}, {}, false},
      {"a Contents folder made where there was none",
       [](auto& t) { fs::remove_all(t.applications / "Alpha.app/Contents"); },
       [](auto& t) { install(t.applications / "Alpha.app", "com.example.late-contents"); },
       {"com.example.late-contents"}, {}, false},
      {"an Applications folder that is a link, pointed at another folder",
       [](auto& t) {
         fs::rename(t.applications, t.root / "Installed");
         fs::create_directory_symlink(t.root / "Installed", t.applications);
         install(t.root / "Elsewhere" / "Epsilon.app", "com.example.epsilon");
       },
       [](auto& t) {
         fs::remove(t.applications);
         fs::create_directory_symlink(t.root / "Elsewhere", t.applications);
       },
       {"com.example.epsilon"}, {"com.example.alpha", "com.example.beta", "com.example.deep"}, true},
      {"a bundle's Info.plist made a link", nullptr,
       [](auto& t) {
         fs::remove(t.applications / "Alpha.app/Contents/Info.plist");
         fs::create_symlink(t.outside / "shared.plist", t.applications / "Alpha.app/Contents/Info.plist");
       },
       {}, {"com.example.alpha"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layOut(scratch.path() / ("case-" + std::to_string(&c - cases.data())));
    if (c.prepare) c.prepare(*this);
    const scanning::InstalledApplicationScan before = scan();
    const std::vector<std::string> seen = described(before);
    const auto counts = scanning::installedApplicationScanCounts();
    c.change(*this);
    const scanning::InstalledApplicationScan after = scan();
    const auto countsAfter = scanning::installedApplicationScanCounts();
    const std::vector<std::string> found = described(after);
    EXPECT_EQ(found, firstWalk());
    for (const std::string& identifier : c.appears) {
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const auto& l) { return l.starts_with(identifier + " "); }))
          << identifier;
    }
    for (const std::string& identifier : c.disappears) {
      EXPECT_FALSE(std::any_of(found.begin(), found.end(), [&](const auto& l) { return l.starts_with(identifier + " "); }))
          << identifier;
    }
    EXPECT_EQ(countsAfter.walks - counts.walks, c.walks ? 1u : 0u);
    if (!c.walks) {
      EXPECT_LE(countsAfter.bundleReads - counts.bundleReads, 1u) << "only the changed bundle is read";
    }
    EXPECT_EQ(after.generation == before.generation, found == seen);
  }
}

TEST_F(InstalledApplicationScanTest, WhatABundleHoldsBesideItsInfoKeepsTheScanAsItWasAndAnUnchangedScanReadsNothing) {
  const scanning::InstalledApplicationScan first = scan();
  ASSERT_EQ(first.applications->size(), 4u);
  const auto counts = scanning::installedApplicationScanCounts();
  const scanning::InstalledApplicationScan again = scan();
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(again.applications, first.applications) << "the same list, not a copy";
  EXPECT_EQ(scanning::installedApplicationScanCounts().walks, counts.walks);
  EXPECT_EQ(scanning::installedApplicationScanCounts().bundleReads, counts.bundleReads);

  // A custom icon (a file in the bundle and an attribute on it), a resource, an attribute on the Info.plist, a
  // hidden bundle.
  writeText(applications / "Alpha.app" / "Icon\r", "icon");
  ASSERT_EQ(::setxattr((applications / "Alpha.app").c_str(), "user.quillet-test", "1", 1, 0), 0);
  writeText(applications / "Alpha.app/Contents/Resources/AppIcon.icns", "icns");
  ASSERT_EQ(::setxattr((applications / "Alpha.app/Contents/Info.plist").c_str(), "user.quillet-test", "1", 1, 0), 0);
  install(applications / ".Hidden.app", "com.example.hidden");
  const scanning::InstalledApplicationScan after = scan();
  EXPECT_EQ(after.generation, first.generation);
  EXPECT_EQ(described(after), described(first));
  EXPECT_EQ(described(after), firstWalk());
  EXPECT_EQ(scanning::installedApplicationScanCounts().walks, counts.walks + 1) << "only the first walk of the link";
}

TEST_F(InstalledApplicationScanTest, AForkedChildsScansLeaveTheParentsNotificationsToTheParent) {
  ASSERT_EQ(scan().applications->size(), 4u);
  // The child changes a bundle and scans (it sees the change); the parent, which still holds the notification
  // of that change, sees it too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeText(applications / "Alpha.app/Contents/Info.plist", infoPlist("com.example.changed"));
    const auto found = described(scan());
    const bool seen = std::any_of(found.begin(), found.end(), [](const auto& l) { return l.starts_with("com.example.changed "); });
    ::_exit(seen ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's scan saw its own change";
  const auto found = described(scan());
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& l) { return l.starts_with("com.example.changed "); }))
      << "the parent saw the child's change";
  EXPECT_EQ(found, firstWalk());
}

}  // namespace
}  // namespace quillet::iconservices::test
