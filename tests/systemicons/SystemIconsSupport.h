/*
 * Builds a small file tree for a test and gives it the means to fill and read that tree.
 * SystemIconsWorld owns the temporary folder and derives its platform::Paths from it, so code that
 * is handed paths() works below that folder. Bundles come from makeApplication, which passes the
 * text of infoPlistXML to writeText.
 */
#pragma once
// Shared by the support-object and override-store tests: a temporary system root, home and user Library, and
// application bundles with XML Info.plist files.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/Paths.h"
#include "support/TempDir.h"
#include "support/ShellCommand.h"

namespace quillet::systemicons::testing {

namespace fs = std::filesystem;

// Creates the parent folders first and replaces old content. Binary mode keeps the bytes as given.
inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values go into the XML unescaped, so they must not contain markup characters such as & or <.
// An absent version leaves its key out, which differs from an empty string.
inline std::string infoPlistXML(const std::string& bundleIdentifier, const std::optional<std::string>& version,
                                const std::optional<std::string>& shortVersion) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>CFBundleIdentifier</key><string>" + bundleIdentifier + "</string>\n"
      "<key>CFBundlePackageType</key><string>APPL</string>\n";
  if (version) xml += "<key>CFBundleVersion</key><string>" + *version + "</string>\n";
  if (shortVersion) xml += "<key>CFBundleShortVersionString</key><string>" + *shortVersion + "</string>\n";
  xml += "</dict></plist>\n";
  return xml;
}

// A system root, a home directory and a user Library below one temporary folder.
class SystemIconsWorld {
 public:
  SystemIconsWorld()
      : temp_("quillet-systemicons"),
        systemRoot_(temp_.path() / "root"),
        home_(temp_.path() / "home"),
        paths_(systemRoot_, home_ / "Library") {
    // The user Library is not among the folders made here.
    fs::create_directories(systemRoot_ / "Applications");
    fs::create_directories(home_ / "Applications");
    fs::create_directories(home_ / "Downloads");
  }

  const fs::path& base() const { return temp_.path(); }
  const fs::path& systemRoot() const { return systemRoot_; }
  std::string home() const { return home_.string(); }
  const platform::Paths& paths() const { return paths_; }
  fs::path applications() const { return paths_.applications(); }

  // <folder>/<name>.app with Contents/Info.plist.
  fs::path makeApplication(const fs::path& folder, const std::string& name, const std::string& bundleIdentifier,
                           const std::optional<std::string>& version = std::string("1"),
                           const std::optional<std::string>& shortVersion = std::string("1.0")) const {
    // Pass std::nullopt to leave a version key out; omitting the argument writes the default. A
    // second call with the same folder and name overwrites the plist.
    fs::path bundle = folder / (name + ".app");
    writeText(bundle / "Contents" / "Info.plist", infoPlistXML(bundleIdentifier, version, shortVersion));
    return bundle;
  }

 private:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of declaration.
  testsupport::ScopedTempDir temp_;
  fs::path systemRoot_;
  fs::path home_;
  platform::Paths paths_;
};

// Runs a shell command and returns its standard output (trailing line end removed).
inline std::string commandOutput(const std::string& command) {
  // The exit status is dropped, so a failing command shows only in its output. All line ends at
  // the tail go: "a\n\n" becomes "a".
  std::string output = ::quillet::testsupport::runShell(command).output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace quillet::systemicons::testing
