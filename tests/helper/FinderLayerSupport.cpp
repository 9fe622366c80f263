/*
 * Builds valid records in memory, and on disk the smallest application bundle these tests need,
 * together with a store confined to the same temporary tree.
 */
#include "FinderLayerSupport.h"

#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/PropertyList.h"

namespace quillet::helper::test {

platform::Bytes finderInfoWithByte8(std::uint8_t value) {
  platform::Bytes info(32, 0);
  info[8] = value;
  return info;
}

// The two FinderInfo values must stay a matching pair, flag set in the original and clear in the
// masked one, or decoding refuses the record.
ApplicationFinderLayerRecord sampleFinderLayerRecord(const std::string& bundle, const std::string& path) {
  ApplicationFinderLayerRecord record;
  record.bundleIdentifier = bundle;
  record.applicationPath = path;
  record.pendingGenerationIdentifier = std::string(64, 'b');
  record.targetGenerationIdentifier = std::string(64, 'b');
  // In order: device, inode, birth seconds, birth nanoseconds.
  record.identity = {66306, 1234567, 1700000000, 123456789};
  record.originalFinderInfo = finderInfoWithByte8(0x04);
  record.maskedFinderInfo = finderInfoWithByte8(0x00);
  return record;
}

FinderLayerTree::FinderLayerTree() { tree_.makeDirectory("Apps", 0755); }

// Without the additional root, bundles under the temporary Apps directory would lie outside the
// one root this fixture adds.
ApplicationFinderLayerStore FinderLayerTree::store() const {
  ApplicationFinderLayerStore store;
  store.applicationSupportPath = tree_.applicationSupport().string();
  store.additionalAllowedRootComponents = {absolutePathComponents(apps().string())};
  return store;
}

std::filesystem::path FinderLayerTree::makeApplication(const std::string& name,
                                                       const std::string& bundleIdentifier) const {
  const auto bundle = apps() / name;
  std::filesystem::create_directories(bundle / "Contents");
  platform::plist::Dictionary info;
  info["CFBundleIdentifier"] = bundleIdentifier;
  writeFile(bundle / "Contents" / "Info.plist", platform::plist::serialize(info), 0644);
  return bundle;
}

}  // namespace quillet::helper::test
