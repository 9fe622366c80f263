#pragma once
// What the import drivers of the kill-at-every-point tests share: a library laid out below one world folder
// (IconLibrary, IconAssets, Support, home; no maintenance pass), small images, and an import waited for on the
// manual main queue.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>

#include "library/IconStorage.h"
#include "platform/Dispatch.h"

namespace quillet::library::driversupport {

inline IconStorage::Options optionsFor(const std::filesystem::path& world) {
  IconStorage::Options options;
  options.customIconsDirectory = world / "IconAssets";
  options.libraryDirectory = world / "IconLibrary";
  options.legacyAssetDirectories = std::vector<std::filesystem::path>{};
  options.startsBackgroundMaintenance = false;
  options.applicationSupportDirectory = world / "Support";
  options.homeDirectory = world / "home";
  return options;
}

// An 8×8 PNG of one colour per variant.
inline void writeImage(const std::filesystem::path& path, int variant) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv((variant * 70) % 360, 200, 200));
  image.save(QString::fromStdString(path.string()), "PNG");
}

inline const Icon* named(const std::vector<Icon>& icons, const std::string& name) {
  for (const auto& icon : icons) {
    if (icon.name == name) return &icon;
  }
  return nullptr;
}

// An import of a local image, waited for on the manual main queue: the stored icon, or nothing.
inline std::optional<Icon> importNow(IconStorage& store, platform::ManualMainExecutor& executor,
                                     const std::string& name, const LibraryURL& source) {
  bool done = false;
  std::optional<Icon> stored;
  store.importCustomIcon(name, source, [&](std::optional<Icon> icon) {
    done = true;
    stored = std::move(icon);
  });
  executor.runUntil([&] { return done; }, std::chrono::seconds(60));
  return stored;
}

}  // namespace quillet::library::driversupport
