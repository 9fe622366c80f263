#pragma once
// Shared helpers of the Finder icon tests: a scratch folder on a file system with user extended attributes,
// PNG makers, and running outside tools (python3, getfattr, sha256sum) as peers.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "support/ShellCommand.h"

namespace quillet::finder::testing {

// Skips the test (with the reason) when the scratch folder's file system has no user extended attributes.
class XattrDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir;  // fresh per test
  std::string makeFile(const std::string& name, const std::string& content = "data");
  std::string makeFolder(const std::string& name);
};

// A solid or patterned image; seed varies the pixels.
QImage patternImage(int width, int height, int seed);
platform::Bytes pngBytes(const QImage& image, int quality = -1);
std::string writePNGFile(const std::filesystem::path& path, const QImage& image);

// Runs a shell command; std::nullopt when it could not be run or exited non-zero. Output is standard output.
std::optional<std::string> runCommand(const std::string& command);
bool toolAvailable(const std::string& tool);
using ::quillet::testsupport::shellQuote;

// Runs body in a forked child as user nobody (65534); true when the child exited 0. body returns the exit
// status. Used for "not root" cases.
bool runAsNobody(const std::function<int()>& body);

// Raw FinderInfo through python3 (peer): sets it to the given bytes.
void pythonSetFinderInfo(const std::string& path, const platform::Bytes& bytes);

}  // namespace quillet::finder::testing
