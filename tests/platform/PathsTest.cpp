/*
 * Pins down how macOS-style paths are mapped to real folders: absolute paths go below a system
 * root, ~/Library goes to a separate user Library, and the rest of the home directory stays where
 * it is. Fixture tests build Paths either from two explicit roots or through fromEnvironment,
 * which takes the roots from variables with fallbacks. HOME matters in both cases, since resolve
 * needs it for paths starting with ~. The comparisons are on path values, so the mapped folders
 * need not exist.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "support/ScopedEnvironment.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnvironment;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time from sharing a root.
    root_ = fs::temp_directory_path() / ("quillet-paths-" + std::to_string(::getpid()));
    environment_.set("HOME", (root_ / "home" / "alice").string());
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The user Library lies outside both the system root and the home directory, so a path sent to
  // the wrong one of the three cannot match by accident.
  Paths makePaths() const { return Paths(root_ / "system", root_ / "userlib" / "Library"); }
  fs::path home() const { return root_ / "home" / "alice"; }

  fs::path root_;
  ScopedEnvironment environment_;
};

TEST_F(PathsTest, NamedLocationsLieBelowTheirRoot) {
  const Paths paths = makePaths();
  const fs::path system = root_ / "system";
  const fs::path user = root_ / "userlib" / "Library";
  // The per-user folders carry the numeric user id: 501 gives folders/501/C for caches, and 0
  // gives folders/0/T for temporary files.
  const std::pair<fs::path, fs::path> cases[] = {
      {paths.applications(), system / "Applications"},
      {paths.systemApplications(), system / "System/Applications"},
      {paths.libraryApplicationSupport(), system / "Library/Application Support"},
      {paths.libraryCaches(), system / "Library/Caches"},
      {paths.libraryLaunchDaemons(), system / "Library/LaunchDaemons"},
      {paths.libraryPreferences(), system / "Library/Preferences"},
      {paths.userApplicationSupport(), user / "Application Support"},
      {paths.userCaches(), user / "Caches"},
      {paths.userPreferences(), user / "Preferences"},
      {paths.perUserCacheDirectory(501), system / "private/var/folders/501/C"},
      {paths.perUserTemporaryDirectory(0), system / "private/var/folders/0/T"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST_F(PathsTest, NamedLocationsAgreeWithResolveOfTheirMacPath) {
  const Paths paths = makePaths();
  // Callers may use either a literal macOS path or the named method, and both must lead to the
  // same folder, or data written one way would not be found the other way.
  EXPECT_EQ(paths.resolve("/Applications"), paths.applications());
  EXPECT_EQ(paths.resolve("/System/Applications"), paths.systemApplications());
  EXPECT_EQ(paths.resolve("/Library/Application Support"), paths.libraryApplicationSupport());
  EXPECT_EQ(paths.resolve("/Library/Caches"), paths.libraryCaches());
  EXPECT_EQ(paths.resolve("/Library/LaunchDaemons"), paths.libraryLaunchDaemons());
  EXPECT_EQ(paths.resolve("/Library/Preferences"), paths.libraryPreferences());
  EXPECT_EQ(paths.resolve("~/Library/Application Support"), paths.userApplicationSupport());
  EXPECT_EQ(paths.resolve("~/Library/Caches"), paths.userCaches());
  EXPECT_EQ(paths.resolve("~/Library/Preferences"), paths.userPreferences());
}

TEST_F(PathsTest, ResolveMapsMacPaths) {
  const Paths paths = makePaths();
  const fs::path system = root_ / "system";
  const fs::path user = root_ / "userlib" / "Library";
  // The home directory spelled out must be treated just like ~, so homeText +
  // "/Library/Caches/..." also lands in the user Library.
  const std::string homeText = home().string();
  // fs::path treats "a/b" and "a/b/" as different, so the rows ending in a slash also check that
  // resolve drops it.
  const struct {
    std::string macPath;
    fs::path expected;
  } cases[] = {
      {"/Applications/Quillet.app", system / "Applications/Quillet.app"},
      {"/Library/Caches/com.apple.iconservices.store", system / "Library/Caches/com.apple.iconservices.store"},
      {"/private/var/folders/x/C/", system / "private/var/folders/x/C"},
      {"/", system},
      {"~/Library", user},
      {"~/Library/", user},
      {"~/Library/Application Support/Quillet/library-v1.json",
       user / "Application Support/Quillet/library-v1.json"},
      {homeText + "/Library/Caches/orvex.Quillet", user / "Caches/orvex.Quillet"},
      // Ordinary files of the home directory are the machine's real ones.
      {"~/Desktop/Report.pdf", home() / "Desktop/Report.pdf"},
      {"~", home()},
      {homeText + "/Documents", home() / "Documents"},
      // "LibraryX" is not the Library.
      {"~/LibraryX/a", home() / "LibraryX/a"},
      // Relative paths are not macOS locations.
      {"Library/Caches", fs::path("Library/Caches")},
      {"", fs::path()},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.resolve(c.macPath), c.expected) << c.macPath;
}

TEST_F(PathsTest, DotDotNeverClimbsOutOfARoot) {
  const Paths paths = makePaths();
  const fs::path system = root_ / "system";
  // The first .. cancels Applications, and the second has nothing left to cancel and is dropped.
  // That leaves /etc/passwd, which is then placed below the system root.
  EXPECT_EQ(paths.resolve("/Applications/../../etc/passwd"), system / "etc/passwd");
  EXPECT_EQ(paths.resolve("/../.."), system);
  EXPECT_EQ(paths.resolve("~/Library/../../../../../../../../../../etc"), system / "etc")
      << "climbing out of the home directory ends at a system path";
  // The .. is worked out before the Library is matched, so Caches/../Preferences counts as
  // Preferences.
  EXPECT_EQ(paths.resolve("~/Library/Caches/../Preferences/x.plist"), paths.userPreferences() / "x.plist");
}

TEST_F(PathsTest, ResolveLeavesAlreadyMappedPathsAlone) {
  const Paths paths = makePaths();
  // Resolving twice must give the same result as once. Otherwise a path already below the system
  // root would be treated as a macOS path and get the root put in front again.
  const fs::path mapped = paths.resolve("/Applications/Quillet.app");
  EXPECT_EQ(paths.resolve(mapped.string()), mapped);
  const fs::path userMapped = paths.resolve("~/Library/Caches/x");
  EXPECT_EQ(paths.resolve(userMapped.string()), userMapped);
}

TEST_F(PathsTest, RootsAreNormalised) {
  // Normalising works on the text alone: c/../d/Library/ becomes d/Library although no folder c
  // exists, and the trailing slash goes too.
  const Paths paths(root_ / "a/./b/", root_ / "c/../d/Library/");
  EXPECT_EQ(paths.systemRoot(), root_ / "a/b");
  EXPECT_EQ(paths.userLibrary(), root_ / "d/Library");
  EXPECT_EQ(paths.applications(), root_ / "a/b/Applications");
}

TEST_F(PathsTest, FromEnvironmentPrefersExplicitSettings) {
  environment_.set("QUILLET_PLATFORM_ROOT", (root_ / "sys").string());
  environment_.set("QUILLET_USER_LIBRARY", (root_ / "lib").string());
  // Set as a rival: if the explicit setting did not win, the user Library would be
  // xdg/quillet/Library.
  environment_.set("XDG_DATA_HOME", (root_ / "xdg").string());
  const Paths paths = Paths::fromEnvironment();
  EXPECT_EQ(paths.systemRoot(), root_ / "sys");
  EXPECT_EQ(paths.userLibrary(), root_ / "lib");
}

TEST_F(PathsTest, FromEnvironmentFallsBackToXdgDataHomeThenHome) {
  // nullopt stands for a variable that is not set, so values from the developer's own environment
  // cannot decide the outcome.
  environment_.set("QUILLET_PLATFORM_ROOT", std::nullopt);
  environment_.set("QUILLET_USER_LIBRARY", std::nullopt);
  environment_.set("XDG_DATA_HOME", (root_ / "xdg").string());
  Paths paths = Paths::fromEnvironment();
  // XDG_DATA_HOME affects only the user Library; the system root has a fixed default of its own.
  EXPECT_EQ(paths.systemRoot(), fs::path("/var/lib/quillet/platform"));
  EXPECT_EQ(paths.userLibrary(), root_ / "xdg/quillet/Library");

  // Next in line is .local/share below the home directory, which is also the default that the XDG
  // specification gives for this variable.
  environment_.set("XDG_DATA_HOME", std::nullopt);
  paths = Paths::fromEnvironment();
  EXPECT_EQ(paths.userLibrary(), home() / ".local/share/quillet/Library");
}

TEST_F(PathsTest, EmptySettingsAndARelativeXdgDataHomeAreIgnored) {
  environment_.set("QUILLET_PLATFORM_ROOT", "");
  environment_.set("QUILLET_USER_LIBRARY", "");
  // A relative XDG_DATA_HOME is skipped, as the XDG specification asks, and the home directory is
  // used. A relative QUILLET_USER_LIBRARY is refused instead, as the next test shows.
  environment_.set("XDG_DATA_HOME", "relative/xdg");
  const Paths paths = Paths::fromEnvironment();
  EXPECT_EQ(paths.systemRoot(), fs::path("/var/lib/quillet/platform"));
  EXPECT_EQ(paths.userLibrary(), home() / ".local/share/quillet/Library");
}

// A relative user Library or home would silently put the user's data in the real user Library (or below the
// working directory): it is refused with a one-line reason that names the setting.
TEST_F(PathsTest, ARelativeUserLibraryOrHomeIsRefused) {
  // The value with a line break checks that the reason stays on one line even when the setting
  // does not.
  const std::pair<std::string, std::string> cases[] = {
      {"QUILLET_USER_LIBRARY", "relative/lib"},
      {"QUILLET_USER_LIBRARY", "lib\nwith a line break"},
      {"HOME", "relative/home"},
  };
  for (const auto& [name, value] : cases) {
    ScopedEnvironment scoped;
    // Both library variables are cleared before the row's own is set. If either stayed,
    // fromEnvironment could settle the user Library without looking at HOME, and the HOME row
    // would prove nothing.
    scoped.set("QUILLET_USER_LIBRARY", std::nullopt);
    scoped.set("XDG_DATA_HOME", std::nullopt);
    scoped.set(name, value);
    try {
      (void)Paths::fromEnvironment();
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const LocationUnavailable& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with(name + " must be an absolute path")) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
  environment_.set("HOME", "relative/home");
  EXPECT_THROW(Paths::home(), LocationUnavailable);
  const Paths paths = makePaths();
  EXPECT_EQ(paths.resolve("/Library/Caches"), paths.libraryCaches()) << "system paths need no home";
  // The system root can be asked for by itself, so it is still available while HOME is unusable.
  environment_.set("QUILLET_PLATFORM_ROOT", std::nullopt);
  EXPECT_EQ(Paths::systemRootFromEnvironment(), fs::path("/var/lib/quillet/platform"));
}

TEST_F(PathsTest, HomeComesFromHomeElseThePasswordDatabase) {
  EXPECT_EQ(Paths::home(), home());
  environment_.set("HOME", home().string() + "/");
  EXPECT_EQ(Paths::home(), home());

  environment_.set("HOME", std::nullopt);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // home() returns a normalised path, so the directory from the password entry has to be
  // normalised before comparing.
  EXPECT_EQ(Paths::home(), fs::path(entry->pw_dir).lexically_normal());
}

TEST_F(PathsTest, AHomeOfSlashDoesNotCaptureSystemPaths) {
  // With / as home, /Library/Caches could also be read as the home directory's own Library. The
  // system meaning must win.
  environment_.set("HOME", "/");
  const Paths paths = makePaths();
  EXPECT_EQ(paths.resolve("/Library/Caches"), paths.libraryCaches());
}

// A user without a password entry and without HOME has no home: "~" paths fail, system paths still map.
TEST_F(PathsTest, WithoutAHomeOnlyTildePathsFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without a password entry";
  constexpr uid_t kUnknownUser = 54321;
  // The test depends on this id being unknown; with a password entry, home() would have an answer
  // and the child would exit with 12.
  ASSERT_EQ(::getpwuid(kUnknownUser), nullptr) << "uid 54321 unexpectedly has a password entry";
  // Built before the fork, while HOME is still set, so the child can test resolve even though
  // fromEnvironment fails there.
  const Paths paths = makePaths();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed assertion in the child would not reach the parent's results, so each check has its
  // own exit code instead.
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("QUILLET_USER_LIBRARY");
    ::unsetenv("XDG_DATA_HOME");
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group ids.
    if (::setresgid(kUnknownUser, kUnknownUser, kUnknownUser) != 0) ::_exit(10);
    if (::setresuid(kUnknownUser, kUnknownUser, kUnknownUser) != 0) ::_exit(11);
    try {
      Paths::home();
      ::_exit(12);
    } catch (const LocationUnavailable&) {
    }
    try {
      (void)Paths::fromEnvironment();
      ::_exit(15);
    } catch (const LocationUnavailable&) {
    }
    if (paths.resolve("/Library/Caches") != paths.libraryCaches()) ::_exit(13);
    try {
      // The home directory is looked up at the time of this call, so a Paths object built while
      // HOME was set still fails here.
      paths.resolve("~/Library/Caches");
      ::_exit(14);
    } catch (const std::runtime_error&) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so a child killed by a signal is ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not drop privileges, 12: home() answered, "
                                       "13: system path not mapped, 14: ~ path resolved, "
                                       "15: a user Library without a home";
}

}  // namespace
}  // namespace quillet::platform
