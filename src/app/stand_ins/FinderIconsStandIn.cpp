/*
 * Reports unavailable operations in two ways: the application restore passes its error to the
 * completion, while inspection and the state writer throw. The directory function only composes a
 * path, and the backup store can be built normally, since its constructor just keeps its arguments
 * and records its name.
 */
#include "app/stand_ins/FinderIconsStandIn.h"

#include "app/stand_ins/ConstructionLog.h"

namespace quillet::app::stand_ins {

void IconManager::restoreIconForLiveDependencies(const std::filesystem::path&, const std::string&, bool,
                                                 RefreshDisposition, ErrorCompletion completion) {
  // The failure arrives here before the function returns, not as an exception.
  completion(notAvailableError("Restoring application icons"));
}

FinderIconMetadata::Inspection FinderIconMetadata::inspect(const std::filesystem::path&) {
  // Throwing keeps "could not inspect" apart from an Inspection whose hasCustomIcon is false.
  throw platform::ErrorException(notAvailableError("Finder icon inspection"));
}

std::filesystem::path FinderIconBackupStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                                 const platform::Paths& paths) {
  return paths.userApplicationSupport() / productFolderName(bundleIdentifier) / "FinderIconBackups";
}

void FinderIconBackupStore::atomicStateWriter(platform::ByteView, const std::filesystem::path&) {
  // Nothing is written before the throw, so the destination stays as it was.
  throw platform::ErrorException(notAvailableError("The Finder icon backup store"));
}

// Limits are stored unchecked, and an empty stateWriter is accepted too.
FinderIconBackupStore::FinderIconBackupStore(std::filesystem::path directoryURL, StateWriter stateWriter,
                                             std::uint64_t maximumPNGBytes, std::uint64_t maximumRecordBytes,
                                             int maximumStateFileCount, std::string lockFilename)
    : directoryURL(std::move(directoryURL)),
      stateWriter(std::move(stateWriter)),
      maximumPNGBytes(maximumPNGBytes),
      maximumRecordBytes(maximumRecordBytes),
      maximumStateFileCount(maximumStateFileCount),
      lockFilename(std::move(lockFilename)) {
  ConstructionLog::record("FinderIconBackupStore");
}

}  // namespace quillet::app::stand_ins
