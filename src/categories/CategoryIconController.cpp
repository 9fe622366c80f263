#include "categories/CategoryIconController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QByteArray>

#include "library/DurableFiles.h"
#include "library/StoreLockGate.h"
#include "platform/ContentTypes.h"
#include "platform/FileURL.h"
#include "platform/PropertyList.h"

namespace quillet::categories {

namespace {

constexpr std::int64_t kMaximumImageBytes = 64LL * 1024 * 1024;
constexpr std::size_t kMaximumLegacyGuards = 256;

// Reads a whole regular file from an open descriptor, refusing more than the bound before allocating.
std::optional<QByteArray> readBounded(int fd, std::int64_t bound) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 || info.st_size > bound) return std::nullopt;
  QByteArray data;
  data.resize(static_cast<qsizetype>(info.st_size));
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t count = ::read(fd, data.data() + done, static_cast<size_t>(data.size() - done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += count;
  }
  data.resize(done);
  return data;
}

}  // namespace

std::optional<QImage> loadImageFile(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const std::optional<QByteArray> data = readBounded(fd, kMaximumImageBytes);
  ::close(fd);
  if (!data || data->isEmpty()) return std::nullopt;
  QImage image = QImage::fromData(*data);
  if (image.isNull()) return std::nullopt;
  return image;
}

// ---- construction ----

std::shared_ptr<CategoryIconController> CategoryIconController::make(Dependencies dependencies) {
  std::shared_ptr<CategoryIconController> controller(new CategoryIconController(std::move(dependencies)));
  controller->construct();
  return controller;
}

CategoryIconController::CategoryIconController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      iconsLog_(dependencies_.logSubsystem.empty() ? "orvex.Quillet" : dependencies_.logSubsystem, "icons"),
      storageLog_(dependencies_.logSubsystem.empty() ? "orvex.Quillet" : dependencies_.logSubsystem, "storage") {
  coordinator_ = dependencies_.coordinator ? dependencies_.coordinator : &mutations::IconMutationCoordinator::shared();
  mainExecutor_ = dependencies_.mainExecutor ? dependencies_.mainExecutor : &platform::MainExecutor::shared();
  clock_ = dependencies_.clock ? dependencies_.clock : std::make_shared<rules::DispatchMainActorClock>(mainExecutor_);
}

CategoryIconController::~CategoryIconController() {
  // A read still waiting for another process's holder of the lock gives up now rather than after the bound.
  cancelLoad_ = true;
  loadQueue_.reset();
}

void CategoryIconController::construct() {
  refreshQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.category-refresh");
  iconsDirectoryURL_ = dependencies_.iconsDirectory ? dependencies_.iconsDirectory() : std::nullopt;
  reapplyMarkerStore_.emplace(dependencies_.reapplyMarkerStore());
  if (!iconsDirectoryURL_) {
    overridePersistenceError_ = categoryError("The category icon directory is unavailable.");
    errorMessage_ = overridePersistenceError_->description;
  } else {
    overridePersistence_ = std::make_unique<OverridePersistence>(
        *iconsDirectoryURL_, dependencies_.defaults, overridesKey, dependencies_.writeManagedAsset,
        dependencies_.logSubsystem.empty() ? "orvex.Quillet" : dependencies_.logSubsystem);
    if (dependencies_.loadsInBackground) {
      loadOverridesInBackground();
    } else {
      try {
        library::StoreLockNoWaitScope mainThread;
        OverrideSnapshot snapshot = overridePersistence_->load();
        overrides_ = std::move(snapshot.overrides);
        overrideRevision_ = snapshot.revision;
      } catch (const std::exception& failure) {
        overridePersistenceError_ = errorOf(failure);
        errorMessage_ = overridePersistenceError_->description;
      }
    }
  }
  if (dependencies_.defaults) customCategories_ = loadCustomCategories(customKey, *dependencies_.defaults);
  migrateLegacyRenderGuards();
}

