/*
 * Sets custom icons on files, folders and applications, restores the earlier ones, and caches
 * drawn icon pictures. Files and folders are changed through the backup store and under its lock,
 * while an application's new icon goes to the system icon service on that service's queue. A
 * restore first classifies the target, then chooses between the service and the Finder backup, and
 * may end in a question about the default icon. Exceptions become Error values on the way out, and
 * the outcome reaches the caller through a completion, which for the service runs later.
 */
#include "finder/IconManager.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "finder/FinderIconBackupLock.h"
#include "library/DurableFiles.h"
#include "platform/Dispatch.h"
#include "platform/qt/Workspace.h"
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::finder {

using platform::Bytes;
using platform::Error;

// ---- The icon-image cache: count and cost limits, oldest entries evicted first ----

class IconImageCache final {
 public:
  // Both limits are inclusive: eviction starts with entry 201.
  static constexpr std::size_t kCountLimit = 200;
  // Costs come from cachedImage as side * side * 4. A 512-point picture costs 1,048,576, so
  // exactly 100 of them fit and the 101st pushes out the oldest.
  static constexpr std::int64_t kCostLimit = 104'857'600;

  // A hit does not touch the sequence number, so eviction follows the order of insertion, not of
  // last use. The image is copied out while the lock is held.
  std::optional<QImage> find(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.image;
  }
  void insert(const std::string& key, QImage image, std::int64_t cost) {
    std::lock_guard guard(mutex_);
    // A replaced entry has to go first, or its old cost would stay in totalCost_ and the cache
    // would evict too early.
    eraseLocked(key);
    entries_[key] = Entry{std::move(image), cost, ++sequence_};
    totalCost_ += cost;
    // The new entry has the highest sequence number, so it is evicted last. A picture that alone
    // costs more than the limit empties the cache, itself included; the total is then 0 and the
    // loop ends.
    while (entries_.size() > kCountLimit || totalCost_ > kCostLimit) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.sequence < oldest->second.sequence) oldest = it;
      }
      totalCost_ -= oldest->second.cost;
      entries_.erase(oldest);
    }
  }
  void erase(const std::string& key) {
    std::lock_guard guard(mutex_);
    eraseLocked(key);
  }
  // The sequence counter keeps running here; only the order of the numbers matters, not where they
  // start.
  void clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
    totalCost_ = 0;
  }

 private:
  // The cost is stored with the picture so that removal subtracts exactly what insertion added.
  struct Entry {
    QImage image;
    std::int64_t cost = 0;
    std::uint64_t sequence = 0;
  };
  // The caller must hold mutex_. It is not recursive, so locking again here would deadlock insert
  // and erase.
  void eraseLocked(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    totalCost_ -= it->second.cost;
    entries_.erase(it);
  }
  // Mutable because find is const but still has to lock.
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // Equals the sum of the costs in entries_ whenever mutex_ is free; each change to the map must
  // adjust it under the same lock.
  std::int64_t totalCost_ = 0;
  std::uint64_t sequence_ = 0;
};

namespace {

// Gives an empty string when the text cannot be read as a file location. The restore steps also
// pass text that is already a path, so such text must come through unchanged in meaning.
std::string pathOf(const std::string& url) {
  const std::optional<std::string> path = platform::filePathFromURLText(url);
  return path ? rules::standardizedPath(*path) : std::string();
}

// True for absolute paths only; unreadable, empty and relative ones are refused before any bundle
// comparison.
bool isFileURL(const std::string& url) {
  const std::optional<std::string> path = platform::filePathFromURLText(url);
  return path && !path->empty() && (*path)[0] == '/';
}

std::string lastPathComponent(const std::string& url) { return std::filesystem::path(pathOf(url)).filename().string(); }

// The description is stored twice, as a field and under the localized description key, so readers
// of either see the same text.
Error domainError(const char* domain, std::int64_t code, const std::string& description) {
  Error error;
  error.domain = domain;
  error.code = code;
  error.description = description;
  error.userInfo[platform::kLocalizedDescriptionKey] = description;
  return error;
}

// Error descriptions go into log lines; the ones that may carry a user path are private.
platform::LogArg describeForLog(const Error& error) {
  // These strings must match the domains set in errorFromException. If one were changed only
  // there, its descriptions would be logged as public.
  const bool mayHoldPath = error.domain == "orvex.Quillet.IconLibraryPersistence" ||
                           error.domain == "orvex.Quillet.RuleTargetClassification";
  return mayHoldPath ? platform::priv(error.description) : platform::pub(error.description);
}

// Returns the path as given and with symbolic links resolved, because a link can make one place
// look like two.
std::pair<std::string, std::string> pathForms(const std::string& url) {
  const std::string path = pathOf(url);
  return {path, rules::resolvingSymlinks(path)};
}

// The added slash keeps siblings apart: "/Apps/Foo.app/Contents" is inside "/Apps/Foo.app", but
// "/Apps/Foo.app2" is not.
bool isSameOrInside(const std::string& candidate, const std::string& bundle) {
  return candidate == bundle || candidate.starts_with(bundle + "/");
}

}  // namespace

