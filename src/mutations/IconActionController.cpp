/*
 * Applies a library icon to chosen items one after another and keeps a trace of each change.
 * applyIcon refuses or takes a mutation lease, marks the icon as busy and posts runApplyTask,
 * which awaits the injected applier for each target. A success is first written to a path list in
 * the user defaults and then turned into a manual override in the appearance store, after which
 * the list entry is cleared. Caches, the version counter, the notification and the feedback banner
 * follow, and the lease ends last. State changes go through setters that emit the matching signal.
 */
#include "mutations/IconActionController.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "platform/MainBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/support/ApprovalCoordinator.h"

namespace quillet::mutations {

namespace {

// The size of the icon snapshot taken of a legacy item: the largest the workspace draws.
constexpr int kLegacyIconSnapshotSize = 512;

// Suspends until a completion callback delivers its Bool (once; later calls are ignored) and continues on the
// main executor, whichever thread called the completion and even when it was called before the suspension
// finished.
class BoolCompletionAwaiter final {
 public:
  using Start = std::function<void(std::function<void(bool)>)>;
  BoolCompletionAwaiter(platform::MainExecutor& main, Start start) : main_(main), start_(std::move(start)) {}
  // Never ready up front, so the start function is always launched from await_suspend, once the
  // handle to resume exists.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto box = std::make_shared<platform::BoolCompletionBox>(
        [this, handle, &main = main_](bool value) {
          // The answer is stored before the resumption is posted, since await_resume reads it. The
          // executor is captured as its own reference because the awaiter may be destroyed as soon
          // as the coroutine resumes.
          answer_ = value;
          main.post([handle] { handle.resume(); });
        });
    try {
      // If starting throws, no completion may ever come, so the catch delivers false itself;
      // without that the coroutine would stay suspended.
      start_([box](bool value) { (*box)(value); });
    } catch (...) {
      (*box)(false);
    }
  }
  bool await_resume() const noexcept { return answer_; }

 private:
  platform::MainExecutor& main_;
  Start start_;
  bool answer_ = false;
};

// The awaiter is a local of this coroutine, so it lives in the frame until the answer arrives,
// which the captured this pointer relies on.
QCoro::Task<bool> awaitBoolCompletion(platform::MainExecutor& main, BoolCompletionAwaiter::Start start) {
  BoolCompletionAwaiter awaiter(main, std::move(start));
  co_return co_await awaiter;
}

// Drops the leading dot and lowers only A to Z, independent of the locale: "Tool.APP" gives "app",
// and a name without an extension gives an empty string.
std::string lowercasedExtension(const std::filesystem::path& item) {
  std::string extension = item.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension;
}

// Rethrows to recover the message, so the pointer must not be null. Anything not derived from
// std::exception gets the fixed text.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// The default applier: applications go to the icon manager's application road, everything else to its file
// and folder road; failure alerts are shown by the icon manager.
QCoro::Task<bool> applyThroughIconManager(std::shared_ptr<finder::IconManager> iconManager,
                                          platform::MainExecutor* main, std::filesystem::path target,
                                          std::filesystem::path image) {
  if (!iconManager) co_return false;
  const bool isApplication = lowercasedExtension(target) == "app";
  // Capturing by reference is sound here because this coroutine awaits the result, so its frame
  // and the captured parameters outlast the call.
  const std::function<void(std::function<void(bool)>)> apply = [&](std::function<void(bool)> done) {
    if (isApplication) {
      iconManager->applyApplicationIcon(image.string(), target.string(), /*showsErrors=*/true, std::move(done));
    } else {
      iconManager->applyIcon(image.string(), target.string(), /*showsErrors=*/true, std::move(done));
    }
  };
  co_return co_await awaitBoolCompletion(*main, apply);
}

