#pragma once
// Files that reach the library panel from outside: items dropped on it (only file URLs of images, icon images
// or theme files go on; everything else ends the drop silently) and the theme file read (a regular file of at
// most 1 MiB, opened without following links or blocking, the limit checked before and after reading). No
// widgets; the conversions run on any thread.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "app/MainActorDelivery.h"
#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "platform/Error.h"

class QMimeData;

namespace quillet::ui {

// ---- dropped items ----

// An object of a kind the conversion does not know.
struct UnsupportedDroppedObject {};
// What an item provider loaded: nothing, a URL, the bytes of a URL, a text, or another object.
using DroppedItem = std::variant<std::monostate, QUrl, QByteArray, QString, UnsupportedDroppedObject>;

inline constexpr const char* kFileURLTypeIdentifier = "public.file-url";

// The local file path an item names, or none. Only file URLs are accepted: a web or other URL, bytes or text
// that do not form a file URL, and unknown objects give none.
std::optional<std::filesystem::path> fileURLFromDroppedItem(const DroppedItem& item);

// Images and the icon image format, by the declared content type of the file name's extension.
bool isSupportedImageFile(const std::filesystem::path& url);
// A theme file: the lower-cased extension is "json".
bool isThemeFile(const std::filesystem::path& url);

using DroppedFileDelivery = app::MainActorDelivery<std::filesystem::path>;

// The completion of a provider's load, on whatever thread it completes: converts and checks the item, then
// posts the URL to the main actor through the delivery; every failure is silent.
void handleDroppedItem(DroppedItem item, std::optional<platform::Error> error,
                       std::shared_ptr<DroppedFileDelivery> delivery, platform::MainExecutor& executor);

// One dragged item, as the platform offers it.
struct DropItemProvider {
  std::vector<std::string> typeIdentifiers;
  // Loads the item for a type identifier; calls the completion once, on any thread.
  std::function<void(const std::string& typeIdentifier,
                     std::function<void(DroppedItem, std::optional<platform::Error>)> completion)>
      loadItem;
  bool hasItemConformingTo(const std::string& typeIdentifier) const;
};

// The providers of a drop's data: one per URL of its URL list (each offered as a file URL; the conversion
// keeps only real file URLs), loaded on a background queue.
std::vector<DropItemProvider> dropItemProviders(const QMimeData& data);

// Takes the first provider offering a file URL and loads it; its URL reaches deliver on the main actor. True
// as soon as one provider offers a file URL (the providers after it are not looked at); false otherwise.
bool handleIconDrop(const std::vector<DropItemProvider>& providers,
                    std::function<void(std::filesystem::path)> deliver, platform::MainExecutor& executor);

// ---- files ----

inline constexpr std::int64_t kThemeFileByteLimit = 1'048'576;
inline constexpr const char* kDataFormatErrorDescription =
    "The data couldn’t be read because it isn’t in the correct format.";
inline constexpr const char* kIconImportFailedMessage = "Couldn’t add that icon to your library.";

// The error of a theme file that is not valid JSON for a theme import.
class ThemeFileFormatError : public std::runtime_error {
 public:
  ThemeFileFormatError() : std::runtime_error(kDataFormatErrorDescription) {}
};

// Reads a theme file: opened read-only, close-on-exec, non-blocking and without following a final link; only a
// regular file; its size checked against the limit before reading and the byte count after. Throws
// LocalLibraryError::tooLarge, or platform::ErrorException for the file errors (a non-regular file is EINVAL).
platform::Bytes readThemeFile(const std::filesystem::path& file);

// Decodes a theme import from the bytes; throws ThemeFileFormatError.
library::LocalThemeImport decodeThemeFile(platform::ByteView bytes);

// The user-facing description of a failure of the theme import.
std::string themeImportFailureMessage(const std::exception_ptr& error);

// The icon name of an imported image: the last path component without its extension.
std::string importedIconName(const std::filesystem::path& file);

}  // namespace quillet::ui
