#pragma once
// A store in a temporary world: one installed application, user defaults of its own and a resolver that the
// test can point anywhere; PNG bytes of any size.
#include <map>

#include <gtest/gtest.h>
#include <memory>

#include "library/DurableFiles.h"
#include "platform/UserDefaults.h"
#include "systemicons/PngBytes.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/SystemIconsSupport.h"

namespace quillet::systemicons::testing {

// The kind of the store error that the call throws; a test failure (and an unlikely kind) when it throws none.
template <class F>
SystemIconOverrideStoreError::Kind storeErrorKind(F&& call) {
  try {
    call();
  } catch (const SystemIconOverrideStoreError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no store error";
  return SystemIconOverrideStoreError::Kind::unsupportedSchema;
}

inline void writeBytes(const fs::path& path, platform::ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline platform::Bytes readBytes(const fs::path& path) {
  std::string text = readText(path);
  return platform::Bytes(text.begin(), text.end());
}

class OverrideStoreWorld : public SystemIconsWorld {
 public:
  explicit OverrideStoreWorld(std::optional<std::string> mainBundleIdentifier = std::string("orvex.Quillet"))
      : defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet", paths().userPreferences())) {
    editor = makeApplication(applications(), "Editor", "com.example.Editor");
    store = makeStore(mainBundleIdentifier, std::nullopt);
  }

  // Another store over the same directory and defaults, with its own bound for folding the change records.
  std::unique_ptr<SystemIconOverrideStore> makeStore(std::optional<std::string> mainBundleIdentifier,
                                                     std::optional<std::int64_t> changeLogFoldBytes) {
    SystemIconOverrideStore::Configuration configuration{
        SystemIconOverrideStore::defaultDirectoryURL(mainBundleIdentifier, paths()),
        SystemIconOverrideStore::defaultLegacyAssetsDirectoryURL(paths()),
        defaults,
        [this](const std::string& identifier) -> std::optional<std::string> {
          auto it = resolverAnswers.find(identifier);
          if (it == resolverAnswers.end()) return std::nullopt;
          return it->second;
        },
        home(),
        paths()};
    configuration.changeLogFoldBytes = changeLogFoldBytes;
    return std::make_unique<SystemIconOverrideStore>(std::move(configuration));
  }

  fs::path directory() const { return store->directoryURL; }

  std::shared_ptr<platform::UserDefaults> defaults;
  std::map<std::string, std::string> resolverAnswers;
  fs::path editor;
  std::unique_ptr<SystemIconOverrideStore> store;
};

}  // namespace quillet::systemicons::testing