// The object has to be owned by a shared_ptr, since later calls use weak_from_this to outlast
// queued work.
std::shared_ptr<IconManager> IconManager::make(Dependencies dependencies) {
  return std::shared_ptr<IconManager>(new IconManager(std::move(dependencies)));
}

IconManager::IconManager(Dependencies dependencies)
    : deps_(std::move(dependencies)), cache_(std::make_unique<IconImageCache>()), icons_(deps_.logSubsystem, "icons") {
  // Filled in before the store is built, so the store and restoreIconImpl use the same function
  // and the latter can call it without a null check.
  if (!deps_.applicationContext) deps_.applicationContext = FinderIconBackupStore::applicationContext;
  store_ = std::make_unique<FinderIconBackupStore>(deps_.backupDirectory, FinderIconBackupStore::defaultStateWriter,
                                                   deps_.applicationContext);
}

// Defined here because deleting cache_ needs the complete IconImageCache type, which exists only
// in this source file.
IconManager::~IconManager() = default;

Error IconManager::makeError(const std::string& message) { return domainError(kIconManagerErrorDomain, 1, message); }

// Rethrows the exception to sort it by type. The pointer must not be null, so call this with
// std::current_exception() inside a catch block or with a freshly made exception. The specific
// types must stay above std::exception, which would otherwise catch those derived from it and lose
// their domain and code.
Error IconManager::errorFromException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const FinderIconStoreError& e) {
    return domainError("orvex.Quillet.FinderIconBackupStore", static_cast<std::int64_t>(e.kind()), e.what());
  } catch (const FinderIconMetadata::InspectionError& e) {
    return domainError("orvex.Quillet.FinderIconMetadata", static_cast<std::int64_t>(e.kind()), e.what());
  } catch (const library::PersistenceError& e) {
    return domainError("orvex.Quillet.IconLibraryPersistence", static_cast<std::int64_t>(e.kind()), e.what());
  } catch (const rules::RuleTargetClassificationError& e) {
    return domainError("orvex.Quillet.RuleTargetClassification", static_cast<std::int64_t>(e.kind()), e.what());
  } catch (const platform::ErrorException& e) {
    // This exception already carries a complete Error, which is passed on with its own domain and
    // code.
    return e.error();
  } catch (const std::exception& e) {
    return makeError(e.what());
  } catch (...) {
    return makeError("An unknown error occurred.");
  }
}

// On the main thread the work has finished when this returns; from another thread it is only
// queued. Callers must not rely on either, and posted work must own what it uses.
void IconManager::onMain(std::function<void()> work) {
  platform::MainExecutor& executor = deps_.mainExecutor ? *deps_.mainExecutor : platform::MainExecutor::shared();
  if (executor.isMainThread()) {
    work();
  } else {
    executor.post(std::move(work));
  }
}

// Requests must put the refusing answer first, since 0 also comes back when nobody could be asked.
// The confirm methods therefore accept only 1.
int IconManager::runAlert(const AlertRequest& request) {
  platform::MainExecutor& executor = deps_.mainExecutor ? *deps_.mainExecutor : platform::MainExecutor::shared();
  // A modal question needs the main thread; elsewhere it is answered as the first button (Cancel).
  if (!deps_.alerts || !executor.isMainThread()) return 0;
  return deps_.alerts->runModal(request);
}

void IconManager::presentFailureAlert(const std::string& message) {
  if (!deps_.alerts) return;
  auto alerts = deps_.alerts;
  // The lambda holds its own copies of the alert handle and the text instead of this, so a posted
  // alert does not depend on the manager still existing.
  onMain([alerts, message] { alerts->runModal(AlertRequest{"Icon Application Failed", message, {"OK"}}); });
}

// Also true for the bundle itself. Without a known main bundle path nothing counts as inside.
bool IconManager::isInsideOwnApplicationBundle(const std::string& url) const {
  if (!isFileURL(url) || !deps_.mainBundlePath || !isFileURL(*deps_.mainBundlePath)) return false;
  const auto [bundlePath, bundleResolved] = pathForms(*deps_.mainBundlePath);
  const auto [candidate, candidateResolved] = pathForms(url);
  // The plain and resolved forms of both sides are compared, four pairs in all, so a link on
  // either side does not hide the match.
  for (const std::string& bundle : {bundlePath, bundleResolved}) {
    if (isSameOrInside(candidate, bundle) || isSameOrInside(candidateResolved, bundle)) return true;
  }
  return false;
}

