#pragma once
// Shared fixtures of the legacy clean-up tests: a scratch home with the four user folders, items carrying
// legacy Finder metadata, a stand-in Finder whose removal goes through the engine's call seam, and the manual
// recovery an operator would do from a transaction directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "platform/Bytes.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace quillet::legacy::testing {

platform::Bytes finderInfo(std::uint8_t byte8, std::uint8_t byte9 = 0);
// Sets a "user." attribute through setfattr (the outside tool as the peer) with a hex value.
void setfattrHex(const std::string& path, const std::string& macName, const platform::Bytes& value);
// The attribute as getfattr reads it (hex decoded), or nothing.
std::optional<platform::Bytes> getfattrValue(const std::string& path, const std::string& macName);
std::optional<std::string> runCommand(const std::string& command);
using ::quillet::testsupport::shellQuote;
std::string sha256sumOf(const std::filesystem::path& file);
// sha256sum over every file of a directory at once: file name -> digest.
std::map<std::string, std::string> sha256sumsOf(const std::filesystem::path& directory);

// A file (or folder with a legacy Icon carriage file) carrying the custom-icon flag, a resource fork and one
// attribute of its own.
std::string makeLegacyFile(const std::filesystem::path& path, int seed);
std::string makeLegacyFolder(const std::filesystem::path& path, int seed);

// Clears the flag and removes the resource fork through the engine's call seam, leaving a folder's carriage
// file (as Finder may); false when a call fails.
bool seamFinderRemoval(const std::string& path);

// Puts every item and appearance store named by the transaction's manifest back from its blobs, checking each
// blob against its reference with sha256sum; adds a failure for anything missing or altered.
void restoreFromTransaction(const std::filesystem::path& transaction);

// A fresh home with Desktop, Documents, Downloads and Applications, and a recovery directory.
class LegacyHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path desktop() const { return home() / "Desktop"; }
  std::filesystem::path recovery() const { return dir.path() / "recovery"; }
  std::vector<std::filesystem::path> transactions() const;
  // A coordinator over the paths with evidence for every one of them.
  LegacyFinderItemCleanupCoordinator coordinator(const std::vector<std::string>& paths,
                                                 std::vector<AppearanceStoreConfiguration> stores = {},
                                                 RemoveDefaultIcon remove = seamFinderRemoval,
                                                 BeforeDefaultIconRemoval before = {}, bool evidence = true) const;
  testsupport::ScopedTempDir dir{"legacy"};
};

}  // namespace quillet::legacy::testing
