/*
 * Checks how a program's bundle identity is read from the Info.plist one level above its folder,
 * and how a display name is chosen from it. The fixture builds a bundle tree in a temporary
 * folder, and readInfo gets the path of a program that is never created. A default MainBundleInfo
 * is the expected answer whenever nothing usable is found. The last test covers the value held for
 * the whole process, which setInfoForTesting overrides until it is given nullopt.
 */
#include "platform/MainBundle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Runs a program without a shell; true when it exited with status 0.
bool runTool(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    // execvp wants a null-terminated array of non-const pointers but does not modify the strings.
    // The pointers refer to argv, which stays alive in the child until the program is replaced.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal counts as failure, and so does status 127, which the child returns when
  // execvp cannot start the program.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MainBundleReading : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string, and root_ can be
    // taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "quillet-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path bundle() const { return root_ / "Quillet.app"; }
  fs::path contents() const { return bundle() / "Contents"; }
  fs::path executable() const { return contents() / "MacOS" / "Quillet"; }

  // The stream is a temporary that closes at the end of its statement, so the whole file is
  // written before a test calls readInfo.
  void writeInfo(const std::string& plistBody, const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << plistBody
                      << "</plist>\n";
  }
  void writeInfo(const std::string& plistBody) { writeInfo(plistBody, contents() / "Info.plist"); }

  fs::path root_;
};

TEST_F(MainBundleReading, ReadsTheIdentifierAndNamesFromTheInfoPlistAboveTheProgram) {
  writeInfo("<dict><key>CFBundleIdentifier</key><string>orvex.Quillet.Local</string>"
            "<key>CFBundleName</key><string>Quillet</string>"
            "<key>CFBundleDisplayName</key><string>Quillet Dev</string></dict>");
  // Neither the program nor its MacOS folder exists here, so the lookup must work from the path
  // without needing the program on disk.
  const MainBundleInfo info = MainBundle::readInfo(executable());
  EXPECT_EQ(info.bundlePath, bundle());
  EXPECT_EQ(info.identifier, "orvex.Quillet.Local");
  EXPECT_EQ(info.name, "Quillet");
  EXPECT_EQ(info.displayName, "Quillet Dev");
}

TEST_F(MainBundleReading, AProgramOutsideTheBundleLayoutStillReadsTheInfoPlistAboveItButHasNoBundlePath) {
  // For root/bin/tool the file is looked up at root/Info.plist. The identifier is read, but
  // without the Contents/MacOS folders there is no bundle path to report.
  writeInfo("<dict><key>CFBundleIdentifier</key><string>orvex.Tool</string></dict>", root_ / "Info.plist");
  const MainBundleInfo info = MainBundle::readInfo(root_ / "bin" / "tool");
  EXPECT_EQ(info.identifier, "orvex.Tool");
  EXPECT_FALSE(info.bundlePath.has_value());
  // These two paths have too few folders above the program to lead to an Info.plist, so the result
  // is empty rather than an error.
  EXPECT_EQ(MainBundle::readInfo("tool"), MainBundleInfo{});
  EXPECT_EQ(MainBundle::readInfo("/tool"), MainBundleInfo{});
}

TEST_F(MainBundleReading, KeysThatAreNotTextAreAbsent) {
  writeInfo("<dict><key>CFBundleIdentifier</key><integer>5</integer>"
            "<key>CFBundleName</key><array/><key>CFBundleDisplayName</key><string></string></dict>");
  // A value of the wrong type costs only its own key; the rest of the dictionary and the bundle
  // path are still reported.
  const MainBundleInfo info = MainBundle::readInfo(executable());
  EXPECT_FALSE(info.identifier.has_value());
  EXPECT_FALSE(info.name.has_value());
  EXPECT_EQ(info.displayName, "");
  EXPECT_EQ(info.bundlePath, bundle());
}

TEST_F(MainBundleReading, AMissingBrokenOddOrOversizedInfoPlistGivesAnEmptyBundle) {
  // Well-formed content for the link case, so that being a symbolic link is the only reason left
  // to reject the file.
  const std::string valid = "<dict><key>CFBundleIdentifier</key><string>orvex.Quillet</string></dict>";
  struct Case {
    std::string name;
    // The lambdas only describe each layout. They run one by one in the loop below, after the
    // previous case has been cleared away.
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::create_directories(executable().parent_path()); }},
      {"not a property list", [&] {
         fs::create_directories(executable().parent_path());
         std::ofstream(contents() / "Info.plist") << "not a property list";
       }},
      {"an array, not a dictionary", [&] { writeInfo("<array><string>orvex.Quillet</string></array>"); }},
      {"a folder", [&] { fs::create_directories(contents() / "Info.plist"); }},
      {"a symbolic link to a valid file", [&] {
         writeInfo(valid, root_ / "elsewhere.plist");
         fs::create_directories(executable().parent_path());
         fs::create_symlink(root_ / "elsewhere.plist", contents() / "Info.plist");
       }},
      {"larger than 1 MiB", [&] {
         // The padding alone equals the limit, so the surrounding markup pushes the file over it.
         // The property list is otherwise valid, which leaves size as the only ground for refusal.
         writeInfo("<dict><key>CFBundleIdentifier</key><string>orvex.Quillet</string><key>Padding</key><string>" +
                   std::string(MainBundle::kMaximumInfoPlistBytes, 'x') + "</string></dict>");
       }},
  };
  for (const Case& c : cases) {
    // Leftovers would spoil the next case: the oversized list, for one, would be written through
    // the symbolic link made just before it. The link's target lies outside the bundle and needs
    // its own removal.
    fs::remove_all(bundle());
    fs::remove(root_ / "elsewhere.plist");
    c.prepare();
    EXPECT_EQ(MainBundle::readInfo(executable()), MainBundleInfo{}) << c.name;
  }
}

