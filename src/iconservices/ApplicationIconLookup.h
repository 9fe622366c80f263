#pragma once
// The icon the system shows for an application bundle, the way the Finder and the Dock draw it, read fresh from
// disk on every call:
//   1. a Finder custom icon on the bundle (the workspace's flag and picture) masks everything below it;
//   2. otherwise the store units IconServices serves for the application's cache entries, when every one of them
//      is present in the live store and at least one holds a picture (units the privileged daemon installed, or
//      any other unit with pixels); the largest such unit is shown;
//   3. otherwise the bundle's own icon file (CFBundleIconFile in Contents/Info.plist, read from
//      Contents/Resources);
//   4. otherwise the generic icon the workspace draws for a folder.
// A unit IconServices has laid out but not drawn (all pixels zero) counts as no picture, so an application whose
// replaced units were put back shows its bundle icon again.
//
// Everything read by name is opened without following links and without blocking, must be a regular file and
// is size-checked before it is read. Never throws; blocking file calls; safe on any thread (the served-units
// query goes to the IconServices bridge, which may be called from any thread).
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QImage>

#include "platform/Paths.h"

namespace quillet::iconservices {

enum class ApplicationIconOrigin { finderCustomIcon, storeUnits, bundleIcon, genericIcon };

struct ApplicationIcon {
  QImage image;  // never null
  ApplicationIconOrigin origin = ApplicationIconOrigin::genericIcon;
  // storeUnits: the UUID text of the unit shown.
  std::optional<std::string> storeUnitUUID;
};

// The store-unit UUID texts IconServices serves for an application (bundle identifier, real bundle path), or
// std::nullopt when it serves none or cannot be asked.
using ServedStoreUnits =
    std::function<std::optional<std::set<std::string>>(const std::string& bundleIdentifier, const std::string& path)>;

// The IconServices bridge's answer (KavroIconServicesBridge::servedStoreUnitUUIDsForBundleIdentifier), asked only
// when the bridge is available and its store is the expected one.
ServedStoreUnits liveServedStoreUnits();

// applicationPath: the bundle's real path (below the system root for system locations); paths: where the live
// store lies and where the workspace keeps its pictures; size: the edge of the generic icon (the other origins
// answer the picture at its own size; callers scale).
ApplicationIcon lookUpApplicationIcon(const platform::Paths& paths, const std::string& applicationPath, int size,
                                      const ServedStoreUnits& served = liveServedStoreUnits());

// The store-unit UUID texts IconServices serves for a content type's icon, or std::nullopt.
using ServedTypeUnits = std::function<std::optional<std::set<std::string>>(const std::string& contentType)>;

// The IconServices bridge's answer for a type (KavroIconServicesBridge::servedStoreUnitUUIDsForContentTypeIdentifier),
// asked only when the bridge is available and its store is the expected one.
ServedTypeUnits liveServedTypeUnits();

// The picture every item of the content type shows when IconServices serves units for the type's icon and at
// least one holds a picture (a type icon the daemon installed): the largest one. None when the type's units are
// incomplete or undrawn (the caller draws the workspace's generic icon). The pictures are kept per type while
// the served units and their files (inode, size, modification and change times) stay the same, so a folder of
// many items of one type reads the units once. Never throws; safe on any thread.
std::optional<QImage> lookUpContentTypeIcon(const platform::Paths& paths, const std::string& contentType,
                                            const ServedTypeUnits& served = liveServedTypeUnits());

// The picture of one store unit's bytes (tabulated or flat version-9 layout, premultiplied RGBA pixels after the
// header), or a null image when the bytes are not a flat unit of consistent size or every pixel is zero.
QImage storeUnitPicture(const std::vector<std::uint8_t>& unit);

}  // namespace quillet::iconservices
