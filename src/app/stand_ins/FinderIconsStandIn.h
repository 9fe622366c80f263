#pragma once
// Stands in for the Finder custom icons subsystem: the icon manager's application restore path, the FinderInfo
// inspection and the Finder icon backup store. Operations answer that the subsystem is not available yet.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/stand_ins/Common.h"
#include "platform/Bytes.h"
#include "platform/Paths.h"

namespace quillet::app::stand_ins {

struct IconManager {
  static void restoreIconForLiveDependencies(const std::filesystem::path& applicationURL,
                                             const std::string& bundleIdentifier, bool flag,
                                             RefreshDisposition refresh, ErrorCompletion completion);
};

struct FinderIconMetadata {
  struct Inspection {
    bool hasCustomIcon = false;
  };
  // Throws platform::ErrorException.
  static Inspection inspect(const std::filesystem::path& url);
};

using StateWriter = std::function<void(platform::ByteView, const std::filesystem::path&)>;

class FinderIconBackupStore final {
 public:
  // Application Support + product folder + "FinderIconBackups". Creates nothing.
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const platform::Paths& paths);
  // Throws platform::ErrorException.
  static void atomicStateWriter(platform::ByteView bytes, const std::filesystem::path& destination);

  FinderIconBackupStore(std::filesystem::path directoryURL, StateWriter stateWriter, std::uint64_t maximumPNGBytes,
                        std::uint64_t maximumRecordBytes, int maximumStateFileCount, std::string lockFilename);

  const std::filesystem::path directoryURL;
  const StateWriter stateWriter;
  const std::uint64_t maximumPNGBytes;
  const std::uint64_t maximumRecordBytes;
  const int maximumStateFileCount;
  const std::string lockFilename;
};

}  // namespace quillet::app::stand_ins