bool IconManager::isOwnApplicationBundle(const std::string& url) const {
  // This check also guarantees that mainBundlePath is set, which the dereference below needs.
  if (!isInsideOwnApplicationBundle(url)) return false;
  const auto [bundlePath, bundleResolved] = pathForms(*deps_.mainBundlePath);
  const auto [candidate, candidateResolved] = pathForms(url);
  for (const std::string& a : {candidate, candidateResolved}) {
    if (a == bundlePath || a == bundleResolved) return true;
  }
  return false;
}

// Draws the picture into a new 512 by 512 premultiplied bitmap. Returns nullopt for a null image,
// or when the bitmap or the painter cannot be set up, and normalizedIconImage then tries a plain
// rescale.
std::optional<QImage> IconManager::bitmapIconImage(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QImage bitmap(512, 512, QImage::Format_RGBA8888_Premultiplied);
  if (bitmap.isNull()) return std::nullopt;
  bitmap.fill(Qt::transparent);
  QPainter painter;
  if (!painter.begin(&bitmap)) return std::nullopt;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // Source mode writes the picture's pixels together with their alpha instead of blending them
  // with the background.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  // The whole picture is stretched over the square without keeping its proportions: one of 1024 by
  // 512 is squeezed to half its width.
  painter.drawImage(QRect(0, 0, 512, 512), image, QRect(0, 0, image.width(), image.height()));
  // Ended before the return, because copying a QImage that is still being painted on forces a deep
  // copy.
  painter.end();
  return bitmap;
}