// The default remover: the icon manager's restore with failure alerts and helper registration allowed, no
// expected bundle identifier, no confirmation of an unverified legacy backup, no refresh batch.
QCoro::Task<bool> restoreThroughIconManager(std::shared_ptr<finder::IconManager> iconManager,
                                            platform::MainExecutor* main, std::filesystem::path target) {
  if (!iconManager) co_return false;
  // The references point into this coroutine's frame, which stays alive until the awaited answer
  // arrives.
  const std::function<void(std::function<void(bool)>)> restore = [&](std::function<void(bool)> done) {
    iconManager->restoreIcon(target.string(), /*showsErrors=*/true, /*allowsPrivilegedHelperRegistration=*/true,
                             std::nullopt, /*confirmsUnverifiedLegacyRestore=*/false, nullptr,
                             finder::IconManager::BoolCompletion(std::move(done)));
  };
  co_return co_await awaitBoolCompletion(*main, restore);
}

}  // namespace

// ---- IconApplicationContext ----------------------------------------------------------------------------------

std::string IconApplicationContext::displayTitle() const {
  if (const auto* items = std::get_if<Items>(&value)) {
    // The paths form a set, so the same path chosen twice counts once and shows its file name
    // rather than "2 items".
    if (items->urls.size() > 1) return std::to_string(items->urls.size()) + " items";
    if (items->urls.size() == 1) return items->urls.begin()->filename().string();
    return "Select an item";
  }
  if (const auto* category = std::get_if<Category>(&value)) return category->title;
  return "Select an item";
}

// ---- construction -------------------------------------------------------------------------------------------

std::shared_ptr<IconActionController> IconActionController::make() { return make(Dependencies{}); }

std::shared_ptr<IconActionController> IconActionController::make(Dependencies dependencies) {
  // The constructor is private, which std::make_shared cannot reach. Shared ownership is required
  // because the tasks call shared_from_this.
  return std::shared_ptr<IconActionController>(new IconActionController(std::move(dependencies)));
}

// Members are initialized in the order of their declaration, so mainExecutor_ is already set when
// the default clock is built on it, and iconManager_ before the body creates the default applier
// and remover. The workspace and asset directory stay in d until the body uses them.
IconActionController::IconActionController(Dependencies d)
    : defaults_(std::move(d.defaults)),
      legacyTargetHasCustomIcon_(std::move(d.legacyTargetHasCustomIcon)),
      legacyIconDataProvider_(std::move(d.legacyIconDataProvider)),
      directIconApplier_(std::move(d.directIconApplier)),
      directIconRemover_(std::move(d.directIconRemover)),
      iconManager_(std::move(d.iconManager)),
      makeClassifier_(std::move(d.makeClassifier)),
      allowNewApprovalCycles_(std::move(d.allowNewApprovalCycles)),
      coordinator_(d.coordinator ? d.coordinator : &IconMutationCoordinator::shared()),
      mainExecutor_(d.mainExecutor ? d.mainExecutor : &platform::MainExecutor::shared()),
      clock_(d.clock ? std::move(d.clock) : std::make_shared<rules::DispatchMainActorClock>(mainExecutor_)),
      notificationCenter_(d.notificationCenter ? d.notificationCenter : &platform::NotificationCenter::defaultCenter()),
      icons_(d.logSubsystem.empty() ? platform::MainBundle::identifierOrFallback() : d.logSubsystem, "icons"),
      storage_(d.logSubsystem.empty() ? platform::MainBundle::identifierOrFallback() : d.logSubsystem, "storage") {
  // The environment's paths are worked out only if at least one of the two values that need them
  // was not injected.
  if (!defaults_ || !d.legacyAssetDirectory) {
    const platform::Paths paths = platform::Paths::fromEnvironment();
    if (!defaults_) {
      defaults_ = std::make_shared<platform::UserDefaults>(platform::MainBundle::identifierOrFallback(),
                                                           paths.userPreferences());
    }
    if (!d.legacyAssetDirectory) {
      d.legacyAssetDirectory =
          rules::AppearancePersistence::defaultDirectoryURL(platform::MainBundle::identifier(), paths) / "Assets";
    }
  }
  // Always holds a value here: it was either injected or filled in just above.
  legacyAssetDirectory_ = std::move(*d.legacyAssetDirectory);
  if (!legacyTargetHasCustomIcon_) legacyTargetHasCustomIcon_ = defaultLegacyTargetHasCustomIcon();
  if (!legacyIconDataProvider_) legacyIconDataProvider_ = defaultLegacyIconDataProvider(std::move(d.workspace));
  if (!directIconApplier_) directIconApplier_ = defaultDirectIconApplier(iconManager_, mainExecutor_);
  if (!directIconRemover_) directIconRemover_ = defaultDirectIconRemover(iconManager_, mainExecutor_);
  // Calls standard() on each use instead of keeping one classifier.
  if (!makeClassifier_) makeClassifier_ = [] { return rules::IconTargetClassifier::standard(); };
  if (!allowNewApprovalCycles_) {
    allowNewApprovalCycles_ = [] { systemicons::SystemIconApprovalCoordinator::shared().allowNewCycleIfIdle(); };
  }
}

