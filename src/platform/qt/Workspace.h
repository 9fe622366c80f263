#pragma once
// The workspace's custom-icon calls on the machine's real files and folders.
//
// A custom icon is marked by bit 0x04 of byte 8 of the item's "com.apple.FinderInfo" attribute (32 zero bytes
// when the attribute is absent; the other bytes are kept). The picture itself is kept as PNG bytes: for a file
// in its "com.apple.ResourceFork" attribute, for a folder in the hidden file "Icon\r" inside it. File systems
// that cap attribute values below the PNG's size (ext4 keeps all attributes of an inode in one block) get a
// small reference in the attribute instead, naming a content-addressed PNG in the side store directory, which
// is checked against its digest when read. Clearing removes the picture and the flag (and the FinderInfo
// attribute when nothing else is left in it); a folder entry "Icon\r" that is not a regular file is not ours
// and is left alone.
//
// Reading returns the stored pixels unchanged, at the stored size, while the flag is set and the picture is
// readable; otherwise a generated default icon of the requested size for the item's kind.
//
// Stateless apart from its configuration and a small process-wide memo of the last few PNG encodings (an image
// of the same content is not encoded again); blocking file calls; safe on any thread. Methods are virtual so a
// test can override just the call it cares about.
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>
#include "platform/Paths.h"

namespace quillet::platform {

class Workspace {
 public:
  // sideStoreDirectory: where pictures too large for the attribute go (created on first use, mode 0700).
  explicit Workspace(std::filesystem::path sideStoreDirectory);
  // The side store below the user Library's Caches folder (of paths, or of Paths::fromEnvironment()).
  static std::filesystem::path defaultSideStoreDirectory(const Paths& paths);
  static std::filesystem::path defaultSideStoreDirectory();
  virtual ~Workspace() = default;

  // Sets (image present) or clears (std::nullopt) the custom icon of the item at path. False for a missing
  // item, a symbolic link, an item that is neither a regular file nor a folder, an item that cannot be
  // written, or a null image. Never throws.
  virtual bool setIcon(const std::optional<QImage>& image, const std::string& path);

  // Sets the custom icon from PNG bytes, kept as they are (no re-encoding, so the pixels read back are exactly
  // those of the bytes). False as for setIcon, and for bytes that are not a decodable PNG. Never throws.
  virtual bool setIconPNG(const std::vector<std::uint8_t>& png, const std::string& path);

  // The icon shown for the item: the stored custom picture, else a default icon of size x size by kind
  // (folder, file, missing item). Never throws.
  virtual QImage iconForFile(const std::string& path, int size);

  // The same icon as PNG bytes: the stored bytes themselves for a custom icon whose PNG header reads (no
  // re-encoding, so the pixels are exactly those stored), else the default icon encoded. std::nullopt only
  // when encoding fails.
  virtual std::optional<std::vector<std::uint8_t>> iconPNGForFile(const std::string& path, int size);

  // The file name of a folder's icon carrier: "Icon" followed by a carriage return.
  static const char* const kFolderIconFilename;

  // The default icon of a kind, as iconForFile draws it.
  enum class DefaultIconKind { file, folder, missing };
  static QImage defaultIcon(DefaultIconKind kind, int size);

 private:
  // Sets (picture maker given) or clears the custom icon; the maker runs after the item's checks and answers
  // the PNG to store, or nothing to refuse.
  using PictureMaker = std::function<std::optional<std::vector<std::uint8_t>>()>;
  bool storeIcon(const std::string& path, const PictureMaker* makePicture);
  // The stored PNG of a custom icon (flag set, picture readable), unchecked.
  std::optional<std::vector<std::uint8_t>> storedPicture(const std::string& path);
  std::filesystem::path sideStore_;
};

}  // namespace quillet::platform
