#pragma once
// What the Finder-layer store reads of an application, never writing anything: the path policy of the
// Applications roots, the bundle directory opened by a no-follow walk from "/", its identity (device, inode,
// birth time), the CFBundleIdentifier of its Info.plist (size-limited before parsing) and its
// "com.apple.FinderInfo" attribute.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/finderlayer/FinderLayerRecord.h"
#include "helper/records/UniqueFd.h"

namespace quillet::helper {

using FinderLayerRootList = std::vector<std::vector<std::string>>;

struct OpenedApplication {
  UniqueFd directory;
  ApplicationFinderLayerIdentity identity;
};

// The five built-in roots in order, then the additional roots.
bool isSupportedApplicationPath(const std::vector<std::string>& components, const FinderLayerRootList& additionalRoots);

// std::nullopt when a path component does not exist. Codes 101 (before any file is opened) and 102.
std::optional<OpenedApplication> openApplicationDirectory(std::string_view applicationPath,
                                                          const FinderLayerRootList& additionalRoots);
// The bundle must exist and declare expectedBundleIdentifier. Codes 101 to 103, 111; a malformed property list
// passes the parser's own error on.
OpenedApplication openVerifiedApplication(std::string_view applicationPath, std::string_view expectedBundleIdentifier,
                                          const FinderLayerRootList& additionalRoots);
std::string readApplicationBundleIdentifier(int applicationFd);
// The Info.plist bytes of at most 2 MiB, parsed; shared with the fuzz target.
std::string bundleIdentifierFromInfoPlist(platform::ByteView bytes);
// std::nullopt when absent, else exactly 32 bytes. Codes 104, 105.
std::optional<platform::Bytes> readApplicationFinderInfo(int applicationFd);

}  // namespace quillet::helper