IconActionController::~IconActionController() {
  // Ends a pending banner timer, which would find no controller to act on.
  if (feedbackDismissTask_) feedbackDismissTask_->cancel();
}

// ---- production defaults ------------------------------------------------------------------------------------

IconActionController::DirectIconApplier IconActionController::defaultDirectIconApplier(
    std::shared_ptr<finder::IconManager> iconManager, platform::MainExecutor* mainExecutor) {
  // The closure shares ownership of the icon manager but holds the executor as a plain pointer, so
  // an injected executor must outlive it. The shared one is looked up only at the call.
  return [iconManager, mainExecutor](std::filesystem::path target, std::filesystem::path image) {
    return applyThroughIconManager(iconManager, mainExecutor ? mainExecutor : &platform::MainExecutor::shared(),
                                   std::move(target), std::move(image));
  };
}

IconActionController::DirectIconRemover IconActionController::defaultDirectIconRemover(
    std::shared_ptr<finder::IconManager> iconManager, platform::MainExecutor* mainExecutor) {
  return [iconManager, mainExecutor](std::filesystem::path target) {
    return restoreThroughIconManager(iconManager, mainExecutor ? mainExecutor : &platform::MainExecutor::shared(),
                                     std::move(target));
  };
}

IconActionController::LegacyIconDataProvider IconActionController::defaultLegacyIconDataProvider(
    std::shared_ptr<platform::Workspace> workspace) {
  return [workspace](const std::filesystem::path& item) -> std::optional<platform::Bytes> {
    // Without an injected workspace, each call builds a new one from the current environment.
    std::shared_ptr<platform::Workspace> live =
        workspace ? workspace : std::make_shared<platform::Workspace>(platform::Paths::fromEnvironment());
    std::optional<std::vector<std::uint8_t>> png = live->iconPNGForFile(item.string(), kLegacyIconSnapshotSize);
    // An empty image counts as no image, so callers never receive a value with zero bytes.
    if (!png || png->empty()) return std::nullopt;
    return platform::Bytes(png->begin(), png->end());
  };
}

IconActionController::LegacyTargetHasCustomIcon IconActionController::defaultLegacyTargetHasCustomIcon() {
  return [](const std::filesystem::path& item) { return finder::FinderIconMetadata::inspect(item.string()).hasCustomIcon; };
}

// ---- publishing ---------------------------------------------------------------------------------------------

void IconActionController::setApplyingIconIDs(std::set<std::string> ids) {
  // An equal set returns early, so observers hear only of real changes. The signal follows the
  // assignment, which lets a slot read the new value.
  if (ids == applyingIconIDs_) return;
  applyingIconIDs_ = std::move(ids);
  Q_EMIT applyingIconIDsChanged();
}

void IconActionController::setReverting(bool value) {
  if (value == isReverting_) return;
  isReverting_ = value;
  Q_EMIT isRevertingChanged();
}

void IconActionController::setFeedback(std::optional<Feedback> feedback) {
  // The comparison includes the id. Two failures with the same text carry different random ids, so
  // the second one is still announced.
  if (feedback == feedback_) return;
  feedback_ = std::move(feedback);
  Q_EMIT feedbackChanged();
}

