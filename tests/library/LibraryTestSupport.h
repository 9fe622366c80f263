#pragma once
// Shared helpers of the library tests: temporary roots, generated images, a store on its own directories and
// the main-queue executor that the tests drain by hand.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/IconStorage.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "support/LibraryCompletions.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace quillet::library::testsupport {

// A fresh directory below the system temporary folder, removed at destruction.
using TempDir = quillet::testsupport::ScopedTempDir;

// PNG bytes of a w x h image whose pixels depend on seed (different seeds give different bytes).
platform::Bytes makePng(int width, int height, std::uint32_t seed = 1);
// JPEG bytes of a w x h image carrying an EXIF orientation tag (1...8).
platform::Bytes makeJpegWithOrientation(int width, int height, int orientation);
// The directory where tests/fixtures/library/make_images.py wrote its files (made once per process).
const std::filesystem::path& fixtureImages();

void writeFile(const std::filesystem::path& path, platform::ByteView data);
platform::Bytes readFile(const std::filesystem::path& path);
// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command);
bool haveTool(const std::string& name);
using ::quillet::testsupport::shellQuote;
// The path an open descriptor names (through /proc/self/fd), empty when it cannot be read; for write and sync hooks
// that act on some files only.
std::string pathOfDescriptor(int fd);

// A library on its own temporary directories, with a manual main executor.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // loadsInBackground: the document is read on the store's worker, as the application's store does.
  std::unique_ptr<IconStorage> makeStore(bool maintenance = false, bool loadsInBackground = false);
  // Runs main-queue work until predicate holds (or 20 s pass); the answer is the predicate's.
  bool drainUntil(const std::function<bool()>& predicate);
  // Lets background work finish and runs what it handed back.
  void settle();
  // The store's import of a local image, waited for on the main queue: the stored icon, or nothing.
  std::optional<Icon> importIcon(IconStorage& store, const std::string& name, const LibraryURL& source);
  // installDownloadedIcon, waited for the same way.
  std::optional<Icon> installIcon(IconStorage& store, const std::string& name, platform::ByteView data,
                                  const std::string& downloadURL, bool initiallyFavorite,
                                  const MarketplaceIconInstallPolicy& policy);
  // persistImportedIcon, waited for the same way.
  std::optional<Icon> persistIcon(IconStorage& store, const Icon& icon, platform::ByteView data);
  // A save of the lists as they are, waited for: its outcome.
  bool saveNow(IconStorage& store);
  // Runs main-queue work until every save and import queued on the store has reported.
  ::testing::AssertionResult savesSettled(IconStorage& store);
  // Makes every following save fail as another process would: the stored document jumps ahead.
  void advanceStoredRevision(std::uint64_t revision);
  std::filesystem::path assets() const { return root_.path() / "IconAssets"; }
  std::filesystem::path libraryDir() const { return root_.path() / "IconLibrary"; }
  std::filesystem::path primaryPath() const { return libraryDir() / "library-v1.json"; }
  // Writes a source image outside the library and returns its location.
  LibraryURL sourceImage(const std::string& name, platform::ByteView data);

  TempDir root_;
  // The bound of the stores' waits for the library's lock (none: the store's own).
  std::optional<std::chrono::milliseconds> lockWaitBound_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::ManualMainExecutor> executor_;
};

}  // namespace quillet::library::testsupport
