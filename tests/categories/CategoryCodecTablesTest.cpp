// The category icons' stored documents run with the number-literal and duplicate-key tables
// (support/CodecTables.h), through their public decoders: the override snapshot's file (its schema version, its
// revision and every key of its overrides), the overrides' mirror in the user defaults (read by the store's load
// when neither file is there) and the custom categories kept in the user defaults. The mirror and the custom
// categories hold no integer field (an override's time of application is a real): only the duplicate keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CategoryTestSupport.h"
#include "categories/OverridePersistence.h"
#include "platform/Json.h"
#include "support/CodecTables.h"

namespace quillet::categories {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

TEST(CategoryCodecTables, TheOverrideSnapshotFollowsTheNumberAndDuplicateKeyTables) {
  OverrideMap overrides;
  overrides.emplace("public.png", testing::makeOverride("public.png"));
  overrides.emplace("public.json", testing::makeOverride("public.json", Override::State::pendingApply));
  const std::string text = platform::stringFromBytes(OverridePersistence::encodeSnapshot(7, overrides));
  const auto of = [](auto field) {
    using T = decltype(field(OverrideSnapshot{}));
    return refusalAsNothing<T>(
        [field](const std::string& bytes) { return field(OverridePersistence::decodeSnapshot(platform::byteView(bytes))); });
  };
  using S = OverrideSnapshot;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("override snapshot", text, "revision", of([](const S& s) { return s.revision; })),
      CodecField::integer<std::int64_t>("override snapshot", text, "schemaVersion",
                                        of([](const S& s) { return s.schemaVersion; }),
                                        [](std::int64_t version) { return version == 1; }),
  });
}

TEST(CategoryCodecTables, TheOverridesMirrorInTheUserDefaultsFollowsTheDuplicateKeyTable) {
  testsupport::ScopedTempDir root;
  const auto defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root.path() / "Preferences");
  const std::filesystem::path directory = root.path() / "CategoryIcons";
  OverrideMap overrides;
  overrides.emplace("public.png", testing::makeOverride("public.png"));
  overrides.emplace("public.json", testing::makeOverride("public.json", Override::State::pendingRestore));
  {
    OverridePersistence persistence(directory, defaults, kOverridesDefaultsKey,
                                    OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
    persistence.save(overrides, 0);
  }
  const std::string mirror = platform::stringFromBytes(defaults->data(kOverridesDefaultsKey).value());
  // The store reads the mirror only while neither copy is there; a mirror it reads is written back as both.
  const auto loadsFromMirror = [&](const std::string& text) {
    std::filesystem::remove_all(directory);
    defaults->set(kOverridesDefaultsKey, platform::plist::Value(platform::bytesFromString(text)));
    OverridePersistence persistence(directory, defaults, kOverridesDefaultsKey,
                                    OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
    try {
      return persistence.load().overrides == overrides;
    } catch (const OverridePersistence::StoreError&) {
      return false;
    }
  };
  quillet::testing::runCodecTables({CodecField::document("overrides mirror", mirror, loadsFromMirror)});
}

TEST(CategoryCodecTables, TheCustomCategoriesFollowTheDuplicateKeyTable) {
  testsupport::ScopedTempDir root;
  platform::UserDefaults defaults("orvex.Quillet", root.path());
  const std::vector<IconCategory> list = {IconCategory::forContentType("public.heic", true),
                                          IconCategory::forContentType("public.json", true)};
  saveCustomCategories(list, kCustomCategoriesDefaultsKey, defaults);
  const std::string text = platform::stringFromBytes(defaults.data(kCustomCategoriesDefaultsKey).value());
  quillet::testing::runCodecTables({
      CodecField::document("custom categories", platform::json::encode(platform::json::parse(text)),
                           [&](const std::string& document) {
                             defaults.set(kCustomCategoriesDefaultsKey,
                                          platform::plist::Value(platform::bytesFromString(document)));
                             return loadCustomCategories(kCustomCategoriesDefaultsKey, defaults) == list;
                           }),
  });
}

}  // namespace
}  // namespace quillet::categories
