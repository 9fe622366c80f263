// What the Finder-layer store reads of an application: the Applications-root policy (decided before any file
// is opened), the no-follow walk, identity, the size-limited Info.plist and the FinderInfo attribute.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "FinderLayerSupport.h"
#include "helper/finderlayer/ApplicationAccess.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/PropertyList.h"

namespace quillet::helper::test {
namespace fs = std::filesystem;
namespace {

const char* kFinderInfoName = "user.com.apple.FinderInfo";

// With the default empty list only the built-in roots apply; roots given here are added to them.
bool supported(const std::string& path, const FinderLayerRootList& roots = {}) {
  return isSupportedApplicationPath(absolutePathComponents(path), roots);
}

TEST(FinderLayerApplicationAccess, PathPolicyOfTheApplicationsRoots) {
  // The .APP entry shows that the suffix is matched without regard to case, while the root name is
  // not: /applications is refused below.
  for (const char* path : {"/Applications/Notes.app", "/Applications/Utilities/Terminal.app",
                           "/System/Library/CoreServices/Finder.app", "/Applications/Tool.APP",
                           "/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app"}) {
    EXPECT_TRUE(supported(path)) << path;
  }
  // Each path breaks one rule: root in the wrong case, the root itself, no .app suffix, a hidden
  // folder, a hidden bundle, a bundle inside another, a root that was not listed, and a bundle
  // beside the root instead of in it.
  for (const char* path : {"/applications/Tool.app", "/Applications", "/Applications/Tool", "/Applications/.hidden/Tool.app",
                           "/Applications/.Tool.app", "/Applications/Outer.app/Contents/Inner.app",
                           "/Users/me/Applications/Tool.app", "/Applications.app"}) {
    EXPECT_FALSE(supported(path)) << path;
  }
  // The same path is refused above; listing its folder as an additional root is all that changes.
  EXPECT_TRUE(supported("/Users/me/Applications/Tool.app", {{"Users", "me", "Applications"}}));
  // A root with no components is a prefix of every absolute path, so any folder qualifies, yet the
  // next check shows that nested bundles are still refused.
  EXPECT_TRUE(supported("/anywhere/Tool.app", {{}}));
  EXPECT_FALSE(supported("/anywhere/Outer.app/Tool.app", {{}}));
  // Only the first matching root counts: a later, longer root does not rescue a nested bundle.
  EXPECT_FALSE(supported("/Applications/X.app/Y.app", {{"Applications", "X.app"}}));
}

TEST(FinderLayerApplicationAccess, RefusedPathsOpenNothing) {
  // Refused before any file is touched: the paths name things that do not exist, yet the answer is 101, not
  // "missing".
  for (const char* path : {"/applications/Tool.app", "/Applications/Outer.app/Contents/Inner.app", "relative/Tool.app"}) {
    EXPECT_FINDER_FAILURE(openApplicationDirectory(path, {}), 101,
                          "The Finder icon target is outside a supported Applications folder.");
  }
}

// Provides one real application with a known bundle identifier. The tests change it on disk and
// open it again, so each step starts from what the previous one left.
class FinderLayerApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so app_ is not used while empty.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The store's own additional roots are passed on, so the application made in the temporary
    // tree passes the path policy.
    roots_ = tree_.store().additionalAllowedRootComponents;
    app_ = tree_.makeApplication("Tool.app", "alpha.beta.Tool");
  }
  FinderLayerTree tree_;
  FinderLayerRootList roots_;
  fs::path app_;
};

TEST_F(FinderLayerApplication, OpensByIdentityAndChecksTheBundleIdentifier) {
  auto opened = openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_);
  struct stat info {};
  ASSERT_EQ(::stat(app_.c_str(), &info), 0);
  // Compared with an independent stat of the path, so the identity must belong to the bundle
  // directory itself and not to a file inside it.
  EXPECT_EQ(opened.identity.inode, info.st_ino);
  EXPECT_NE(opened.identity.deviceID, 0u);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Other", roots_), 103,
                        "The Finder icon target's bundle identifier changed.");

  // An identifier of the wrong type is reported like a missing one, not as a changed one.
  platform::plist::Dictionary numeric;
  numeric["CFBundleIdentifier"] = 5;
  writeFile(app_ / "Contents/Info.plist", platform::plist::serialize(numeric), 0644);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 103,
                        "The application Info.plist has no bundle identifier.");
  // The stored and the expected identifier agree here, so code 101 instead of 103 shows that the
  // form of the identifier is checked too, not just equality.
  platform::plist::Dictionary invalid;
  invalid["CFBundleIdentifier"] = "alpha";
  writeFile(app_ / "Contents/Info.plist", platform::plist::serialize(invalid), 0644);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha", roots_), 101,
                        "The application bundle identifier is invalid.");

  // A missing application is an empty result from openApplicationDirectory but error 102 from
  // openVerifiedApplication; callers have to handle the two differently.
  fs::remove_all(app_);
  EXPECT_FALSE(openApplicationDirectory(app_.string(), roots_).has_value());
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 102,
                        "The Finder icon target no longer exists.");
}

