// Runs the built Quillet program in its two legacy clean-up modes under temporary roots and checks what an
// operator sees: exit statuses, the exact bytes of standard output and standard error, the report copy (read
// with jq), the pruned defaults (read with plistutil), the FinderInfo of the bundles (set with setfattr, read
// with getfattr) and the recovery manifests (read with jq).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/ChildProcess.h"
#include "maintenance/ShellSupport.h"
#include "support/OtherUserCopies.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace fs = std::filesystem;
using quillet::testing::ChildResult;

// QUILLET_BINARY_DIR must be a string literal supplied by the build. The last test also climbs
// three parents from this path (MacOS, Contents, Quillet.app) to copy the whole bundle, so the
// depth below Quillet.app matters.
const std::string kProgram = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";
// Both usage texts are compared as whole strings with standard error, final newline included, so
// one extra line of logging from the program fails the tests.
const std::string kIconsUsage =
    "Quillet legacy Finder cleanup requires at least one explicit --legacy-finder-cleanup-target.\n";
const std::string kItemsUsage =
    "Quillet legacy Finder item cleanup requires at least one explicit --legacy-finder-item-cleanup-target.\n";
// FinderInfo values as hex digits without the 0x prefix. The two constants differ only in the
// ninth byte, 04 against 00. The nonzero bytes around it, up to the closing ff, show that a
// clean-up masks one flag and neither zeroes nor removes the attribute.
const std::string kFlagged = "4150504c3f3f3f3f0400000000000000000000000000000000000000000000ff";
const std::string kMasked = "4150504c3f3f3f3f0000000000000000000000000000000000000000000000ff";

using testing::quote;

// Runs a shell command; its standard output, or a failure of the test.
std::string sh(const std::string& command) {
  // With set -e a list of commands stops at its first failure. A pipeline still counts by its last
  // command alone, so callers that expect grep to find nothing append "|| true".
  int status = 0;
  std::string out = testing::output("set -e; " + command, &status);
  // ADD_FAILURE marks the test as failed but lets it go on, because the fatal ASSERT macros cannot
  // be used in a function that returns a value. The caller still receives whatever was printed.
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command;
  return out;
}