TEST_F(MainBundleReading, ReadsABinaryInfoPlistWrittenByPythonPlistlib) {
  // command is built into the shell, hence the detour through sh.
  if (!runTool({"sh", "-c", "command -v python3 >/dev/null"})) GTEST_SKIP() << "python3 is not installed";
  fs::create_directories(executable().parent_path());
  const std::string script =
      "import plistlib,sys\n"
      "with open(sys.argv[1],'wb') as f: plistlib.dump({'CFBundleIdentifier':'orvex.Quillet',"
      "'CFBundleDisplayName':'Quill\\u00e9t \\u2014 Beta','CFBundleName':'Quillet'},f,fmt=plistlib.FMT_BINARY)\n";
  ASSERT_TRUE(runTool({"python3", "-c", script, (contents() / "Info.plist").string()}));
  const MainBundleInfo info = MainBundle::readInfo(executable());
  EXPECT_EQ(info.identifier, "orvex.Quillet");
  EXPECT_EQ(info.displayName, "Quill\u00e9t \u2014 Beta");
  EXPECT_EQ(displayNameOf(info), "Quill\u00e9t \u2014 Beta");
}

TEST(MainBundleDisplayName, UsesTheFirstNameThatIsNotEmptyAfterTrimmingElseQuillet) {
  using Text = std::optional<std::string>;
  struct Case {
    Text displayName;
    Text name;
    std::string expected;
  };
  // Trimming comes before the test for emptiness: a display name of " \t\r\n" gives way to
  // "Quillet Local", and a name of just "\n" leads to the built-in "Quillet". White space inside a
  // name is kept.
  const std::vector<Case> cases = {
      {"Quillet Pro", "Quillet", "Quillet Pro"},
      {"  Quillet Pro \n", "Quillet", "Quillet Pro"},
      {" \t\r\n", "Quillet Local", "Quillet Local"},
      {"\u00a0\u3000", " Quill\n", "Quill"},  // no-break and ideographic spaces are white space too
      {std::nullopt, "Named", "Named"},
      {"", "", "Quillet"},
      {std::nullopt, "\n", "Quillet"},
      {std::nullopt, std::nullopt, "Quillet"},
      {"Inner  Space", std::nullopt, "Inner  Space"},
  };
  for (const Case& c : cases) {
    MainBundleInfo info;
    info.displayName = c.displayName;
    info.name = c.name;
    EXPECT_EQ(displayNameOf(info), c.expected) << ::testing::PrintToString(c.displayName) << " / "
                                               << ::testing::PrintToString(c.name);
  }
}

TEST(MainBundleOfTheProcess, TheTestProgramHasNoBundleUntilATestInstallsOne) {
  // The test program has no Info.plist above its folder.
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Info.plist"));
  EXPECT_EQ(MainBundle::info(), MainBundleInfo{});
  EXPECT_FALSE(MainBundle::identifier().has_value());
  // identifier reports the absence, while identifierOrFallback hides it behind a fixed value.
  // Callers that must tell the two apart need the former.
  EXPECT_EQ(MainBundle::identifierOrFallback(), "orvex.Quillet");
  EXPECT_EQ(MainBundle::displayName(), "Quillet");

  MainBundleInfo installed;
  installed.identifier = "orvex.Quillet.Local";
  // displayName is left unset, so the name is used, and its outer spaces must be gone from the
  // result.
  installed.name = " Quillet Local ";
  MainBundle::setInfoForTesting(installed);
  EXPECT_EQ(MainBundle::identifier(), "orvex.Quillet.Local");
  EXPECT_EQ(MainBundle::identifierOrFallback(), "orvex.Quillet.Local");
  EXPECT_EQ(MainBundle::displayName(), "Quillet Local");
  // The override would otherwise outlive this test and be seen by the others in the process.
  MainBundle::setInfoForTesting(std::nullopt);
  EXPECT_EQ(MainBundle::info(), MainBundleInfo{});
}

}  // namespace
}  // namespace quillet::platform