// A null image comes back null, and applyIcon refuses to set it.
QImage IconManager::normalizedIconImage(const QImage& image) {
  if (std::optional<QImage> bitmap = bitmapIconImage(image)) return *bitmap;
  // Fallback: a plain rescale of whatever could be read.
  if (image.isNull()) return QImage();
  return image.scaled(512, 512, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Callers capture locals by reference and read them right afterwards, so the operation must run
// before this returns, and what it throws must reach their catch blocks.
void IconManager::withBackupStoreLock(const std::function<void()>& operation) const {
  withFinderIconBackupLock(*store_, operation);
}

Bytes IconManager::currentIconPNG(const std::string& targetURL) const { return currentIconPNGAtPath(pathOf(targetURL)); }

Bytes IconManager::currentIconPNGAtPath(const std::string& path) const {
  // A custom icon whose picture is gone is reported as such, never as the default icon drawn in its place.
  platform::Workspace::CustomIcon custom = deps_.workspace->customIcon(path);
  if (custom.flagged) {
    if (!custom.png || custom.png->empty()) throw FinderIconCurrentIconUnavailable();
    return std::move(*custom.png);
  }
  // An item without the custom flag yields the icon the workspace supplies for it. Missing or
  // empty data throws, so a normal return from this method always carries bytes.
  std::optional<Bytes> png = deps_.workspace->iconPNGForFile(path, 1024);
  if (!png || png->empty()) throw FinderIconStoreError(FinderIconStoreError::Kind::invalidPNG);
  return *png;
}

bool IconManager::setCustomIcon(const QImage& image, const std::string& targetURL) const {
  // A null image is refused, not treated as a request to remove the icon; removal is asked for
  // with std::nullopt.
  if (image.isNull()) return false;
  return deps_.workspace->setIcon(image, pathOf(targetURL));
}

bool IconManager::setIconFromBackup(const std::optional<Bytes>& png, const std::string& targetURL) const {
  return setIconFromBackupAtPath(png, pathOf(targetURL));
}

// A missing png means there is no custom icon to put back, so the current one is removed. An
// inspection or file error after that leaves as an exception, which finderRoad catches.
bool IconManager::setIconFromBackupAtPath(const std::optional<Bytes>& png, const std::string& path) const {
  if (png) {
    // The saved original is a checked PNG: it is put back as it is, not decoded and encoded again.
    return deps_.workspace->setIconPNG(*png, path);
  }
  if (!deps_.workspace->setIcon(std::nullopt, path)) return false;
  const FinderInspection inspection = FinderIconMetadata::inspect(path);
  // Only a folder can hold the carrier file, and it is removed only after the workspace has taken
  // the icon off.
  if (inspection.identity.fileType == kFileTypeDirectory) removeLegacyIconCarrierAtPath(path);
  return true;
}

void IconManager::removeLegacyIconCarrier(const std::string& folderURL) { removeLegacyIconCarrierAtPath(pathOf(folderURL)); }

void IconManager::removeLegacyIconCarrierAtPath(const std::string& folder) {
  const std::string carrierPath = (std::filesystem::path(folder) / platform::Workspace::kFolderIconFilename).string();
  // The folder is opened once and the steps below work relative to that descriptor, so they stay
  // in the same folder even if its path is renamed meanwhile. A symbolic link as the last
  // component makes the open fail.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) platform::throwPosixFileError(folder, errno);
  // Closes the descriptor on each way out, exceptions included. The throws below pass errno as an
  // argument, so it is read before this close can change it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A link with the carrier's name is examined itself, not its target, and so fails the
  // regular-file test below.
  if (::fstatat(fd, platform::Workspace::kFolderIconFilename, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // No carrier means there is nothing to remove, which counts as success.
    if (errno == ENOENT) return;
    platform::throwPosixFileError(carrierPath, errno);
  }
  if (!S_ISREG(st.st_mode)) throw FinderIconStoreError(FinderIconStoreError::Kind::invalidBackup);
  if (::unlinkat(fd, platform::Workspace::kFolderIconFilename, 0) != 0) platform::throwPosixFileError(carrierPath, errno);
  // Syncing the folder makes the removal of the name durable before success is reported.
  if (::fsync(fd) != 0) platform::throwPosixFileError(folder, errno);
}

// Returns true only for the second button. Off the main thread, or without an alert service, the
// answer is no and the current icon stays.
bool IconManager::confirmUnverifiedLegacyRestore(const std::string& targetURL) {
  const std::string name = lastPathComponent(targetURL);
  AlertRequest request;
  request.messageText = "Current Icon Ownership Cannot Be Verified";
  request.informativeText = "The backup for \"" + name +
                            "\" was created by an older Quillet version. Quillet cannot prove that the current custom "
                            "icon is still the one it installed.\n\nRestore Anyway may overwrite a newer icon from you "
                            "or another app. The current icon will be preserved unless you explicitly continue.";
  request.buttons = {"Cancel", "Restore Anyway"};
  return runAlert(request) == 1;
}

// Here too only the second button means yes, because the step that follows cannot be undone.
bool IconManager::confirmUseDefaultIcon(const std::string& targetURL) {
  const std::string name = lastPathComponent(targetURL);
  const std::string a = library::appDisplayName();
  AlertRequest request;
  request.messageText = "Original Icon Backup Unavailable";
  request.informativeText = a + " does not have a safe copy of the icon that existed before \"" + name +
                            "\" was changed. This can happen for icons applied by an older " + a +
                            " version.\n\nUse Default Icon will remove the current custom icon. This cannot be undone by " +
                            a + ".";
  request.buttons = {"Cancel", "Use Default Icon"};
  return runAlert(request) == 1;
}

std::optional<std::string> IconManager::classifyApplicationBundle(const std::string& url,
                                                                  const std::optional<std::string>& expected) const {
  // An injected classifier replaces the standard one completely, and its exceptions are not caught
  // here.
  if (deps_.classifyApplicationBundle) return deps_.classifyApplicationBundle(url, expected);
  try {
    return rules::IconTargetClassifier::standard().applicationGeneration(url, expected).first;
  } catch (...) {
    // Any failure of the standard classifier reads as "not an application". Callers that passed an
    // expected identifier must treat this as a changed identity, as restoreIconImpl does.
    return std::nullopt;
  }
}

// The callbacks hold this and one path, so they are valid only while the manager lives and only
// for that item. Both users hand them straight to a store call made under the lock.
FinderItemOperations IconManager::itemOperations(const std::string& path) const {
  FinderItemOperations ops;
  ops.inspect = [](const std::string& target) { return FinderIconMetadata::inspect(target); };
  ops.currentIcon = [this, path] { return currentIconPNGAtPath(path); };
  ops.unflaggedPicture = [this, path] { return deps_.workspace->unflaggedPicture(path); };
  return ops;
}

// ---- Files and folders: apply ----

void IconManager::applyIcon(const std::string& imagePath, const std::string& targetURL, bool showsErrors,
                            BoolCompletion completion) {
  // Completes the request, so each use must be followed by a return to keep the completion to a
  // single call.
  const auto fail = [&](const std::string& text) {
    if (showsErrors) presentFailureAlert(text);
    completion(false);
  };
  if (isInsideOwnApplicationBundle(targetURL)) {
    fail(library::appDisplayName() + " cannot modify its own application bundle.");
    return;
  }
  const std::string path = pathOf(targetURL);
  // An unreadable location gives an empty path and stops here, as does an item that does not
  // exist.
  if (path.empty() || ::access(path.c_str(), W_OK) != 0) {
    fail("This item can’t be modified because it is read-only.");
    return;
  }
  // The picture is decoded before the lock is taken, so a bad image file leaves both the item and
  // the store untouched.
  QImageReader reader(QString::fromStdString(pathOf(imagePath)));
  const QImage loaded = reader.read();
  if (loaded.isNull()) {
    fail("Failed to load the selected icon image.");
    return;
  }
  const QImage normalized = normalizedIconImage(loaded);

  // Setting an icon can write inside the folder and change its modification date, so the date is
  // taken beforehand and put back after success.
  std::optional<struct timespec> folderDate;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folderDate = st.st_mtim;

  bool accepted = false;
  try {
    withBackupStoreLock([&] {
      // The icon is set from the callback so that the store can keep the earlier one. Setting it
      // outside this call would leave restoreIcon without a matching backup.
      accepted = store_->applyPreservingPreimage(path, std::nullopt, itemOperations(path), [&] {
        return !normalized.isNull() && deps_.workspace->setIcon(normalized, path);
      });
    });
  } catch (...) {
    const Error error = errorFromException(std::current_exception());
    icons_.error("Failed to preserve Finder icon preimage: {}", {describeForLog(error)});
    if (showsErrors) presentFailureAlert(error.description);
    accepted = false;
  }
  if (!accepted) {
    fail("Failed to apply the icon to this item.");
    return;
  }
  if (folderDate) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the saved
    // modification date.
    const struct timespec times[2] = {{0, UTIME_OMIT}, *folderDate};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a failure here is ignored
  }
  completion(true);
}

// ---- Restore ----

void IconManager::restoreIcon(const std::string& targetURL, bool showsErrors, bool allowsRegistration,
                              const std::optional<std::string>& expected, bool confirms,
                              std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion) {
  // The target becomes a path once, here; every step below works on that path.
  restoreIconImpl(pathOf(targetURL), showsErrors, allowsRegistration, expected, confirms, std::move(batch),
                  std::move(completion));
}

void IconManager::restoreIcon(const std::string& targetURL, bool showsErrors, bool allowsRegistration,
                              const std::optional<std::string>& expected, bool confirms,
                              std::shared_ptr<SystemIconRefreshBatch> batch, BoolCompletion completion) {
  // A Result holds an Error on failure and is empty on success, hence the negation.
  restoreIconImpl(pathOf(targetURL), showsErrors, allowsRegistration, expected, confirms, std::move(batch),
                  [completion = std::move(completion)](Result result) { completion(!result.has_value()); });
}

// Checks the target and picks the road for it. finderRoad calls this again with confirms set to
// true after the user agrees, so the checks and the classification are repeated for the item as it
// is by then.
void IconManager::restoreIconImpl(const std::string& targetPath, bool showsErrors, bool allowsRegistration,
                                  const std::optional<std::string>& expected, bool confirms,
                                  std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion) {
  const auto fail = [&](const std::string& text) {
    if (showsErrors) presentFailureAlert(text);
    completion(makeError(text));
  };
  // The app's own bundle may be restored as a whole, but nothing within it: "Quillet.app" passes
  // and "Quillet.app/Contents/x" is refused.
  if (isInsideOwnApplicationBundle(targetPath) && !isOwnApplicationBundle(targetPath)) {
    fail(library::appDisplayName() + " cannot modify files inside its own application bundle.");
    return;
  }
  const std::optional<std::string> bundle = classifyApplicationBundle(targetPath, expected);
  // The caller named an application and it was not found at this path, so restoring could change a
  // different item.
  if (expected && !bundle) {
    fail("The selected application identity changed.");
    return;
  }
  if (!bundle) {
    // A protected bundle, or the app's own, that fails classification must not fall through and be
    // handled as an ordinary folder.
    if (isOwnApplicationBundle(targetPath) ||
        (deps_.systemIcons && deps_.systemIcons->isProtectedApplicationBundle(targetPath))) {
      fail("The selected item is not a valid application bundle.");
      return;
    }
    finderRoad(targetPath, std::nullopt, showsErrors, allowsRegistration, expected, confirms, batch, std::move(completion));
    return;
  }

  // An application: choose the road that is safe for it.
  bool systemRoad = false;
  try {
    // Thrown inside the try so that a missing service is logged and reported by the same handler
    // as the other failures.
    if (!deps_.systemIcons) throw std::runtime_error("The system icon service is not available.");
    // Either condition settles the choice, and the backup store is then not locked or read.
    systemRoad = deps_.systemIcons->isSavedOverrideActive(*bundle) || isOwnApplicationBundle(targetPath);
    if (!systemRoad) {
      withBackupStoreLock([&] {
        const std::string path = FinderIconBackupStore::normalizedTargetPath(targetPath);
        const std::string name = FinderIconBackupStore::stateFilename(path);
        const std::optional<FinderIconApplicationContext> context = deps_.applicationContext(targetPath, bundle);
        // Without an application context a Finder backup cannot be matched to this application, so
        // the service takes over.
        if (!context) {
          systemRoad = true;
          return;
        }
        const FinderInspection inspection = FinderIconMetadata::inspect(targetPath);
        const auto& g = context->generation;
        // The context and this inspection were read separately. Device, inode and birth time must
        // agree, or the item was replaced in between; the birth time tells apart two items that
        // used the same inode number in turn.
        if (g.deviceID != inspection.identity.deviceID || g.inode != inspection.identity.inode ||
            g.birthTimeSeconds != inspection.identity.birthTimeSeconds ||
            g.birthTimeNanoseconds != inspection.identity.birthTimeNanoseconds) {
          throw FinderIconStoreError(FinderIconStoreError::Kind::targetIdentityChanged);
        }
        // The state read for this path also goes through the step for moved applications. If no
        // state remains after it, the Finder side has nothing to restore and the service is used.
        const std::optional<FinderIconLoadedState> state = store_->relocateMovedApplicationState(
            store_->readState(name, path), path, name, inspection.identity, context);
        systemRoad = !state.has_value();
      });
    }
  } catch (...) {
    // When the choice itself fails, neither road is tried and the icon is left as it is.
    const Error error = errorFromException(std::current_exception());
    icons_.error("Could not choose a safe application icon restore path: {}", {describeForLog(error)});
    if (showsErrors) presentFailureAlert(error.description);
    completion(error);
    return;
  }
  if (systemRoad) {
    systemIconRoad(targetPath, *bundle, showsErrors, allowsRegistration, std::move(batch), std::move(completion));
  } else {
    finderRoad(targetPath, bundle, showsErrors, allowsRegistration, expected, confirms, batch, std::move(completion));
  }
}

void IconManager::systemIconRoad(const std::string& targetPath, const std::string& bundleIdentifier, bool showsErrors,
                                 bool allowsRegistration, std::shared_ptr<SystemIconRefreshBatch> batch,
                                 ResultCompletion completion) {
  auto holder = std::make_shared<SystemIconBoolCompletion>(std::move(completion), showsErrors, "Restore " + bundleIdentifier);
  auto service = deps_.systemIcons;
  // The block owns copies of all it needs and does not hold this, so it can run after the manager
  // is gone. The holder carries the completion to the service.
  service->systemIconsQueue().async([service, holder, allowsRegistration, bundleIdentifier,
                                     path = targetPath, batch] {
    service->restoreApplicationIcon(allowsRegistration, holder, bundleIdentifier, path, true, batch);
  });
}

// Runs the store's restore on the calling thread. Failures are only recorded inside the try and
// handled after the lock is released, because what follows may wait for the user or take the same
// lock again.
void IconManager::finderRoad(const std::string& targetPath, const std::optional<std::string>& bundleIdentifier,
                             bool showsErrors, bool allowsRegistration, const std::optional<std::string>& expected,
                             bool confirms, std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion) {
  bool answer = false;
  std::optional<Error> failure;
  // Meaningful only when isStoreFailure is true; the initial value alone could be mistaken for a
  // real kind.
  FinderIconStoreError::Kind failureKind{};
  bool isStoreFailure = false;
  try {
    withBackupStoreLock([&] {
      answer = store_->restorePreimage(targetPath, bundleIdentifier, confirms, itemOperations(targetPath),
                                       [&](const std::optional<Bytes>& png) { return setIconFromBackupAtPath(png, targetPath); });
    });
  } catch (const FinderIconStoreError& e) {
    failure = errorFromException(std::current_exception());
    failureKind = e.kind();
    isStoreFailure = true;
  } catch (...) {
    failure = errorFromException(std::current_exception());
  }
  if (!failure) {
    // The whole cache is dropped, even when the store answered false, so no picture from before
    // the attempt is served.
    removeAllCachedImages();
    completion(answer ? Result() : Result(makeError("The previous icon could not be restored.")));
    return;
  }
  if (isStoreFailure && failureKind == FinderIconStoreError::Kind::missingBackup) {
    defaultIconFlow(targetPath, showsErrors, completion);
    return;
  }
  if (isStoreFailure && failureKind == FinderIconStoreError::Kind::unverifiedLegacyBackupRequiresConfirmation) {
    // The question is asked once at most: the second pass has confirms set, so this condition
    // cannot hold again. A silent caller is never asked and gets the error.
    if (showsErrors && !confirms && confirmUnverifiedLegacyRestore(targetPath)) {
      restoreIconImpl(targetPath, showsErrors, allowsRegistration, expected, true, std::move(batch), std::move(completion));
      return;
    }
    // The user declined or could not be asked, so the error is returned without another alert.
    completion(*failure);
    return;
  }
  icons_.error("Failed to restore Finder icon preimage: {}", {describeForLog(*failure)});
  if (showsErrors) presentFailureAlert(failure->description);
  completion(*failure);
}

void IconManager::defaultIconFlow(const std::string& targetPath, bool showsErrors, const ResultCompletion& completion) {
  // Built without a store call, so that declining reports the same domain and code as a missing
  // backup found by the store.
  const Error missing = errorFromException(
      std::make_exception_ptr(FinderIconStoreError(FinderIconStoreError::Kind::missingBackup)));
  // Removing the icon needs the user's consent, so a silent call leaves it in place and reports
  // the missing backup.
  if (!showsErrors) {
    completion(missing);
    return;
  }
  try {
    const FinderInspection first = FinderIconMetadata::inspect(targetPath);
    if (!confirmUseDefaultIcon(targetPath)) {
      completion(missing);
      return;
    }
    // The question can stay open for long, so the item is inspected again. If it was replaced, or
    // gained or lost its custom icon meanwhile, the answer no longer applies and nothing is
    // removed.
    const FinderInspection second = FinderIconMetadata::inspect(targetPath);
    if (!(second.identity == first.identity) || second.hasCustomIcon != first.hasCustomIcon) {
      throw FinderIconStoreError(FinderIconStoreError::Kind::targetChangedDuringBackup);
    }
    if (!deps_.workspace->setIcon(std::nullopt, targetPath)) {
      completion(makeError("The previous icon could not be restored."));
      return;
    }
    if (first.identity.fileType == kFileTypeDirectory) removeLegacyIconCarrierAtPath(targetPath);
  } catch (...) {
    const Error error = errorFromException(std::current_exception());
    icons_.error("Failed to restore a legacy Finder icon: {}", {describeForLog(error)});
    presentFailureAlert(error.description);
    completion(error);
    return;
  }
  removeAllCachedImages();
  completion(Result());
}

// ---- Applications ----

void IconManager::applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL, bool showsErrors,
                                       BoolCompletion completion) {
  startApplicationApply(imagePath, applicationURL, showsErrors,
                        [completion = std::move(completion)](Result result) { completion(!result.has_value()); });
}

void IconManager::applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL,
                                       ResultCompletion completion) {
  // Shows no alerts; the completion is the only place where a failure appears.
  startApplicationApply(imagePath, applicationURL, false, std::move(completion));
}

