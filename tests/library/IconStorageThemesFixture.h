/*
 * Turns the store's completion-based theme calls into ones a test can use in sequence. commit and
 * importTheme start an operation, pump the main queue through drainUntil until the completion sets
 * a flag, and hand back what it delivered. asset and request build the inputs from generated PNG
 * images told apart by a seed, and assetNames reads what has reached the asset directory. A test
 * that has to step in halfway calls startImport and drains the queue itself.
 */
#pragma once
// The fixture of the tests of a library's theme assets: downloaded theme assets committed as a set, and local
// themes imported from image files, each waited for on the main queue.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "library/LibraryTestSupport.h"
#include "platform/Crypto.h"

namespace quillet::library::testsupport {

class IconStorageThemesTest : public LibraryTest {
 protected:
  std::vector<std::string> assetNames() const {
    std::vector<std::string> names;
    // A directory that does not exist counts as holding no files; iterating over it would throw.
    if (!std::filesystem::exists(assets())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(assets())) {
      const std::string name = entry.path().filename();
      if (name.front() != '.') names.push_back(name);  // temporaries of a write in progress are not counted
    }
    return names;
  }
  static DownloadedThemeAssetImport asset(const std::string& url, std::uint32_t seed, ThemeAssetProvenance provenance = {
                                                                                           4, 2, std::string(64, 'c')}) {
    DownloadedThemeAssetImport request;
    request.name = "Asset " + std::to_string(seed);
    request.data = makePng(8, 8, seed);
    request.originalDownloadURL = url;
    // The hash is taken from the generated bytes, so a request agrees with itself until a test
    // alters one of its fields.
    request.expectedSHA256 = platform::sha256Hex(request.data);
    request.provenance = provenance;
    return request;
  }
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> commit(IconStorage& store,
                                                                      std::vector<DownloadedThemeAssetImport> requests,
                                                                      std::stop_token stop = {}) {
    bool done = false;
    std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer;
    store.commitDownloadedThemeAssets(std::move(requests), stop, [&](auto result) {
      answer = std::move(result);
      done = true;
    });
    EXPECT_TRUE(drainUntil([&] { return done; }));
    return answer;
  }
  struct ImportOutcome {
    std::optional<LocalIconTheme> theme;
    std::exception_ptr error;
    bool done = false;
  };
  // The completion writes through the reference, so outcome has to outlive the import.
  void startImport(IconStorage& store, LocalThemeImport request, ImportOutcome& outcome,
                   std::optional<std::filesystem::path> base = std::nullopt, std::stop_token stop = {}) {
    store.importLocalTheme(std::move(request), std::move(base), stop,
                           [&outcome](std::optional<LocalIconTheme> theme, std::exception_ptr error) {
                             outcome.theme = std::move(theme);
                             outcome.error = error;
                             outcome.done = true;
                           });
  }
  ImportOutcome importTheme(IconStorage& store, LocalThemeImport request,
                            std::optional<std::filesystem::path> base = std::nullopt) {
    ImportOutcome outcome;
    startImport(store, std::move(request), outcome, std::move(base));
    EXPECT_TRUE(drainUntil([&] { return outcome.done; }));
    return outcome;
  }
  static LocalLibraryError::Kind errorKind(const ImportOutcome& outcome) {
    try {
      // An exception_ptr cannot be inspected directly, so the error is rethrown to reach its kind.
      // No error, or one of another type, ends in the recorded failure below.
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const LocalLibraryError& error) {
      return error.kind();
    } catch (...) {
    }
    ADD_FAILURE() << "no LocalLibraryError";
    return LocalLibraryError::Kind::cannotSave;
  }
  LocalThemeImport request(const std::vector<std::string>& bundles, std::uint32_t seed = 1) {
    LocalThemeImport r;
    r.name = "My Theme";
    for (const auto& bundle : bundles) {
      const auto path = root_.path() / "theme" / (bundle + ".PNG");
      // Each bundle gets its own image: two bundles with the default seed use seeds 1 and 2.
      // Asking for the same bundle again overwrites its source file.
      writeFile(path, makePng(6, 6, seed++));
      r.entries.push_back({bundle, "Icon " + bundle, path.string()});
    }
    return r;
  }
};

}  // namespace quillet::library::testsupport
