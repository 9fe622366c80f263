// The apply of a library icon to a content type: checks, lease, render under the crash marker, the pendingApply
// record with its PNG, the install, and its confirmation.
#include <chrono>

#include "categories/CategoryIconController.h"
#include "library/DurableFiles.h"

namespace quillet::categories {

namespace {

// Seconds since 2001-01-01 00:00:00 UTC.
double nowSinceReferenceDate() {
  using namespace std::chrono;
  constexpr double kReferenceDateOffset = 978307200.0;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kReferenceDateOffset;
}

}  // namespace

void CategoryIconController::applyIcon(const library::Icon& icon, const IconCategory& category,
                                       std::function<void()> onSuccess) {
  const std::string contentType = category.id;
  // 1. Artwork: only a local file is read; a web address has no artwork here and nothing is fetched.
  std::optional<QImage> image;
  if (const std::optional<library::LibraryURL> url = icon.localImageURL(); url && url->isFile) {
    image = loadImageFile(url->path);
  }
  if (!image) {
    setErrorMessage(kArtworkMissingMessage);
    return;
  }
  // 2. In flight.
  if (busy_.count(contentType) > 0) return;
  // 3. Durable state.
  if (!ensureDurableStateAvailable(true)) return;
  // 4. Identifier.
  if (!isValidContentTypeIdentifier(contentType)) {
    setErrorMessage("“" + contentType + "” isn't a type identifier " + library::appDisplayName() + " can target.");
    return;
  }
  // 5, 6. Lease.
  const std::optional<mutations::IconMutationCoordinator::Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  mutationLeases_[contentType] = *lease;
  // 7, 8.
  if (dependencies_.beginApprovalTransaction) dependencies_.beginApprovalTransaction();
  insertBusy(contentType);
  setErrorMessage(std::nullopt);
  // The install needs the daemon: a user it does not serve learns that before the render can fail for a reason
  // of its own.
  if (dependencies_.checkHelperAuthorisation) {
    try {
      dependencies_.checkHelperAuthorisation();
    } catch (const std::exception& failure) {
      failMutation(contentType, errorOf(failure).description, true);
      return;
    }
  }
  // 9. The marker read moves an earlier version's defaults marker into a file before this attempt counts.
  if (dependencies_.prewarm) dependencies_.prewarm(contentType);
  const std::string systemVersion = dependencies_.currentOS();
  (void)legacyReapplyMarker(contentType);
  // 10 - 14.
  Entries entries;
  try {
    entries = renderUnderCrashMarker(*image, contentType, systemVersion);
  } catch (const std::exception& failure) {
    failMutation(contentType, errorOf(failure).description, true);
    return;
  }
  if (entries.empty()) {
    failMutation(contentType, "macOS produced no icon data for this type.", true);
    return;
  }
  // 15.
  std::string helper;
  if (auto it = overrides_.find(contentType); it != overrides_.end()) {
    helper = it->second.effectiveHelperIdentifier();
  } else {
    helper = helperIdentifier(contentType);
  }
  // 16.
  try {
    stagePendingApply(*image, contentType, icon.stringId, helper);
  } catch (const std::exception& failure) {
    failMutation(contentType, errorOf(failure).description, true);
    return;
  }
  // 17.
  dependencies_.installEntries(std::move(entries), helper, true,
                               installCompletion(contentType, true, std::move(onSuccess)));
}

CategoryIconController::Completion CategoryIconController::installCompletion(const std::string& contentType,
                                                                              bool showsErrors,
                                                                              std::function<void()> onSuccess) {
  auto once = std::make_shared<platform::OneShot<Result>>(
      [weak = weak_from_this(), contentType, showsErrors, onSuccess = std::move(onSuccess)](Result result) {
        if (auto self = weak.lock()) self->finishApply(std::move(result), contentType, onSuccess, showsErrors);
      });
  return [once](Result result) { (*once)(std::move(result)); };
}

void CategoryIconController::stagePendingApply(const QImage& image, const std::string& contentType,
                                               const std::optional<std::string>& iconStringID,
                                               const std::optional<std::string>& helperIdentifierValue) {
  if (!iconsDirectoryURL_) throw CategoryError("The category icon directory is unavailable.");
  const std::optional<platform::Bytes> png = encodePNG(image);
  if (!png) throw CategoryError("The selected category icon could not be encoded.");
  const std::string filename = pngFilename(contentType, *png);
  std::optional<Override> previous;
  if (auto it = overrides_.find(contentType); it != overrides_.end()) previous = it->second;
  {
    library::DirectoryDescriptor directory = library::openPrivateDirectory(*iconsDirectoryURL_);
    library::writeFileAtomically(*png, filename, directory.get());
  }
  Override value;
  value.contentType = contentType;
  value.pngFilename = filename;
  value.iconStringID = iconStringID;
  value.helperIdentifier = helperIdentifierValue;
  value.appliedAt = nowSinceReferenceDate();
  value.osBuild = dependencies_.currentOS();
  value.state = Override::State::pendingApply;
  OverrideMap copy = overrides_;
  copy[contentType] = value;
  try {
    persistOverrides(std::move(copy));
  } catch (...) {
    if (!previous || previous->pngFilename != filename) {
      try {
        library::removeFileDurably(filename, *iconsDirectoryURL_);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  imageCache_[contentType] = image;
  if (previous && previous->pngFilename != filename) removeUnusedAsset(previous->pngFilename);
}

void CategoryIconController::finishApply(Result result, const std::string& contentType,
                                         std::function<void()> completion, bool showsErrors) {
  if (result) {
    failMutation(contentType, result->description, showsErrors);
    return;
  }
  try {
    confirmPendingApply(contentType);
  } catch (const std::exception& failure) {
    failMutation(contentType,
                 "The category icon changed, but confirmation could not be saved. Its pending apply record was kept "
                 "for a safe retry. " + errorOf(failure).description,
                 showsErrors);
    return;
  }
  if (dependencies_.refreshesSystemProcesses) scheduleSystemRefresh();
  eraseBusy(contentType);
  endLeaseOf(contentType);
  if (completion) completion();
  // Once the controller is settled: what the folder views do on the news may read it.
  if (dependencies_.announceShownIconsChanged) dependencies_.announceShownIconsChanged();
}

void CategoryIconController::confirmPendingApply(const std::string& contentType) {
  auto it = overrides_.find(contentType);
  if (it == overrides_.end()) throw CategoryError("The pending category icon record is unavailable.");
  OverrideMap copy = overrides_;
  Override& value = copy[contentType];
  value.state = Override::State::active;
  value.osBuild = dependencies_.currentOS();
  persistOverrides(std::move(copy));
}

}  // namespace quillet::categories