void IconManager::applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL,
                                       const std::optional<std::string>& expectedBundleIdentifier,
                                       bool allowsPrivilegedHelperRegistration,
                                       const SystemIconRefreshDisposition& refresh, bool showsErrors,
                                       ResultCompletion completion) {
  startApplicationApply(imagePath, applicationURL, showsErrors, std::move(completion), expectedBundleIdentifier,
                        allowsPrivilegedHelperRegistration, refresh);
}

// Throws if the bundle carries a Finder custom icon, since that would hide the icon the service
// has just installed. An inspection failure also leaves as an exception.
void IconManager::checkNoFinderCustomIconMask(const std::string& applicationURL) const {
  const FinderInspection inspection = FinderIconMetadata::inspect(applicationURL);
  if (inspection.hasCustomIcon) {
    // The stem drops the extension, so "Foo.app" is named "Foo" in the message.
    const std::string stem = std::filesystem::path(pathOf(applicationURL)).stem().string();
    throw platform::ErrorException(makeError(
        stem + " still has a Finder custom icon that masks IconServices changes. Restore that custom icon, then apply "
               "the theme again."));
  }
}

void IconManager::startApplicationApply(const std::string& imagePath, const std::string& applicationURL,
                                        bool showsErrors, ResultCompletion completion,
                                        const std::optional<std::string>& expectedBundleIdentifier,
                                        bool allowsPrivilegedHelperRegistration,
                                        const SystemIconRefreshDisposition& refresh) {
  // Classified before anything is queued, so a wrong target or a missing service is reported at
  // once on the calling thread.
  const std::optional<std::string> bundle = classifyApplicationBundle(applicationURL, expectedBundleIdentifier);
  if (!bundle || !deps_.systemIcons) {
    const std::string text = "The selected item is not a valid application bundle.";
    if (showsErrors) presentFailureAlert(text);
    completion(makeError(text));
    return;
  }
  // The verification runs where the service completes the holder, usually another queue; its alert and the
  // completion that follows it are moved to the main thread.
  std::weak_ptr<IconManager> weak = weak_from_this();
  // Holds the manager weakly, so a long-running service call does not keep it alive.
  auto body = [weak, applicationURL, showsErrors, completion = std::move(completion)](Result result) {
    if (result) {
      completion(result);
      return;
    }
    auto self = weak.lock();
    // The service reported success, but the mask check needs the manager, so the result is given
    // as an error instead of an unverified success.
    if (!self) {
      completion(makeError("The icon was applied, but it could not be verified."));
      return;
    }
    try {
      self->checkNoFinderCustomIconMask(applicationURL);
    } catch (...) {
      const Error error = errorFromException(std::current_exception());
      if (showsErrors && self->deps_.alerts) {
        auto alerts = self->deps_.alerts;
        // Alert and completion share one block so that the completion runs only after the alert is
        // closed.
        self->onMain([alerts, error, completion] {
          alerts->runModal(AlertRequest{"Icon Application Failed", error.description, {"OK"}});
          completion(error);
        });
      } else {
        completion(error);
      }
      return;
    }
    completion(Result());
  };
  auto holder = std::make_shared<SystemIconBoolCompletion>(std::move(body), showsErrors, "Apply " + *bundle);
  auto service = deps_.systemIcons;
  // The identifier, paths and refresh choice are captured by value, because the caller's
  // references may be gone when the queue reaches this block.
  service->systemIconsQueue().async([service, holder, bundle = *bundle, imagePath, path = pathOf(applicationURL),
                                     allowsPrivilegedHelperRegistration, refresh] {
    service->applyApplicationIcon(bundle, allowsPrivilegedHelperRegistration, holder, imagePath, std::nullopt,
                                  std::nullopt, path, refresh, true);
  });
}