void IconActionController::incrementModificationVersion() {
  // Has no equality check, as every call is a change; observers can treat the number as a sign to
  // refresh.
  ++modificationVersion_;
  Q_EMIT modificationVersionChanged();
}

void IconActionController::startMainActorTask(std::function<QCoro::Task<void>()> body) {
  // The captured self keeps the controller alive until the body has been called. After that the
  // coroutine must hold its own reference, as runApplyTask does.
  mainExecutor_->post([self = shared_from_this(), body = std::move(body)] {
    // The task runs detached; the body holds what it needs.
    [[maybe_unused]] QCoro::Task<void> task = body();
  });
}

// ---- apply --------------------------------------------------------------------------------------------------

void IconActionController::applyIcon(const library::Icon& icon, std::vector<std::filesystem::path> targets,
                                     library::IconStorage& library) {
  // Covers a running apply as well as a revert, so the two cannot overlap in this controller.
  if (isBusy()) return;
  // Only a local file can be applied: an icon without an image, or whose image is a web address, is refused
  // like the other refusals here, and nothing is fetched.
  const std::optional<library::LibraryURL> imageURL = icon.localImageURL();
  if (!imageURL || !imageURL->isFile || imageURL->path.empty()) return;
  if (targets.empty()) return;
  // Taken after all the other refusals, so no earlier return has a lease to give back. Once it is
  // granted, runApplyTask is responsible for ending it.
  const std::optional<IconMutationCoordinator::Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  allowNewApprovalCycles_();
  // Published right here and not in the posted task, so a second request made before the task
  // starts is already refused by isBusy.
  std::set<std::string> applying = applyingIconIDs_;
  applying.insert(icon.id);
  setApplyingIconIDs(std::move(applying));
  startMainActorTask([self = shared_from_this(), icon, lease = *lease, targets = std::move(targets),
                      image = std::filesystem::path(imageURL->path), &library]() mutable {
    // The captures vanish with the posted callable, while the coroutine's parameters live in its
    // own frame across suspensions. Only the library is passed on as a reference.
    return self->runApplyTask(std::move(icon), lease, std::move(targets), std::move(image), library);
  });
}

QCoro::Task<void> IconActionController::runApplyTask(library::Icon icon, IconMutationCoordinator::Lease lease,
                                                     std::vector<std::filesystem::path> targets,
                                                     std::filesystem::path image, library::IconStorage& library) {
  // Keeps the controller alive across every suspension, even if its last outside owner lets go
  // while an applier is running.
  const std::shared_ptr<IconActionController> self = shared_from_this();
  std::vector<std::filesystem::path> successes;
  // Strictly one at a time: the next target starts only after the applier has answered for the
  // previous one.
  for (const std::filesystem::path& target : targets) {
    bool applied = false;
    try {
      applied = co_await directIconApplier_(target, image);
    } catch (...) {
      // An exception counts as a failure of this target alone, and the loop goes on with the rest.
      applied = false;
    }
    if (!applied) continue;
    // Recorded before anything else, so a crash from here on still leaves the change findable.
    checkpointDirectChange(target);
    successes.push_back(target);
  }

  // Copied after the last suspension, so it reflects the current set. It is published only at the
  // end, which keeps isBusy true while the steps below emit signals and post notifications.
  std::set<std::string> applying = applyingIconIDs_;
  applying.erase(icon.id);
  if (!successes.empty()) {
    library.addToRecents(icon);
    // Works on the successes only. With three targets and one failure, two items get overrides and
    // the banner reads "Applied to 2 items".
    persistManualOverrides(successes, icon);
    // Cached images go before the version signal and the notification, so a view that redraws in
    // response does not pick up the old icon.
    for (const std::filesystem::path& success : successes) invalidateCachedImages(success);
    incrementModificationVersion();
    postRefreshFolderIcons(successes);
    const std::string message =
        successes.size() == 1 ? "Icon applied" : "Applied to " + std::to_string(successes.size()) + " items";
    showFeedback(Feedback{rules::UUID::random(), Feedback::Kind::applied, message, successes});
    setApplyingIconIDs(std::move(applying));
  } else {
    // Reached only if no target succeeded, so the wording follows the number of targets requested
    // and the list of changed items is empty.
    const std::string message = targets.size() == 1 ? "Couldn\u2019t apply icon" : "Couldn\u2019t apply icons";
    showFeedback(Feedback{rules::UUID::random(), Feedback::Kind::failed, message, {}});
    setApplyingIconIDs(std::move(applying));
  }
  // Ended after the busy state is cleared, so whoever gets the next lease finds this run's records
  // and signals complete.
  coordinator_->endLease(lease);
}

