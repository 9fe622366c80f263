/*
 * Gives the rules tests two kinds of input: real files on disk, and in-memory rule values whose
 * fields are fixed or follow from the arguments, so the same call gives the same fields. Property
 * lists go from makeBundle through writeInfoPlist to a Python script run by the shell, so they
 * need the interpreter that pythonExecutable looks up. The value builders touch no disk, and the
 * paths they fill in are made up.
 */
#pragma once
// Small helpers shared by the rules tests: temporary folders, application bundles with Info.plist files
// written by Python's plistlib, and sample values.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "rulemodel/RuleModel.h"
#include "support/TempDir.h"

namespace quillet::rules::testing {

namespace fs = std::filesystem;

using TemporaryDirectory = quillet::testsupport::ScopedTempDir;

// The real interpreter behind "python3" (version-manager shims are slow to start), or empty.
inline const std::string& pythonExecutable() {
  // The static makes the search run once per process; later calls return the stored path without
  // starting Python again.
  static const std::string path = [] {
    std::string out;
    // Importing plistlib in the probe makes an interpreter without it fail before it prints, which
    // leaves the path empty, as a missing python3 does.
    if (FILE* pipe = ::popen("python3 -c 'import plistlib, sys; print(sys.executable)' 2>/dev/null", "r")) {
      char buffer[4096];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  return path;
}

// Check this before writeInfoPlist or makeBundle: with an empty path their shell command has no
// program to run and the assertion fails.
inline bool hasPython() { return !pythonExecutable().empty(); }

inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Writes an Info.plist with plistlib (format "xml" or "binary"); padTo makes the file exactly that long.
inline void writeInfoPlist(const fs::path& file, const std::string& json, const std::string& format = "xml",
                           long padTo = -1) {
  fs::create_directories(file.parent_path());
  std::string command = shellQuote(pythonExecutable()) + " " + shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/fixtures/rules/make_info_plist.py") +
                        " " + shellQuote(file.string()) + " " + format + " " + shellQuote(json);
  // Any negative length leaves the option out; 0 is still passed on.
  if (padTo >= 0) command += " --pad-to " + std::to_string(padTo);
  // ASSERT_EQ needs a function that returns void and leaves only this one, so makeBundle still
  // returns its path after a failure.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// <folder>/<name>/Contents/Info.plist.
inline fs::path makeBundle(const fs::path& folder, const std::string& name, const std::string& json,
                           const std::string& format = "xml") {
  fs::path bundle = folder / name;
  fs::create_directories(bundle / "Contents");
  writeInfoPlist(bundle / "Contents" / "Info.plist", json, format);
  return bundle;
}

inline void writeFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the caller goes on.
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text must be a valid UUID, because the parse result is dereferenced unchecked.
inline UUID uuid(const char* text) { return *UUID::parse(text); }

inline RuleTargetIdentity fsIdentity(std::uint64_t inode, std::uint32_t type = 32768) {
  return RuleTargetIdentity::fileSystem(1, inode, 100, 0, type);
}

inline RuleTarget fileTarget(std::uint64_t inode, std::optional<std::string> contentType, std::string extension,
                             UUIDSet scope = {}) {
  RuleTarget t;
  t.identity = fsIdentity(inode);
  t.url = "/f/" + std::to_string(inode) + "." + extension;
  RuleTargetKind::File file;
  if (contentType) file.contentTypeIdentifier = Text(*contentType);
  file.filenameExtension = extension;
  t.kind.value = file;
  t.scopeIDs = std::move(scope);
  return t;
}

inline RuleTarget folderTarget(std::uint64_t inode, std::string name, std::optional<FolderRole> role = std::nullopt,
                               UUIDSet scope = {}) {
  RuleTarget t;
  // A type other than fsIdentity's default keeps a folder and a file with the same inode apart.
  t.identity = fsIdentity(inode, 16384);
  t.url = "/d/" + name;
  t.kind.value = RuleTargetKind::Folder{name, role};
  t.scopeIDs = std::move(scope);
  return t;
}

inline RuleTarget appTarget(const std::string& bundleIdentifier) {
  RuleTarget t;
  t.identity = RuleTargetIdentity::application(bundleIdentifier);
  t.url = "/Applications/" + bundleIdentifier + ".app";
  t.kind.value = RuleTargetKind::Application{bundleIdentifier, bundleIdentifier};
  return t;
}

inline IconRule rule(const char* id, RuleMatcher matcher, const char* icon, double modifiedMs = 1000) {
  IconRule r;
  r.id = uuid(id);
  r.matcher = std::move(matcher);
  r.icon = RuleIconReference::libraryIcon(icon);
  r.createdAt = Date{modifiedMs};
  r.modifiedAt = Date{modifiedMs};
  return r;
}

inline ApplicationGenerationFingerprint validFingerprint() {
  // Each number differs, so two swapped fields show up in a comparison.
  ApplicationGenerationFingerprint fp;
  fp.deviceID = 1;
  fp.inode = 2;
  fp.birthTimeSeconds = 3;
  fp.birthTimeNanoseconds = 4;
  fp.infoPlistDeviceID = 5;
  fp.infoPlistInode = 6;
  fp.infoPlistModificationTimeSeconds = 7;
  fp.infoPlistModificationTimeNanoseconds = 8;
  fp.versionMetadataSHA256 = std::string(64, 'a');
  return fp;
}

}  // namespace quillet::rules::testing