// ---- Icon-image cache ----

std::string IconManager::cacheKey(const std::string& path, double pointSize) {
  // The size is cut to a whole number, so 32.0 and 32.9 share the key ending in "_32".
  return path + "_" + std::to_string(static_cast<std::int64_t>(std::trunc(pointSize)));
}

QImage IconManager::cachedImage(const std::string& fileURL, double pointSize) {
  const std::string path = pathOf(fileURL);
  const std::string key = cacheKey(path, pointSize);
  if (std::optional<QImage> hit = cache_->find(key)) return *hit;
  // A size below 1, such as 0.5, would be cut to 0 and give an empty image, so one pixel is the
  // least.
  const int side = std::max(1, static_cast<int>(std::trunc(pointSize)));
  QImageReader reader(QString::fromStdString(path));
  const QImage loaded = reader.read();
  // The placeholder is not cached, so a file that becomes readable later is picked up by the next
  // call.
  if (loaded.isNull()) return platform::Workspace::defaultIcon(platform::Workspace::DefaultIconKind::missing, side);
  QImage drawn(side, side, QImage::Format_ARGB32_Premultiplied);
  drawn.fill(Qt::transparent);
  QPainter painter(&drawn);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.drawImage(QRect(0, 0, side, side), loaded, QRect(0, 0, loaded.width(), loaded.height()));
  painter.end();
  // Four bytes per pixel: a 64-point picture is entered with a cost of 64 * 64 * 4 = 16,384.
  cache_->insert(key, drawn, static_cast<std::int64_t>(pointSize * pointSize * 4));
  return drawn;
}

bool IconManager::hasCachedImage(const std::string& fileURL, double pointSize) const {
  return cache_->find(cacheKey(pathOf(fileURL), pointSize)).has_value();
}

void IconManager::invalidateCachedImages(const std::string& fileURL) {
  const std::string path = pathOf(fileURL);
  // Keys are exact, so only the sizes listed in kCachedSizes are dropped. A picture cached at
  // another size stays until it is evicted or the cache is cleared.
  for (int size : kCachedSizes) cache_->erase(cacheKey(path, size));
}

void IconManager::removeAllCachedImages() { cache_->clear(); }

void IconManager::didReceiveMemoryWarning() {
  std::weak_ptr<IconManager> weak = weak_from_this();
  platform::MainExecutor& executor = deps_.mainExecutor ? *deps_.mainExecutor : platform::MainExecutor::shared();
  // Posted even when already on the main thread, so the cache is cleared after the current work.
  // The weak pointer turns this into a no-op once the manager is gone.
  executor.post([weak] {
    if (auto self = weak.lock()) self->removeAllCachedImages();
  });
}

}  // namespace quillet::finder
