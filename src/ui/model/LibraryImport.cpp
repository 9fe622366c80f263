/*
 * Takes dropped items and theme files from disk as far as the library's import. A drop becomes one
 * provider per URL; the first suitable provider is loaded in the background, its item resolved to
 * a local path, filtered by file type and passed to the caller's function through the main
 * executor. Theme files take a separate path: a size-bounded read gives bytes, decoding turns them
 * into an import record, and a failure of either step can be turned into text to show.
 */
#include "ui/model/LibraryImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <QMimeData>

#include <nlohmann/json.hpp>

#include "platform/ContentTypes.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/UniqueFd.h"

namespace quillet::ui {

namespace {

// Only ASCII letters change, whatever the locale; the bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The extension without its dot and with its case kept: "Sun.PNG" gives "PNG", while a name such
// as ".json" counts as having none and gives an empty string.
std::string extensionOf(const std::filesystem::path& url) {
  std::string extension = url.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  return extension;
}

// A URL that names a local file: the file scheme with no host other than "localhost", and a path.
std::optional<std::filesystem::path> localFilePath(const QUrl& url) {
  if (!url.isValid() || url.scheme().compare(QStringLiteral("file"), Qt::CaseInsensitive) != 0) return std::nullopt;
  const QString host = url.host();
  if (!host.isEmpty() && host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0) return std::nullopt;
  // Decoded, so that "%20" in the URL becomes the space that the name on disk has.
  const QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty()) return std::nullopt;
  return std::filesystem::path(path.toStdString());
}

}  // namespace

// Bytes and text are parsed strictly as URLs, so a bare path such as "/tmp/a.png", having no file
// scheme, gives nothing.
std::optional<std::filesystem::path> fileURLFromDroppedItem(const DroppedItem& item) {
  if (const auto* url = std::get_if<QUrl>(&item)) return localFilePath(*url);
  if (const auto* bytes = std::get_if<QByteArray>(&item)) {
    if (bytes->isEmpty()) return std::nullopt;
    return localFilePath(QUrl::fromEncoded(*bytes, QUrl::StrictMode));
  }
  if (const auto* text = std::get_if<QString>(&item)) {
    if (text->isEmpty()) return std::nullopt;
    return localFilePath(QUrl(*text, QUrl::StrictMode));
  }
  return std::nullopt;
}

// Judged by the name alone; the file is not opened.
bool isSupportedImageFile(const std::filesystem::path& url) {
  const std::string extension = extensionOf(url);
  if (extension.empty()) return false;
  const std::optional<platform::ContentType> type =
      platform::ContentTypes::typeForFilenameExtension(extension, platform::ContentTypes::kData);
  // A dynamic type is what the registry makes up for an extension no declared type claims.
  if (!type || type->isDynamic) return false;
  if (platform::ContentTypes::conforms(type->identifier, platform::ContentTypes::kImage)) return true;
  return type->identifier == "com.apple.icns";
}

bool isThemeFile(const std::filesystem::path& url) { return lowercase(extensionOf(url)) == "json"; }

// An item that failed to load, names no local file or has an unsupported type is dropped silently:
// the delivery is then never made.
void handleDroppedItem(DroppedItem item, std::optional<platform::Error> error,
                       std::shared_ptr<DroppedFileDelivery> delivery, platform::MainExecutor& executor) {
  if (error) return;
  std::optional<std::filesystem::path> url = fileURLFromDroppedItem(item);
  if (!url) return;
  // Images and icon images become icons; a theme file goes on to the theme import.
  if (!isSupportedImageFile(*url) && !isThemeFile(*url)) return;
  app::deliverOnMainActor(std::move(delivery), std::move(*url), executor);
}

bool DropItemProvider::hasItemConformingTo(const std::string& typeIdentifier) const {
  return std::find(typeIdentifiers.begin(), typeIdentifiers.end(), typeIdentifier) != typeIdentifiers.end();
}

std::vector<DropItemProvider> dropItemProviders(const QMimeData& data) {
  std::vector<DropItemProvider> providers;
  if (!data.hasUrls()) return providers;
  for (const QUrl& url : data.urls()) {
    DropItemProvider provider;
    provider.typeIdentifiers = {kFileURLTypeIdentifier};
    // The URL is captured by value because the completion runs later on a background queue, when
    // the drop's mime data may be gone.
    provider.loadItem = [url](const std::string&,
                              std::function<void(DroppedItem, std::optional<platform::Error>)> completion) {
      platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
          .async([url, completion = std::move(completion)] { completion(DroppedItem(url), std::nullopt); });
    };
    providers.push_back(std::move(provider));
  }
  return providers;
}

// Only the first provider offering a file URL is loaded, so of three dropped files one is
// delivered. True means that a load was started, not that the file was accepted, which is decided
// later in handleDroppedItem.
bool handleIconDrop(const std::vector<DropItemProvider>& providers, std::function<void(std::filesystem::path)> deliver,
                    platform::MainExecutor& executor) {
  for (const DropItemProvider& provider : providers) {
    if (!provider.hasItemConformingTo(kFileURLTypeIdentifier)) continue;
    auto delivery = std::make_shared<DroppedFileDelivery>(std::move(deliver));
    // The load holds a bare pointer, so the executor must outlive it.
    platform::MainExecutor* target = &executor;
    provider.loadItem(kFileURLTypeIdentifier,
                      [delivery, target](DroppedItem item, std::optional<platform::Error> error) {
                        handleDroppedItem(std::move(item), std::move(error), delivery, *target);
                      });
    return true;
  }
  return false;
}

// ---- files ----

platform::Bytes readThemeFile(const std::filesystem::path& file) {
  const std::string path = file.string();
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes it fail
    // when the last part of the path is a symbolic link.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throwPosixFileError(path, errno);
  platform::UniqueFd owner(fd);
  struct stat status {};
  // Asked of the descriptor, not the path, so the checks concern the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) platform::throwPosixFileError(path, errno);
  if (!S_ISREG(status.st_mode)) platform::throwPosixFileError(path, EINVAL);
  if (status.st_size < 0 || status.st_size > kThemeFileByteLimit) throw library::LocalLibraryError::tooLarge();
  // The file may grow between the check and the read: read at most one byte past the limit to see it.
  platform::Bytes bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // With a size of 100 the buffer holds 101 bytes: an unchanged file leaves one free, and the
    // next read returns 0 and ends the loop. A file that grew fills it, and the buffer doubles to
    // 202, never beyond the limit plus one.
    if (filled == bytes.size()) {
      if (bytes.size() > static_cast<std::size_t>(kThemeFileByteLimit)) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kThemeFileByteLimit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(kThemeFileByteLimit)) throw library::LocalLibraryError::tooLarge();
  bytes.resize(filled);
  return bytes;
}

// Library errors keep their own type and message; other standard exceptions, parse errors
// included, become ThemeFileFormatError.
library::LocalThemeImport decodeThemeFile(platform::ByteView bytes) {
  try {
    const nlohmann::json json = platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return library::localThemeImportFromJson(json);
  } catch (const library::LocalLibraryError&) {
    throw;
  } catch (const std::exception&) {
    throw ThemeFileFormatError();
  }
}

// Rethrows the error to find its type. A null pointer, or an exception of a non-standard type,
// falls through to the general sentence at the end.
std::string themeImportFailureMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const platform::ErrorException& exception) {
    return exception.error().description;
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
  }
  return "The operation couldn’t be completed.";
}

// Only the last extension goes: "Sun.dark.png" gives "Sun.dark".
std::string importedIconName(const std::filesystem::path& file) { return file.stem().string(); }

}  // namespace quillet::ui