void CategoryIconController::loadOverridesInBackground() {
  isLoading_ = true;
  // Every change is refused, with this reason, until the saved state is known.
  overridePersistenceError_ = categoryError(kStillReadingMessage);
  loadQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.category-load");
  std::weak_ptr<CategoryIconController> weak = weak_from_this();
  OverridePersistence* persistence = overridePersistence_.get();
  platform::MainExecutor* executor = mainExecutor_;
  const std::atomic<bool>* cancelled = &cancelLoad_;
  loadQueue_->async([weak, persistence, executor, cancelled] {
    std::optional<OverrideSnapshot> snapshot;
    std::optional<platform::Error> failure;
    try {
      library::StoreLockCancelScope cancellable(cancelled);
      snapshot = persistence->load();
    } catch (const std::exception& error) {
      failure = errorOf(error);
    }
    executor->post([weak, snapshot = std::move(snapshot), failure = std::move(failure)]() mutable {
      std::shared_ptr<CategoryIconController> self = weak.lock();
      if (!self) return;
      self->isLoading_ = false;
      self->overridePersistenceError_ = failure;
      if (snapshot) {
        self->overrideRevision_ = snapshot->revision;
        self->setOverrides(std::move(snapshot->overrides));
        // A change refused meanwhile said the state was still being read; that is over.
        if (self->errorMessage_ == std::optional<std::string>(kStillReadingMessage)) self->setErrorMessage(std::nullopt);
      } else {
        self->setErrorMessage(failure->description);
      }
      Q_EMIT self->isLoadingChanged();
    });
  });
}

platform::Error CategoryIconController::errorOf(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const platform::ErrorException*>(&failure)) return error->error();
  return categoryError(failure.what());
}

// ---- published state ----

void CategoryIconController::setOverrides(OverrideMap overrides) {
  overrides_ = std::move(overrides);
  Q_EMIT overridesChanged();
}

void CategoryIconController::setCustomCategories(std::vector<IconCategory> categories) {
  customCategories_ = std::move(categories);
  Q_EMIT customCategoriesChanged();
}

void CategoryIconController::insertBusy(const std::string& contentType) {
  if (busy_.insert(contentType).second) Q_EMIT busyChanged();
}

void CategoryIconController::eraseBusy(const std::string& contentType) {
  if (busy_.erase(contentType) > 0) Q_EMIT busyChanged();
}

void CategoryIconController::setErrorMessage(std::optional<std::string> message) {
  if (message == errorMessage_) return;
  errorMessage_ = std::move(message);
  Q_EMIT errorMessageChanged();
}

void CategoryIconController::endLeaseOf(const std::string& contentType) {
  auto it = mutationLeases_.find(contentType);
  if (it == mutationLeases_.end()) return;
  const mutations::IconMutationCoordinator::Lease lease = it->second;
  mutationLeases_.erase(it);
  coordinator_->endLease(lease);
}

void CategoryIconController::startMainActorTask(std::function<QCoro::Task<void>()> body) {
  mainExecutor_->post([self = shared_from_this(), body = std::move(body)] {
    // The task runs detached; the body holds what it needs.
    [[maybe_unused]] QCoro::Task<void> task = body();
  });
}

// ---- reads ----