// Drops the line end that the command-line tools add. Only the end of the text is touched, so line
// breaks between several results stay and can be compared.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Reads bytes unchanged, for exact comparisons. A file that cannot be opened gives an empty string
// and no error, so a missing report copy shows up as a mismatch with the printed report.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own fixture object and so its own directory tree. The program is pointed at
// that tree through its environment in run(), and the helpers build inputs and read results below
// the same paths. The user library lies beside the home directory, not in it, so a path wrongly
// derived from HOME would miss the prepared defaults.
class LegacyCleanupModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing program or tool is
    // reported once with its cause, not as a series of odd mismatches.
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built: " << kProgram;
    ASSERT_EQ(::system("command -v jq plistutil getfattr setfattr >/dev/null 2>&1"), 0)
        << "jq, plistutil and attr are needed (scripts/install-deps installs them)";
    // The recovery directory is left out on purpose: the first test takes the absence of
    // "Application Support" as proof that a refused run wrote nothing, and another test puts a
    // symbolic link at the recovery path.
    fs::create_directories(applications());
    fs::create_directories(home() / "Applications");
    fs::create_directories(preferences());
  }
  fs::path systemRoot() const { return dir_.path() / "root"; }
  fs::path applications() const { return systemRoot() / "Applications"; }
  fs::path library() const { return dir_.path() / "Library"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path preferences() const { return library() / "Preferences"; }
  fs::path recovery() const { return library() / "Application Support" / "Quillet" / "LegacyRecovery"; }

  // Starts the program once and collects its exit status and both output streams. The offscreen
  // platform lets Qt start without a display. Callers look at timedOut before they trust the other
  // fields.
  ChildResult run(const std::vector<std::string>& arguments) {
    return quillet::testing::runChild(kProgram, arguments,
                                      {{"QUILLET_PLATFORM_ROOT", systemRoot().string()},
                                       {"QUILLET_USER_LIBRARY", library().string()},
                                       {"HOME", home().string()},
                                       {"QT_QPA_PLATFORM", "offscreen"}},
                                      "");
  }

  // A bundle with a standard Info.plist and, when given, a FinderInfo set with setfattr.
  std::string makeBundle(const fs::path& parent, const std::string& name, const std::string& finderInfoHex) {
    // The bundle is only a directory with a property list and no executable, which is enough
    // because the modes work on the directory's attribute. An empty finderInfoHex leaves the
    // attribute absent, which is a different state from one filled with zeros.
    const fs::path bundle = parent / name;
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.app</string></dict></plist>\n";
    // The attribute sits in the user namespace, where Linux lets ordinary attributes be set on
    // files and directories. The 0x prefix makes setfattr take the value as hex digits instead of
    // text.
    if (!finderInfoHex.empty()) sh("setfattr -n user.com.apple.FinderInfo -v 0x" + finderInfoHex + " " + quote(bundle));
    return bundle.string();
  }
  // Gives the hex digits without 0x, so the result compares directly with kFlagged and kMasked.
  // When the attribute or the file is missing, sed has no line to print and the result is empty.
  std::string finderInfoOf(const std::string& bundle) {
    return trimmed(sh("(getfattr --absolute-names -e hex -n user.com.apple.FinderInfo " + quote(bundle) +
                      " 2>/dev/null || true) | sed -n 's/^user.com.apple.FinderInfo=0x//p'"));
  }
  // A property list made by plistutil from XML, in the XML or the binary format.
  void writePlist(const fs::path& path, const std::string& body, bool binary = false) {
    // Also creates the recovery directory when evidence is the first thing written there. It then
    // has the default permissions of the process, not private ones.
    fs::create_directories(path.parent_path());
    const fs::path xml = dir_.path() / "plist.xml";
    // The body goes in as raw XML without escaping, so paths with an ampersand or an angle bracket
    // would break the document. The intermediate file is overwritten by each call, and plistutil
    // makes the real one.
    std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << body << "</plist>\n";
    sh("plistutil -i " + quote(xml) + " -o " + quote(path) + (binary ? " -f bin" : " -f xml"));
  }
  // An empty list gives a valid empty array. The permission cases use that: their content is well
  // formed, so only the mode or the owner can cause the refusal.
  static std::string stringArray(const std::string& key, const std::vector<std::string>& values) {
    std::string body = "<dict><key>" + key + "</key><array>";
    for (const auto& value : values) body += "<string>" + value + "</string>";
    return body + "</array></dict>";
  }
  // A pre-prune evidence plist in the legacy recovery directory, 0600.
  std::string writeEvidence(const std::string& name, const std::string& body, bool binary = false) {
    // The name is up to the caller, because the program accepts evidence by its name and place as
    // well as by its content. Mode 0600 is set after plistutil has written the file, and cases
    // that need another mode change it afterwards.
    const fs::path path = recovery() / name;
    writePlist(path, body, binary);
    ::chmod(path.c_str(), 0600);
    return path.string();
  }
  // Three outcomes can be told apart: "<no file>" when the domain has no plist, "<absent>" when
  // the key is gone, and otherwise Python's printed form of the list. That is why the expected
  // values look like ['/a', '/b'] with single quotes.
  std::string defaultsList(const std::string& domain, const std::string& key) {
    const fs::path file = preferences() / (domain + ".plist");
    if (!fs::exists(file)) return "<no file>";
    return trimmed(sh("plistutil -i " + quote(file) + " -f xml | python3 -c 'import plistlib,sys; d=plistlib.loads(sys.stdin.buffer.read()); print(d.get(\"" +
                      key + "\", \"<absent>\"))'"));
  }
  // The raw output of -r prints strings without quotes, so a path taken from a report can be used
  // directly as a file name. The input file is overwritten by each call.
  std::string jq(const std::string& filter, const std::string& json) {
    const fs::path file = dir_.path() / "jq-input.json";
    std::ofstream(file, std::ios::binary) << json;
    return trimmed(sh("jq -r " + quote(filter) + " " + quote(file)));
  }
  // The same query on a file that is already on disk, so manifests are checked as they were stored
  // and not through a copy.
  std::string manifestJq(const std::string& filter, const std::string& manifestPath) {
    return trimmed(sh("jq -r " + quote(filter) + " " + quote(manifestPath)));
  }

  testsupport::ScopedTempDir dir_{"maintenance-modes"};
};