// Turns the checkpointed changes into stored overrides. An item that cannot be converted keeps its
// entry in the defaults, and the others are still handled.
void IconActionController::persistManualOverrides(const std::vector<std::filesystem::path>& applied,
                                                  const library::Icon& icon) {
  // The store is held weakly and may be gone. The checkpoint then remains the only record; for a
  // path already listed, the call returns without doing anything.
  const std::shared_ptr<rules::AppearanceStore> store = appearanceStore_.lock();
  if (!store) {
    for (const std::filesystem::path& item : applied) checkpointDirectChange(item);
    return;
  }
  const rules::IconTargetClassifier classifier = makeClassifier();
  // Copied: the store's publication below must not reach into the caller's list.
  const std::vector<std::filesystem::path> items = applied;
  const std::string stringID = icon.stringId;
  for (const std::filesystem::path& item : items) {
    try {
      // Classification can throw, for example for an item that cannot be classified; the catch
      // then keeps the record for this one.
      const rules::RuleTarget target = classifier.classify(item.string(), {}, true);
      store->setItemOverride(rules::ItemIconOverride{target.identity, target.url, rules::RuleIconReference::libraryIcon(stringID),
                                                     rules::Date::now()});
      // Cleared only after the override is stored. In the reverse order, a crash between the two
      // steps would leave the change with no record at all.
      clearLegacyDirectChangeRecord(item);
    } catch (...) {
      icons_.error("Could not persist manual override for {}: {}",
                   {platform::priv(item.string()), platform::pub(describe(std::current_exception()))});
      // Puts the path back if the failure came after it had been removed, and does nothing if it
      // is still listed.
      checkpointDirectChange(item);
    }
  }
}

// ---- feedback -----------------------------------------------------------------------------------------------

void IconActionController::showFeedback(Feedback feedback) {
  // Stops the timer of the previous banner, which could otherwise take down the new one too early.
  if (feedbackDismissTask_) feedbackDismissTask_->cancel();
  const Feedback::Kind kind = feedback.kind;
  setFeedback(std::move(feedback));
  // A success banner gets no timer and stays until it is replaced or dismissed. Reverted and
  // failed banners go after 4000 milliseconds.
  if (kind == Feedback::Kind::applied) {
    feedbackDismissTask_.reset();
    return;
  }
  // The callback needs the handle of its own work item, which exists only once schedule has
  // returned. This shared slot is captured empty and filled after the call.
  auto scheduled = std::make_shared<std::shared_ptr<rules::ScheduledMainActorWork>>();
  std::weak_ptr<IconActionController> weak = weak_from_this();
  feedbackDismissTask_ = clock_->schedule(kFeedbackDismissDelay, [weak, scheduled] {
    // Held weakly, so a waiting timer does not prolong the controller's life.
    const std::shared_ptr<IconActionController> controller = weak.lock();
    if (!controller) return;
    // A newer banner replaced this dismissal meanwhile: it is not ours to end.
    if (*scheduled && (*scheduled)->isCancelled()) return;
    controller->dismissFeedback();
  });
  *scheduled = feedbackDismissTask_;
}

// Serves both the timer and direct callers. The handle is dropped before the banner is cleared, so
// a slot on feedbackChanged already sees no pending dismissal.
void IconActionController::dismissFeedback() {
  if (feedbackDismissTask_) feedbackDismissTask_->cancel();
  feedbackDismissTask_.reset();
  setFeedback(std::nullopt);
}