std::optional<QImage> CategoryIconController::loadSavedImage(const std::string& pngFilename) const {
  if (!iconsDirectoryURL_ || !library::isSafeManagedFilename(pngFilename)) return std::nullopt;
  int directory = ::open(iconsDirectoryURL_->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return std::nullopt;
  std::optional<QImage> image;
  try {
    library::ManagedFileRead read = library::readManagedFile(pngFilename, directory, kMaximumImageBytes);
    if (const auto* bytes = std::get_if<platform::Bytes>(&read)) {
      QImage decoded = QImage::fromData(QByteArray(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<qsizetype>(bytes->size())));
      if (!decoded.isNull()) image = std::move(decoded);
    }
  } catch (const std::exception&) {
  }
  ::close(directory);
  return image;
}

std::optional<QImage> CategoryIconController::cachedIcon(const std::string& contentType) {
  if (auto it = imageCache_.find(contentType); it != imageCache_.end()) return it->second;
  auto it = overrides_.find(contentType);
  if (it == overrides_.end() || !iconsDirectoryURL_) return std::nullopt;
  std::optional<QImage> image = loadSavedImage(it->second.pngFilename);
  if (image) imageCache_[contentType] = *image;
  return image;
}

std::vector<IconCategory> CategoryIconController::availableCategories() const {
  std::vector<IconCategory> result;
  std::set<std::string> seen;
  for (const IconCategory& category : IconCategory::builtIn()) {
    result.push_back(category);
    seen.insert(category.id);
  }
  for (const IconCategory& category : customCategories_) {
    if (seen.insert(category.id).second) result.push_back(category);
  }
  for (const auto& [contentType, value] : overrides_) {  // a std::map: ascending order
    if (seen.insert(contentType).second) result.push_back(IconCategory::forContentType(contentType, true));
  }
  return result;
}

bool CategoryIconController::needsReapply(const Override& value, const std::string& systemVersion) {
  return value.state != Override::State::active || value.osBuild != systemVersion;
}

// ---- the durable-state gate and the markers ----

bool CategoryIconController::ensureDurableStateAvailable(bool showsError) {
  if (!overridePersistenceError_) return true;
  if (showsError) {
    setErrorMessage(overridePersistenceError_->description);
  } else {
    iconsLog_.error("Category icon work is blocked because its durable state could not be loaded: {}",
                    {platform::pub(overridePersistenceError_->description)});
  }
  return false;
}

std::optional<std::string> CategoryIconController::legacyReapplyMarker(const std::string& contentType) const {
  if (legacyReapplyMarkersUnreadable_) return std::string(systemicons::SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder);
  if (legacyReapplyMarkers_) {
    if (auto it = legacyReapplyMarkers_->find(contentType); it != legacyReapplyMarkers_->end()) return it->second;
  }
  return reapplyMarkerStore_->markedOperatingSystemVersion("category." + contentType);
}

void CategoryIconController::migrateLegacyRenderGuards() {
  if (!dependencies_.defaults) return;
  const std::optional<platform::plist::Value> object = dependencies_.defaults->object(kLegacyRenderGuardsKey);
  if (!object) return;
  const auto* dictionary = object->as<platform::plist::Dictionary>();
  std::map<std::string, std::string> guards;
  bool readable = dictionary != nullptr && dictionary->size() <= kMaximumLegacyGuards;
  if (readable) {
    for (const auto& [key, value] : *dictionary) {
      const auto* version = value.as<std::string>();
      if (version == nullptr || !isValidContentTypeIdentifier(key) || version->empty() || version->size() > 512) {
        readable = false;
        break;
      }
      guards.emplace(key, *version);
    }
  }
  if (!readable) {
    legacyReapplyMarkersUnreadable_ = true;
    return;
  }
  legacyReapplyMarkers_ = guards;
  const systemicons::SystemIconReapplyMarkerStore& store = *reapplyMarkerStore_;
  for (const auto& [contentType, version] : guards) {
    const std::string identifier = "category." + contentType;
    try {
      std::lock_guard lock(store.lock());
      std::int64_t previous = 0;
      try {
        const std::optional<systemicons::SystemIconReapplyMarkerStore::Marker> marker = store.readMarker(identifier);
        if (marker && marker->operatingSystemVersion == version) previous = marker->interruptedAttempts.value_or(1);
      } catch (const std::exception&) {
        previous = 2;
      }
      store.writeMarker(identifier, version, std::min<std::int64_t>(previous + 1, 1000));
      store.removeLegacyDefaultsMarker(identifier);
    } catch (const std::exception& failure) {
      storageLog_.error("Could not migrate legacy category render guards: {}", {platform::pub(failure.what())});
      return;
    }
  }
  try {
    dependencies_.defaults->remove(kLegacyRenderGuardsKey);
  } catch (const std::exception& failure) {
    storageLog_.error("Could not migrate legacy category render guards: {}", {platform::pub(failure.what())});
    return;
  }
  legacyReapplyMarkers_.reset();
}

CategoryIconController::Entries CategoryIconController::renderUnderCrashMarker(const QImage& image,
                                                                                const std::string& contentType,
                                                                                const std::string& systemVersion) {
  const std::string key = "category." + contentType;
  reapplyMarkerStore_->recordInterruptedAttempt(key, systemVersion);
  Entries entries;
  std::exception_ptr renderFailure;
  try {
    entries = dependencies_.renderEntries(image, contentType);
  } catch (...) {
    renderFailure = std::current_exception();
  }
  reapplyMarkerStore_->removeMarker(key);  // its failure replaces the render's outcome
  if (renderFailure) std::rethrow_exception(renderFailure);
  return entries;
}

// ---- persistence and failure ----

void CategoryIconController::persistOverrides(OverrideMap overrides) {
  if (overridePersistenceError_) throw platform::ErrorException(*overridePersistenceError_);
  if (!overridePersistence_) throw CategoryError("The category icon state is unavailable.");
  OverrideSnapshot saved;
  try {
    // Another process holding the lock throws library::StoreInUse at once; nothing changed then.
    library::StoreLockNoWaitScope mainThread;
    saved = overridePersistence_->save(std::move(overrides), overrideRevision_);
  } catch (const OverridePersistence::StoreError& failure) {
    if (failure.kind() == OverridePersistence::StoreError::Kind::staleRevision) reloadAfterStaleRevision();
    throw;
  }
  overrideRevision_ = saved.revision;
  setOverrides(std::move(saved.overrides));
}

void CategoryIconController::reloadAfterStaleRevision() {
  // Another window or process saved in between: take its state so that the next change starts from it. The
  // refused call still reports the refusal.
  try {
    library::StoreLockNoWaitScope mainThread;
    OverrideSnapshot snapshot = overridePersistence_->load();
    overrideRevision_ = snapshot.revision;
    imageCache_.clear();
    setOverrides(std::move(snapshot.overrides));
  } catch (const std::exception& failure) {
    storageLog_.error("Could not reload the category icon state after another window or process changed it: {}",
                      {platform::pub(failure.what())});
  }
}

void CategoryIconController::failMutation(const std::string& contentType, const std::string& message,
                                          bool showsErrors) {
  if (showsErrors) {
    setErrorMessage(message);
  } else {
    iconsLog_.error("Could not reapply category icon {}: {}", {platform::pub(contentType), platform::pub(message)});
  }
  eraseBusy(contentType);
  endLeaseOf(contentType);
}

void CategoryIconController::removeUnusedAsset(const std::string& filename) {
  for (const auto& [contentType, value] : overrides_) {
    if (value.pngFilename == filename) return;
  }
  if (!iconsDirectoryURL_) return;
  try {
    library::removeFileDurably(filename, *iconsDirectoryURL_);
  } catch (const std::exception& failure) {
    storageLog_.error("Could not durably remove an unused category icon asset {}: {}",
                      {platform::pub(filename), platform::pub(failure.what())});
  }
}

void CategoryIconController::scheduleSystemRefresh() {
  refreshQueue_->async([refresh = dependencies_.refreshSystemProcesses] {
    if (refresh) refresh();
  });
}

// ---- custom categories ----

void CategoryIconController::addCustomCategory(const std::filesystem::path& file) {
  namespace types = platform::ContentTypes;
  std::optional<std::string> identifier = types::contentTypeOfFile(file.string());
  if (!identifier) {
    const std::string extension = platform::lowercasedPathExtension(file.string());
    if (const auto type = types::typeForFilenameExtension(extension, types::kData)) identifier = type->identifier;
  }
  if (!identifier || identifier->empty()) {
    setErrorMessage(library::appDisplayName() + " couldn't identify that file's type.");
    return;
  }
  const std::optional<platform::ContentType> type = types::typeWithIdentifier(*identifier);
  if ((type && type->isDynamic) || identifier->rfind("dyn.", 0) == 0) {
    setErrorMessage("That file's type isn't registered with macOS, so it can't be targeted.");
    return;
  }
  if (!isValidContentTypeIdentifier(*identifier)) {
    setErrorMessage("That file's type identifier isn't one " + library::appDisplayName() + " can target.");
    return;
  }
  for (const IconCategory& category : availableCategories()) {
    if (category.id == *identifier) return;
  }
  std::vector<IconCategory> list = customCategories_;
  list.push_back(IconCategory::forContentType(*identifier, true));
  setCustomCategories(std::move(list));
  if (dependencies_.defaults) saveCustomCategories(customCategories_, customKey, *dependencies_.defaults);
}

void CategoryIconController::removeCustomCategoryEntries(const std::string& identifier) {
  std::vector<IconCategory> list;
  for (const IconCategory& category : customCategories_) {
    if (category.id != identifier) list.push_back(category);
  }
  setCustomCategories(std::move(list));
  if (dependencies_.defaults) saveCustomCategories(customCategories_, customKey, *dependencies_.defaults);
}

}  // namespace quillet::categories