TEST_F(LegacyCleanupModes, AModeWithoutAnAcceptedTargetRefusesWithStatus64AndTouchesNothing) {
  // The bundle is never created. The refusals therefore come from the wording of the arguments: a
  // trailing slash, a relative path, a "." component, the "=" form, a missing value, or the option
  // that belongs to the other mode.
  const std::string bundle = (applications() / "Foo.app").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--clean-legacy-finder-icons"}, kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", bundle + "/"}, kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", "Applications/Foo.app"}, kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", applications().string() + "/./Foo.app"},
       kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target=" + bundle}, kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target"}, kIconsUsage},
      {{"--clean-legacy-finder-icons", "--legacy-finder-item-cleanup-target", bundle}, kIconsUsage},
      {{"--clean-legacy-finder-items"}, kItemsUsage},
      {{"--clean-legacy-finder-items", "--legacy-finder-cleanup-target", home().string() + "/Desktop/a"}, kItemsUsage},
      {{"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target", home().string() + "/Desktop/"},
       kItemsUsage},
      // A bad evidence file is never looked at without a target.
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-evidence-plist", "/nonexistent.plist"}, kIconsUsage},
  };
  for (const Case& c : cases) {
    // The case's arguments are printed with each failure, since most rows share one message and
    // could not be told apart by it.
    const ChildResult result = run(c.arguments);
    ASSERT_FALSE(result.timedOut) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitStatus, 64) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.standardError, c.message) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.standardOutput, "");
    // Checked after each case, so the first run that creates a report directory or a manifest is
    // the one named in the failure.
    EXPECT_FALSE(fs::exists(library() / "Application Support")) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(LegacyCleanupModes, EveryEvidenceRefusalEndsWithStatus65AndItsMessageBeforeAnythingChanges) {
  // The bundle carries the flag and is a valid target backed by good evidence, so a run that
  // wrongly went ahead would visibly change it.
  const std::string bundle = makeBundle(applications(), "Foo.app", kFlagged);
  const std::string good = writeEvidence("a-before-legacy-defaults-prune-1.plist", stringArray("modifiedApps", {bundle}));
  // All 4097 strings are the same valid path, so only their number is wrong. The refusal has to
  // count the strings as they stand in the file, before equal paths are merged.
  std::vector<std::string> many(4097, bundle);
  const std::string wrongPath = "The evidence path is not a Quillet pre-prune plist.";
  const std::string unsafe = "The evidence plist has unsafe ownership, permissions, or size.";
  const std::string invalid = "The evidence plist has an invalid modifiedApps value.";
  struct Case {
    std::string name;
    // The file is made just before its own run, not while the table is built. Files from earlier
    // cases stay in the directory, and since each case expects its own message, only files named
    // on the command line may count.
    std::function<std::string()> make;  // returns the evidence path
    std::string message;
  };
  const std::vector<Case> cases = {
      {"in a subdirectory",
       [&] {
         // Name, mode and content are all acceptable here; only the extra directory level is
         // wrong. Evidence has to lie directly in the recovery directory.
         const fs::path path = recovery() / "sub" / "a-before-legacy-defaults-prune-2.plist";
         writePlist(path, stringArray("modifiedApps", {bundle}));
         ::chmod(path.c_str(), 0600);
         return path.string();
       },
       wrongPath},
      {"name without the marker", [&] { return writeEvidence("a-backup-2.plist", stringArray("modifiedApps", {bundle})); },
       wrongPath},
      {"other extension",
       [&] { return writeEvidence("a-before-legacy-defaults-prune-2.xml", stringArray("modifiedApps", {bundle})); },
       wrongPath},
      {"missing", [&] { return (recovery() / "x-before-legacy-defaults-prune-9.plist").string(); },
       "The evidence plist is missing."},
      {"mode 0644",
       [&] {
         const std::string path = writeEvidence("b-before-legacy-defaults-prune-2.plist", stringArray("modifiedApps", {}));
         ::chmod(path.c_str(), 0644);
         return path;
       },
       unsafe},
      {"owned by another user",
       [&] {
         const std::string path = writeEvidence("c-before-legacy-defaults-prune-2.plist", stringArray("modifiedApps", {}));
         // Giving a file to another user needs root, so this case fails under an ordinary account.
         // The mode stays 0600, which leaves the owner as the only thing wrong.
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       unsafe},
      {"empty",
       [&] {
         const fs::path path = recovery() / "d-before-legacy-defaults-prune-2.plist";
         // Opening the stream creates the file and nothing is written to it. The expected message
         // is the one for size, not "malformed", so the length is judged before the content is
         // parsed.
         std::ofstream(path).flush();
         ::chmod(path.c_str(), 0600);
         return path.string();
       },
       unsafe},
      {"1 MiB + 1",
       [&] {
         const fs::path path = recovery() / "e-before-legacy-defaults-prune-2.plist";
         // 1024 * 1024 + 1 is 1048577 bytes, one past 1 MiB. Spaces are no property list either,
         // so getting the size message shows that this check comes before parsing.
         std::ofstream(path) << std::string(1024 * 1024 + 1, ' ');
         ::chmod(path.c_str(), 0600);
         return path.string();
       },
       unsafe},
      {"symbolic link to a good file",
       [&] {
         const fs::path path = recovery() / "f-before-legacy-defaults-prune-2.plist";
         // The target is the evidence file that is accepted in the same run, so the link itself
         // must be what is refused. A check that followed the link would let this case through.
         fs::create_symlink(good, path);
         return path.string();
       },
       unsafe},
      {"not a property list",
       [&] {
         const fs::path path = recovery() / "g-before-legacy-defaults-prune-2.plist";
         std::ofstream(path) << "not a plist";
         ::chmod(path.c_str(), 0600);
         return path.string();
       },
       "The evidence plist is malformed."},
      {"4097 strings",
       [&] { return writeEvidence("h-before-legacy-defaults-prune-2.plist", stringArray("modifiedApps", many), true); },
       invalid},
      {"a number among strings",
       [&] {
         // The first element is a proper string, so a check of only the first element would pass.
         // A single wrong type makes the whole array invalid; the number is not skipped.
         return writeEvidence("i-before-legacy-defaults-prune-2.plist",
                              "<dict><key>modifiedApps</key><array><string>/a</string><integer>3</integer></array></dict>",
                              true);
       },
       invalid},
      {"key missing",
       [&] { return writeEvidence("j-before-legacy-defaults-prune-2.plist", stringArray("modifiedFolders", {bundle})); },
       invalid},
      {"top level is an array",
       [&] { return writeEvidence("k-before-legacy-defaults-prune-2.plist", "<array><string>/a</string></array>"); },
       invalid},
  };
  for (const Case& c : cases) {
    const std::string bad = c.make();
    // The good file first: the second, bad one still refuses the whole run.
    const ChildResult result = run({"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", bundle,
                                    "--legacy-finder-cleanup-evidence-plist", good,
                                    "--legacy-finder-cleanup-evidence-plist", bad});
    ASSERT_FALSE(result.timedOut) << c.name;
    EXPECT_EQ(result.exitStatus, 65) << c.name;
    EXPECT_EQ(result.standardError, "Quillet rejected the legacy Finder cleanup evidence: " + c.message + "\n") << c.name;
    EXPECT_EQ(result.standardOutput, "") << c.name;
    // These two checks give the test its name: the flag is still there and no report copy exists,
    // although the first evidence file was good.
    EXPECT_EQ(finderInfoOf(bundle), kFlagged) << c.name;
    EXPECT_FALSE(fs::exists(recovery() / "legacy-finder-cleanup-last.json")) << c.name;
  }
  // The item mode reads "modifiedFolders": a dictionary there is refused with that key's message.
  const std::string dictionary = writeEvidence("l-before-legacy-defaults-prune-2.plist",
                                               "<dict><key>modifiedFolders</key><dict><key>a</key><string>/a</string></dict></dict>");
  // The target does not exist on disk, yet the status is 65 and not a report with a missing entry:
  // evidence is judged before the targets are visited.
  const ChildResult items = run({"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target",
                                 (home() / "Desktop" / "a").string(), "--legacy-finder-item-cleanup-evidence-plist",
                                 dictionary});
  EXPECT_EQ(items.exitStatus, 65);
  EXPECT_EQ(items.standardError, "Quillet rejected the legacy Finder item cleanup evidence: The evidence plist has an "
                                 "invalid modifiedFolders value.\n");
  EXPECT_EQ(items.standardOutput, "");
}

TEST_F(LegacyCleanupModes, ACleanRunClearsOnlyTheFlagPrunesTheDefaultsAndKeepsAPrivateCopyOfTheReport) {
  // Five roles: listed is named by the defaults and by the evidence, evidenced by the evidence
  // alone, clean has no attribute, gone does not exist, and notTarget is flagged and in the
  // defaults but not passed on the command line, so it must stay untouched.
  const std::string listed = makeBundle(applications(), "Listed.app", kFlagged);
  const std::string evidenced = makeBundle(home() / "Applications", "Evidenced.app", kFlagged);
  const std::string clean = makeBundle(applications(), "Clean.app", "");
  const std::string gone = (applications() / "Gone.app").string();
  const std::string notTarget = makeBundle(applications(), "NotTarget.app", kFlagged);
  writePlist(preferences() / "orvex.Kavro.plist", stringArray("modifiedApps", {listed, clean, gone, notTarget}), true);
  writePlist(preferences() / "orvex.Quillet.Local.plist", stringArray("modifiedApps", {listed}));
  writePlist(preferences() / "orvex.Quillet.plist", stringArray("modifiedApps", {listed, clean, gone, "/Other.app"}), true);
  const std::string evidence =
      writeEvidence("app-before-legacy-defaults-prune-7.plist", stringArray("modifiedApps", {evidenced, listed}), true);
  // The directory already exists from writeEvidence. Its mode is then loosened to 0755 so that the
  // later check for 0700 proves the run tightened it.
  fs::create_directories(recovery());
  ::chmod(recovery().c_str(), 0755);

  // One target is passed twice and must give a single entry. The order differs on purpose from
  // that of the defaults, which the order of the report's entries is compared with below.
  const std::vector<std::string> arguments = {"--clean-legacy-finder-icons",
                                              "--legacy-finder-cleanup-target", listed,
                                              "--legacy-finder-cleanup-target", evidenced,
                                              "--legacy-finder-cleanup-target", listed,
                                              "--legacy-finder-cleanup-target", clean,
                                              "--legacy-finder-cleanup-target", gone,
                                              "--legacy-finder-cleanup-evidence-plist", evidence};
  const ChildResult first = run(arguments);
  ASSERT_FALSE(first.timedOut);
  EXPECT_EQ(first.exitStatus, 0) << first.standardError;
  EXPECT_EQ(first.standardError, "");
  ASSERT_FALSE(first.standardOutput.empty());
  EXPECT_EQ(first.standardOutput.back(), '\n');
  const fs::path copy = recovery() / "legacy-finder-cleanup-last.json";
  // The stored copy lacks the final newline that the printed report has; apart from that byte the
  // two are identical.
  EXPECT_EQ(readFile(copy) + "\n", first.standardOutput);
  struct stat status {};
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  // The mask 07777 removes the file type and keeps the set-id and sticky bits, so an unexpected
  // special bit would fail the comparison as well.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The recovery directory that held manifests is private again.
  ASSERT_EQ(::stat(recovery().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  const std::string& report = first.standardOutput;
  EXPECT_NE(report.find("\"format\" : \"orvex.Quillet.legacy-finder-cleanup-report\""), std::string::npos) << report;
  // Has to be looked for in the raw text, because jq decodes an escaped slash to a plain one and
  // would hide the difference.
  EXPECT_NE(report.find("\\/"), std::string::npos) << "slashes are escaped: " << report;
  // keys_unsorted keeps the order of the document, so this pins both the set of keys and their
  // order in the output.
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", report),
            "cleanedCount,entries,format,hasRetryableFailures,requiresAppManagementCount");
  EXPECT_EQ(jq("[.cleanedCount, .requiresAppManagementCount, .hasRetryableFailures] | map(tostring) | join(\",\")", report),
            "2,0,false");
  // The entries do not follow the command line. The paths from the defaults come first in their
  // listed order (listed, clean, gone), then the one known only from the evidence. The later
  // indexes 0 to 3 rely on this order.
  EXPECT_EQ(jq(".entries | map(.applicationPath + \"=\" + .status) | join(\"\\n\")", report),
            listed + "=cleaned\n" + clean + "=alreadyClean\n" + gone + "=missing\n" + evidenced + "=cleaned");
  // Error 2 is ENOENT. A missing application carries a detail but is no failure: the status above
  // is 0 and hasRetryableFailures is false.
  EXPECT_EQ(jq(".entries[2].detail", report), "lstat application failed for " + gone + " with POSIX error 2.");
  // Optional fields are left out of an entry altogether, not written as null, which has() would
  // report as present.
  EXPECT_EQ(jq(".entries[1] | has(\"recoveryManifestPath\") or has(\"detail\")", report), "false");

  EXPECT_EQ(finderInfoOf(listed), kMasked);
  EXPECT_EQ(finderInfoOf(evidenced), kMasked);
  EXPECT_EQ(finderInfoOf(notTarget), kFlagged);
  EXPECT_EQ(finderInfoOf(clean), "");
  // The standard defaults lose the settled paths; the missing one and the foreign one stay; the source domains
  // are read, never changed.
  EXPECT_EQ(defaultsList("orvex.Quillet", "modifiedApps"), "['" + gone + "', '/Other.app']");
  EXPECT_EQ(defaultsList("orvex.Kavro", "modifiedApps"), "['" + listed + "', '" + clean + "', '" + gone + "', '" + notTarget + "']");

  const std::string manifest = jq(".entries[0].recoveryManifestPath", report);
  // The sources are the two other domains that list the path and then the evidence file, marked
  // with "backup:". orvex.Quillet lists the path too but is not named, since it is the list being
  // pruned and not a source.
  EXPECT_EQ(manifestJq(".state + \",\" + .applicationPath + \",\" + (.sourceDefaultsDomains | join(\"|\"))", manifest),
            "completed," + listed + ",orvex.Kavro|orvex.Quillet.Local|backup:app-before-legacy-defaults-prune-7.plist");
  // The manifest holds the attribute before and after the change in Base64. The strings match
  // kFlagged and kMasked: the bytes 3f 3f 04 become Pz8E, and 3f 3f 00 become Pz8A.
  EXPECT_EQ(manifestJq(".originalFinderInfo + \",\" + .maskedFinderInfo", manifest),
            "QVBQTD8/Pz8EAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8=,QVBQTD8/Pz8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8=");
  // 16384 is octal 040000, the file type bits of a directory, which is what a bundle is.
  EXPECT_EQ(manifestJq(".identity.fileType|tostring", manifest), "16384");
  // The pipe binds more loosely than "and", so tostring applies to the combined result. createdAt
  // is in whole seconds with a closing Z.
  EXPECT_EQ(manifestJq("(.createdAt|test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$\")) and (.completedAt|test(\"Z$\"))|tostring", manifest),
            "true");
  const std::string evidencedManifest = jq(".entries[3].recoveryManifestPath", report);
  EXPECT_EQ(manifestJq(".sourceDefaultsDomains | join(\"|\")", evidencedManifest),
            "backup:app-before-legacy-defaults-prune-7.plist");
  ASSERT_EQ(::stat(manifest.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // A second run finds the completed manifests, whatever the bundle holds by now, and writes nothing new.
  sh("setfattr -n user.com.apple.FinderInfo -v 0x" + kFlagged + " " + quote(listed));
  const std::string before = readFile(manifest);
  const ChildResult second = run(arguments);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.standardError, "");
  EXPECT_EQ(jq(".entries | map(.status) | join(\",\")", second.standardOutput),
            "alreadyCompleted,alreadyClean,missing,alreadyCompleted");
  EXPECT_EQ(jq(".entries[0].recoveryManifestPath", second.standardOutput), manifest);
  EXPECT_EQ(readFile(manifest), before);
  // The flag that was set again survives the second run: the completed manifest decides, and the
  // bundle is not cleaned a second time. The report copy, unlike the manifest, is rewritten.
  EXPECT_EQ(finderInfoOf(listed), kFlagged);
  EXPECT_EQ(readFile(copy) + "\n", second.standardOutput);
}

TEST_F(LegacyCleanupModes, AWriteRefusedByTheSystemNeedsAttentionWithStatus75AndStaysListed) {
  // A missing tool fails the test instead of skipping it, so an incomplete machine cannot pass for
  // a successful run.
  if (::system("command -v chattr lsattr >/dev/null 2>&1") != 0) GTEST_FAIL() << "chattr (e2fsprogs) is needed";
  const std::string locked = makeBundle(applications(), "Locked.app", kFlagged);
  // The second bundle can be written normally. It comes after the refused one and must still be
  // cleaned and pruned, so one refusal does not end the run.
  const std::string changed = makeBundle(applications(), "Other.app", kFlagged);
  writePlist(preferences() / "orvex.Kavro.plist", stringArray("modifiedApps", {locked, changed}));
  writePlist(preferences() / "orvex.Quillet.plist", stringArray("modifiedApps", {locked, changed}));
  // An immutable directory refuses the attribute write with EPERM.
  if (::system(("chattr +i " + quote(locked) + " 2>/dev/null").c_str()) != 0) {
    GTEST_FAIL() << "the file system under " << dir_.str() << " has no immutable flag";
  }
  const ChildResult result = run({"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", locked,
                                  "--legacy-finder-cleanup-target", changed});
  // The flag is lifted before any expectation is checked, because an immutable directory can be
  // neither changed by the retry below nor removed with the temporary tree.
  sh("chattr -i " + quote(locked));
  EXPECT_EQ(result.exitStatus, 75) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(jq("[.requiresAppManagementCount, .cleanedCount, .hasRetryableFailures] | map(tostring) | join(\",\")",
               result.standardOutput),
            "1,1,true");
  EXPECT_EQ(jq(".entries[0].status + \"|\" + .entries[0].detail", result.standardOutput),
            "requiresAppManagement|Allow Quillet in App Management to remove this legacy Finder custom-icon layer, "
            "then retry.");
  EXPECT_EQ(finderInfoOf(locked), kFlagged);
  // Only the cleaned bundle leaves the list. The refused one stays, so a later run can still find
  // it there.
  EXPECT_EQ(defaultsList("orvex.Quillet", "modifiedApps"), "['" + locked + "']");
  // The prepared manifest stays; once the write is allowed the next run finishes from it.
  const ChildResult retry = run({"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", locked});
  EXPECT_EQ(retry.exitStatus, 0);
  // The status is "cleaned" and not "alreadyCompleted", because the first run's manifest had not
  // reached its completed state.
  EXPECT_EQ(jq(".entries[0].status", retry.standardOutput), "cleaned");
  EXPECT_EQ(finderInfoOf(locked), kMasked);
  // The last path has been removed, and the key goes with it; no empty array stays behind. The
  // file itself is still there, or the result would be "<no file>".
  EXPECT_EQ(defaultsList("orvex.Quillet", "modifiedApps"), "<absent>");
}

TEST_F(LegacyCleanupModes, AReportCopyThatCannotBeStoredEndsWithStatus74AfterPrinting) {
  const std::string bundle = makeBundle(applications(), "Foo.app", "");
  writePlist(preferences() / "orvex.Kavro.plist", stringArray("modifiedApps", {bundle}));
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Only the parent is created, because the link on the next line needs the name of the recovery
  // directory to be free.
  fs::create_directories(recovery().parent_path());
  fs::create_symlink(elsewhere, recovery());
  const ChildResult result = run({"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", bundle});
  EXPECT_EQ(result.exitStatus, 74);
  EXPECT_EQ(result.standardError, "");
  // The manifest store refuses the linked directory too: the bundle is rejected, never written.
  EXPECT_EQ(jq(".entries[0].status + \"|\" + .entries[0].detail", result.standardOutput),
            "rejected|The legacy Finder icon recovery record is invalid: " + recovery().string());
  // An empty target directory shows that neither a manifest nor a report copy went through the
  // link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The item mode: the same directory refusal, after its report.
  const ChildResult items = run({"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target",
                                 (home() / "Desktop" / "gone.txt").string()});
  EXPECT_EQ(items.exitStatus, 74);
  EXPECT_EQ(items.standardError, "");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LegacyCleanupModes, TheReportCopyIsCreatedPrivateFromTheStart) {
  if (::system("command -v strace >/dev/null 2>&1") != 0) GTEST_FAIL() << "strace is needed";
  const std::string bundle = makeBundle(applications(), "Foo.app", "");
  writePlist(preferences() / "orvex.Kavro.plist", stringArray("modifiedApps", {bundle}));
  const fs::path trace = dir_.path() / "trace";
  // The program is started through the shell so that strace can wrap it; -f includes its threads
  // and children. strace passes on the program's exit status, and under set -e in sh() a failure
  // ends the shell before echo, so "0" is printed only after success.
  const std::string command = "QUILLET_PLATFORM_ROOT=" + quote(systemRoot()) + " QUILLET_USER_LIBRARY=" + quote(library()) +
                              " HOME=" + quote(home()) + " QT_QPA_PLATFORM=offscreen strace -f -qq -o " + quote(trace) +
                              " -e trace=openat,open,creat,chmod,fchmod,fchmodat " + quote(kProgram) +
                              " --clean-legacy-finder-icons --legacy-finder-cleanup-target " + quote(bundle) +
                              " >/dev/null; echo $?";
  EXPECT_EQ(trimmed(sh(command)), "0");
  // Used only in the failure message, to show all calls on the name when no creation was found.
  const std::string lines = sh("grep 'legacy-finder-cleanup-last.json' " + quote(trace) + " || true");
  // Every file that may become the copy is created with mode 0600; nothing widens it afterwards.
  const std::string creates = sh("grep 'legacy-finder-cleanup-last.json' " + quote(trace) + " | grep O_CREAT || true");
  // Without this check the next one would pass on an empty list. The search matches part of a
  // path, so a temporary file whose name contains that of the copy counts too.
  ASSERT_FALSE(creates.empty()) << lines;
  // Keeps the creating calls whose mode argument is not 0600 and expects none. strace shows the
  // mode as the program passed it, so a umask cannot hide a wider request.
  EXPECT_EQ(sh("printf '%s' " + quote(creates) + " | grep -v ', 0600)' || true"), "") << creates;
  EXPECT_EQ(sh("grep 'legacy-finder-cleanup-last' " + quote(trace) + " | grep chmod | grep -v '0600' || true"), "");
}

TEST_F(LegacyCleanupModes, TheItemModeReportsItsCountsPrunesBothSuitesAndNamesItsTransaction) {
  const fs::path desktop = home() / "Desktop";
  fs::create_directories(desktop);
  const std::string flagged = (desktop / "flagged.txt").string();
  std::ofstream(flagged) << "content";
  // Sixteen zeros are eight bytes, 0400 fills the next two and 44 zeros are the other 22, 32 bytes
  // in all. The flag has the same position as in kFlagged, with everything else zero.
  sh("setfattr -n user.com.apple.FinderInfo -v 0x" + std::string(16, '0') + "0400" + std::string(44, '0') + " " + quote(flagged));
  // Never created, so it stands for an item that vanished after it was recorded in the defaults
  // and the evidence.
  const std::string gone = (desktop / "gone.txt").string();
  writePlist(preferences() / "orvex.Quillet.plist", stringArray("modifiedFolders", {flagged, gone, "/keep"}), true);
  writePlist(preferences() / "orvex.Quillet.Local.plist", stringArray("modifiedFolders", {gone}));
  const std::string evidence = writeEvidence("items-before-legacy-defaults-prune-1.plist",
                                             stringArray("modifiedFolders", {flagged, gone}), true);
  // The application mode's evidence option is not read by the item mode (a bad file there changes nothing).
  const ChildResult result = run({"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target", flagged,
                                  "--legacy-finder-item-cleanup-target", gone,
                                  "--legacy-finder-item-cleanup-evidence-plist", evidence,
                                  "--legacy-finder-cleanup-evidence-plist", "/nonexistent.plist"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
  const std::string& report = result.standardOutput;
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", report),
            "alreadyCleanCount,cleanedCount,entries,format,hasFailures,missingCount,recoveryDirectoryPath");
  EXPECT_EQ(jq(".format", report), "orvex.Quillet.legacy-finder-item-cleanup-report");
  EXPECT_EQ(jq("[.cleanedCount, .alreadyCleanCount, .missingCount, .hasFailures] | map(tostring) | join(\",\")", report),
            "1,0,1,false");
  // An item that is gone counts as missing and not as a failure, so the run still ends with status
  // 0.
  EXPECT_EQ(jq(".entries | map(.path + \"=\" + .status) | join(\",\")", report),
            flagged + "=cleaned," + gone + "=missing");
  EXPECT_TRUE(fs::is_directory(jq(".recoveryDirectoryPath", report)));
  EXPECT_EQ(readFile(recovery() / "legacy-finder-item-cleanup-last.json") + "\n", report);
  struct stat status {};
  ASSERT_EQ(::stat((recovery() / "legacy-finder-item-cleanup-last.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The missing item is pruned here together with the cleaned one, unlike in the application mode,
  // where a missing bundle stays listed. Only the path that was no target remains.
  EXPECT_EQ(defaultsList("orvex.Quillet", "modifiedFolders"), "['/keep']");
  EXPECT_EQ(defaultsList("orvex.Quillet.Local", "modifiedFolders"), "<absent>");

  // A directory at the lock name is moved aside and the lock made anew, so the run goes on: the target, cleaned
  // above, is rejected for want of evidence (not failed for want of the lock), the status is 75 and no transaction
  // is named.
  fs::remove(recovery() / "legacy-finder-items.lock");
  fs::create_directories(recovery() / "legacy-finder-items.lock");
  // No evidence is passed this time and the defaults no longer list the item, so nothing vouches
  // for the target any more.
  const ChildResult blocked = run({"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target", flagged});
  EXPECT_EQ(blocked.exitStatus, 75);
  EXPECT_EQ(blocked.standardError, "");
  EXPECT_EQ(jq(".entries[0].status + \",\" + (.hasFailures|tostring) + \",\" + (has(\"recoveryDirectoryPath\")|tostring)",
               blocked.standardOutput),
            "rejected,true,false");
  EXPECT_TRUE(fs::is_regular_file(recovery() / "legacy-finder-items.lock")) << "the lock was not made anew";
  int keptAside = 0;
  for (const auto& entry : fs::directory_iterator(recovery())) {
    if (!entry.path().filename().string().starts_with("legacy-finder-items.lock.unsafe-")) continue;
    ++keptAside;
    // symlink_status does not follow links, so a link to a directory would not be taken for the
    // directory that was moved.
    EXPECT_TRUE(fs::is_directory(entry.symlink_status())) << "the directory itself is kept: " << entry.path();
  }
  EXPECT_EQ(keptAside, 1);
}

// A user without a home directory: a run with targets refuses before it reads or writes anything, with the
// reason on standard error and EX_CONFIG (78), as a normal start does.
TEST_F(LegacyCleanupModes, WithoutAHomeDirectoryARunWithTargetsRefusesWithStatus78) {
  // The three preconditions are fatal, because with another user or with a password entry for
  // 54321 the program would take a different path and the messages below would not apply.
  ASSERT_EQ(::geteuid(), 0u) << "the test runs the program as a user without a password entry, which needs root";
  ASSERT_EQ(::system("command -v setpriv >/dev/null 2>&1"), 0) << "setpriv (util-linux) is needed";
  ASSERT_EQ(::getpwuid(54321), nullptr) << "uid 54321 unexpectedly has a password entry";
  // The user runs a copy of the bundle: the build may lie where only root can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-app");
  // Three parents up from the executable is Quillet.app, so the whole bundle is copied and the
  // program path is rebuilt inside the copy. The copies object is declared before the loop and
  // outlives each run.
  const fs::path program = copies.tree(fs::path(kProgram).parent_path().parent_path().parent_path()) / "Contents" /
                           "MacOS" / "Quillet";
  const std::string reason =
      "The home directory of user 54321 is unknown: HOME is not set and the user has no entry in the password "
      "database.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--clean-legacy-finder-icons", "--legacy-finder-cleanup-target", "/Applications/A.app"},
       "Quillet cannot run the legacy Finder cleanup: " + reason},
      {{"--clean-legacy-finder-items", "--legacy-finder-item-cleanup-target", "/tmp/a"},
       "Quillet cannot run the legacy Finder item cleanup: " + reason},
  };
  for (const Case& c : cases) {
    // env removes HOME, and setpriv then drops to a user and group without an entry and clears the
    // extra groups. Both replace themselves with the next program, so the exit status seen by the
    // test is Quillet's own.
    std::vector<std::string> words = {"-u", "HOME", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                      program.string()};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    // Unlike run(), this passes neither HOME nor QUILLET_USER_LIBRARY, so nothing in these
    // settings tells the program where the user's files are.
    const ChildResult result = quillet::testing::runChild(
        "/usr/bin/env", words, {{"QUILLET_PLATFORM_ROOT", systemRoot().string()}, {"QT_QPA_PLATFORM", "offscreen"}}, "");
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 78) << result.standardError;
    EXPECT_EQ(result.standardError, c.message);
    EXPECT_EQ(result.standardOutput, "");
  }
}

}  // namespace
}  // namespace quillet::maintenance