TEST_F(FinderLayerApplication, SymbolicLinksAndNonDirectoriesAreNeverFollowed) {
  // Linux answers a directory open of a symbolic link with O_NOFOLLOW by ENOTDIR rather than ELOOP; either
  // way the link is not followed.
  fs::create_symlink(app_, tree_.apps() / "Link.app");
  EXPECT_FINDER_POSIX_FAILURE(openApplicationDirectory((tree_.apps() / "Link.app").string(), roots_), 102,
                              "open the application path without following symbolic links", ENOTDIR);
  // The name satisfies the path policy; the failure comes from opening a regular file as a
  // directory.
  writeFile(tree_.apps() / "File.app", std::string("x"));
  EXPECT_FINDER_POSIX_FAILURE(openApplicationDirectory((tree_.apps() / "File.app").string(), roots_), 102,
                              "open the application path without following symbolic links", ENOTDIR);
  fs::remove(app_ / "Contents/Info.plist");
  // The link's target does not exist, so following it would give ENOENT; ELOOP shows that the open
  // stopped at the link.
  fs::create_symlink(tree_.apps() / "elsewhere.plist", app_ / "Contents/Info.plist");
  EXPECT_FINDER_POSIX_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 103,
                              "open the application Info.plist", ELOOP);
  // The bundle directory still opens, so the missing Contents is reported as 103 and not as the
  // 102 of a vanished application.
  fs::remove_all(app_ / "Contents");
  EXPECT_FINDER_POSIX_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 103,
                              "open the application Contents directory", ENOENT);
}

TEST_F(FinderLayerApplication, InfoPlistIsSizeLimitedBeforeParsing) {
  // An XML property list padded with trailing white space to exactly 2 MiB is read; one byte more is refused
  // before the parser sees it, as is a FIFO or a second hard link.
  platform::plist::Dictionary info;
  info["CFBundleIdentifier"] = "alpha.beta.Tool";
  auto bytes = platform::plist::serialize(info);
  // Resizing only appends newlines here, since the serialized list is far smaller than the limit.
  // The contents stay valid, and size alone separates this case from the next.
  bytes.resize(kFinderLayerInfoPlistMaximumBytes, '\n');
  writeFile(app_ / "Contents/Info.plist", bytes, 0644);
  EXPECT_NO_THROW(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_));
  bytes.push_back('\n');
  writeFile(app_ / "Contents/Info.plist", bytes, 0644);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 111,
                        "The requested application metadata file is invalid.");
  bytes.resize(100);
  // A small valid list is restored first, so the link count of 2 is the only thing left to object
  // to.
  writeFile(app_ / "Contents/Info.plist", platform::plist::serialize(info), 0644);
  ASSERT_EQ(::link((app_ / "Contents/Info.plist").c_str(), (tree_.tree().root() / "extra").c_str()), 0);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 111,
                        "The requested application metadata file is invalid.");
  fs::remove(app_ / "Contents/Info.plist");
  // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so
  // getting error 111 also shows that the store does not wait on it.
  ASSERT_EQ(::mkfifo((app_ / "Contents/Info.plist").c_str(), 0644), 0);
  EXPECT_FINDER_FAILURE(openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_), 111,
                        "The requested application metadata file is invalid.");
}

TEST_F(FinderLayerApplication, FinderInfoIsAbsentOrExactly32Bytes) {
  auto opened = openVerifiedApplication(app_.string(), "alpha.beta.Tool", roots_);
  // Borrowed from opened, which must stay alive for as long as fd is used.
  const int fd = opened.directory.get();
  EXPECT_FALSE(readApplicationFinderInfo(fd).has_value());
  auto info = finderInfoWithByte8(0x84);
  // Set through the path and read through the descriptor opened earlier: both reach the same
  // inode, so the change is visible without reopening.
  ASSERT_EQ(::setxattr(app_.c_str(), kFinderInfoName, info.data(), info.size(), 0), 0);
  EXPECT_EQ(readApplicationFinderInfo(fd), info);
  // getfattr sees the same attribute the store reads.
  EXPECT_EQ(std::system(("getfattr --absolute-names -n user.com.apple.FinderInfo '" + app_.string() +
                         "' >/dev/null 2>&1").c_str()),
            0);
  // An attribute of length 0 is malformed, not absent, and 31 and 33 sit on either side of the
  // required 32. Flags of 0 let each setxattr replace the previous value.
  for (std::size_t size : {0u, 31u, 33u}) {
    platform::Bytes wrong(size, 0);
    ASSERT_EQ(::setxattr(app_.c_str(), kFinderInfoName, wrong.data(), wrong.size(), 0), 0);
    EXPECT_FINDER_FAILURE(readApplicationFinderInfo(fd), 105, "The application has malformed Finder icon metadata.");
  }
}

}  // namespace
}  // namespace quillet::helper::test
