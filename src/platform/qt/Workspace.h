#pragma once
// The workspace's custom-icon calls on the machine's real files and folders.
//
// A custom icon is marked by bit 0x04 of byte 8 of the item's "com.apple.FinderInfo" attribute (32 zero bytes
// when the attribute is absent; the other bytes are kept). The picture itself is kept as PNG bytes: for a file
// in its "com.apple.ResourceFork" attribute, for a folder in the hidden file "Icon\r" inside it. File systems
// that cap attribute values below the PNG's size (ext4 keeps all attributes of an inode in one block) get a
// small reference in the attribute instead, naming a content-addressed PNG in the side store directory, which
// is checked against its digest when read.
//
// Every change is ordered so that a process killed between two steps leaves a state the next call recognises:
// the picture is written (and synced) before the flag is set, and the flag is cleared (and synced) before the
// picture is removed. A side-store picture and the record of the item that names it are synced before the
// item's reference is written. The side store keeps one small record per (picture, item path); a picture is
// collected once no recorded item names it any more (leftovers of interrupted writes go too). Side-store
// changes are serialised across processes by an exclusive flock on "workspace-icons.lock" in the store, waited
// for within a bound (a holder past it fails the change, which a later call may retry).
//
// Reading never blocks on what others placed in an item: every carrier is opened O_NONBLOCK | O_NOFOLLOW and
// anything but a regular file is refused; a reference is followed only when it names a 64-digit lower-case
// hex digest. Reading returns the stored pixels unchanged, at the stored size, while the flag is set and the
// picture is readable; otherwise a generated default icon of the requested size for the item's kind.
//
// Stateless apart from its configuration and small process-wide memos of the last few PNG encodings (an image
// of the same content is not encoded again) and of the last few pictures' digests (the same bytes are not hashed
// again); blocking file calls; safe on any thread. Methods are virtual so a test can override just the call it
// cares about.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include "platform/Paths.h"

namespace quillet::platform {

class Workspace {
 public:
  // sideStoreDirectory: where pictures too large for the attribute go (created on first use, mode 0700).
  // legacySideStoreDirectories: earlier side stores, read (never written) when a picture is not in the current one.
  explicit Workspace(std::filesystem::path sideStoreDirectory,
                     std::vector<std::filesystem::path> legacySideStoreDirectories = {});
  // The user's workspace: the side store under Application Support, with the former one under Caches read too.
  explicit Workspace(const Paths& paths);
  // The side store with the user's durable data: Application Support (of the user Library) +
  // "orvex.Quillet.workspace-icons".
  static std::filesystem::path defaultSideStoreDirectory(const Paths& paths);
  static std::filesystem::path defaultSideStoreDirectory();
  // Where earlier builds kept the side store (the user Library's Caches); only read.
  static std::filesystem::path legacySideStoreDirectory(const Paths& paths);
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

  // What the item's custom icon is: whether the flag is set and, when it is, the stored PNG bytes (std::nullopt
  // when the picture is missing, altered or unreadable, e.g. after its side-store file was deleted). Never
  // throws; an item that cannot be read is reported as not flagged.
  struct CustomIcon {
    bool flagged = false;
    std::optional<std::vector<std::uint8_t>> png;
  };
  virtual CustomIcon customIcon(const std::string& path);
  // The icon iconForFile shows, from the item's custom icon as customIcon(path) read it (for a caller that has
  // already asked for it).
  QImage iconForFile(const std::string& path, int size, const CustomIcon& custom);

  // The picture an item holds although its custom-icon flag is clear (a folder's carrier file, a file's picture
  // attribute): what an interrupted change of the icon can leave behind. std::nullopt when the flag is set or
  // there is no readable picture. Never throws.
  virtual std::optional<std::vector<std::uint8_t>> unflaggedPicture(const std::string& path);

  // Removes side-store pictures that no recorded item names any more, records whose item no longer names
  // their picture, and leftovers of interrupted writes. Returns the number of pictures removed. Never throws.
  std::size_t collectUnreferencedSideFiles();

  // How long a side-store change waits for another holder of the side store's lock before it fails (ten
  // seconds unless set; for tests).
  void setSideStoreLockWaitBound(std::chrono::milliseconds bound) { sideStoreLockWaitBound_ = bound; }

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
  // The item's stored picture when its flag is set (flaggedOnly) or when it is clear (otherwise).
  CustomIcon readIcon(const std::string& path, bool flaggedOnly);
  std::filesystem::path sideStore_;
  std::vector<std::filesystem::path> legacySideStores_;
  std::chrono::milliseconds sideStoreLockWaitBound_{10000};
};

}  // namespace quillet::platform