// ---- legacy direct-change records and shared steps ----------------------------------------------------------

const char* IconActionController::legacyListKey(const std::filesystem::path& item) {
  return lowercasedExtension(item) == "app" ? kModifiedAppsKey : kModifiedFoldersKey;
}

// A missing array gives an empty list. Entries that are not strings are skipped, and since callers
// write the returned list back, the next store drops them from the defaults.
std::vector<std::string> IconActionController::legacyList(const char* key) const {
  std::vector<std::string> list;
  const std::optional<platform::plist::Array> array = defaults_->array(key);
  if (!array) return list;
  for (const platform::plist::Value& value : *array) {
    if (const std::string* text = value.as<std::string>()) list.push_back(*text);
  }
  return list;
}

void IconActionController::storeLegacyList(const char* key, const std::vector<std::string>& list) {
  // An empty list removes the key instead of storing an empty array; legacyList reads both states
  // the same way.
  if (list.empty()) {
    defaults_->remove(key);
    return;
  }
  platform::plist::Array array;
  for (const std::string& path : list) array.push_back(platform::plist::Value(path));
  defaults_->set(key, platform::plist::Value(std::move(array)));
}

bool IconActionController::forceDefaultsToDisk() { return defaults_->synchronize(); }

bool IconActionController::isInLegacyLists(const std::filesystem::path& item) const {
  const std::string path = item.string();
  for (const char* key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    const std::vector<std::string> list = legacyList(key);
    // Compares the exact text, so "/A/B" and "/A/B/" count as different items.
    if (std::find(list.begin(), list.end(), path) != list.end()) return true;
  }
  return false;
}

// Makes a direct change findable after a crash by adding its path to one list, chosen by
// extension.
void IconActionController::checkpointDirectChange(const std::filesystem::path& item) {
  const std::string path = item.string();
  const char* key = legacyListKey(item);
  std::vector<std::string> list = legacyList(key);
  // An item already listed returns here, which makes repeated calls harmless but also means that
  // they do not force another write to disk.
  if (std::find(list.begin(), list.end(), path) != list.end()) return;
  list.push_back(path);
  storeLegacyList(key, list);
  // A failed write is only logged: the icon has already changed, and the entry remains in the
  // defaults in memory.
  if (!forceDefaultsToDisk()) {
    storage_.error("Could not durably checkpoint a direct icon change for {}", {platform::priv(path)});
  }
}

void IconActionController::clearLegacyDirectChangeRecord(const std::filesystem::path& item) {
  const std::string path = item.string();
  // Goes through both lists, although a checkpoint uses only one, so an entry filed under the
  // other key disappears too.
  for (const char* key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    std::vector<std::string> list = legacyList(key);
    // Removes every equal entry, so duplicates in an old list are cleared together. The list is
    // written back and synchronized even if nothing matched.
    std::erase(list, path);
    storeLegacyList(key, list);
    if (!forceDefaultsToDisk()) {
      storage_.error("Could not durably clear the direct icon change record of {}", {platform::priv(path)});
    }
  }
}

void IconActionController::postRefreshFolderIcons(const std::vector<std::filesystem::path>& items) {
  nlohmann::json urls = nlohmann::json::array();
  // Sends the items as an array of file URL strings under "changedItems", not as plain paths, so
  // receivers must parse URLs.
  for (const std::filesystem::path& item : items) urls.push_back(library::fileURLString(item.string()));
  notificationCenter_->post(kRefreshFolderIconsNotification, nlohmann::json{{kChangedItemsKey, std::move(urls)}});
}

void IconActionController::invalidateCachedImages(const std::filesystem::path& item) {
  // Without an icon manager there is no cache to clear here, so the call does nothing.
  if (iconManager_) iconManager_->invalidateCachedImages(item.string());
}

rules::IconTargetClassifier IconActionController::makeClassifier() const { return makeClassifier_(); }

}  // namespace quillet::mutations
