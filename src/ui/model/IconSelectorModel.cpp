/*
 * Keeps the local view state of an icon selector and ties it to the shared stores and controllers.
 * Setters pass through one update function that signals only real changes, while changes in the
 * shared objects are forwarded as a single general signal. Intents from the app model are
 * translated into routes and sheets, and catalog changes are compared with the last seen copy
 * before favourites are refreshed. The highlighted icon is derived from the application context;
 * for a set of items the matching runs off the main thread, and a generation number and a stop
 * source discard outdated results.
 */
#include "ui/model/IconSelectorModel.h"

#include <string_view>
#include <tuple>
#include <utility>

#include <QTimer>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/Dispatch.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/helperclient/SetupGuide.h"

namespace quillet::ui {

namespace {

// Matches ASCII bytes only, so it can never hit a byte inside a multi-byte UTF-8 sequence, and it
// does not depend on the locale.
bool isTrimmedSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unicode white space and line breaks beyond ASCII that a trim also removes (UTF-8 sequences).
constexpr const char* kUnicodeSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                          "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                          "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                          "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The length of the Unicode space that ends at end (atEnd) or starts at position, or 0.
std::size_t unicodeSpaceAt(const std::string& text, std::size_t position, bool atEnd) {
  // None of the sequences is a prefix or a suffix of another, so at most one can match and the
  // order of the table does not matter.
  for (const char* space : kUnicodeSpaces) {
    const std::string_view s(space);
    if (atEnd) {
      // The size test comes first because position minus the length would wrap around near the
      // start of the text. The forward case needs no such test: substr shortens at the end, and a
      // shortened piece does not match.
      if (position >= s.size() && std::string_view(text).substr(position - s.size(), s.size()) == s) return s.size();
    } else if (std::string_view(text).substr(position, s.size()) == s) {
      return s.size();
    }
  }
  return 0;
}

// Position counts: the same icons in another order are reported as different. The tuples hold
// references into the two lists, so nothing is copied for the comparison.
bool sameIcons(const std::vector<library::RemoteIcon>& a, const std::vector<library::RemoteIcon>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto key = [](const library::RemoteIcon& x) {
      return std::tie(x.assetSHA256, x.catalogKey, x.id, x.name, x.downloadUrl, x.thumbnailUrl, x.themeId);
    };
    if (key(a[i]) != key(b[i])) return false;
  }
  return true;
}

// Compares by position like sameIcons, including the list of preview URLs.
bool sameThemes(const std::vector<library::RemoteTheme>& a, const std::vector<library::RemoteTheme>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto key = [](const library::RemoteTheme& x) {
      return std::tie(x.assignmentCount, x.assignmentManifestSHA256, x.description, x.iconCount, x.id,
                      x.assignmentVersion, x.name, x.previewUrl, x.previewUrls);
    };
    if (key(a[i]) != key(b[i])) return false;
  }
  return true;
}

}  // namespace

// Narrows a byte range from both sides. For a no-break space, a space, "cat" and a line feed (7
// bytes), begin moves 0, 2, 3 and end moves 7, 6, which leaves "cat". Text of nothing but white
// space makes begin meet end and gives an empty string; spaces inside the text are kept.
std::string trimmedSearchText(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    if (isTrimmedSpace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
    } else if (const std::size_t n = unicodeSpaceAt(text, begin, false); n > 0 && begin + n <= end) {
      begin += n;
    } else {
      break;
    }
  }
  while (end > begin) {
    if (isTrimmedSpace(static_cast<unsigned char>(text[end - 1]))) {
      // Each step to the left checks begin, so the two ends can meet but never cross and the
      // length below cannot wrap.
      --end;
    } else if (const std::size_t n = unicodeSpaceAt(text, end, true); n > 0 && end - n >= begin) {
      end -= n;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

bool isLibraryBusy(const LibraryBusyInputs& inputs) {
  if (inputs.isImportingTheme) return true;
  if (inputs.iconActionsBusy) return true;
  if (inputs.installingRemoteIcons) return true;
  if (inputs.themePhaseRunning) return true;
  return inputs.isRestoringAllIcons;
}

// Yields an icon only when every item has an override and all those icons are equal. With A and B
// both on icon x the result is x; if B has y, or has no override, there is none. An empty set
// gives none too. The cost grows with items times overrides, which is why the model runs it off
// the main thread.
std::optional<rules::RuleIconReference> commonManualOverrideIcon(const std::set<std::filesystem::path>& urls,
                                                                 const std::vector<rules::ItemIconOverride>& overrides,
                                                                 const rules::IconTargetClassifier& classifier,
                                                                 std::stop_token stop) {
  std::optional<rules::RuleIconReference> common;
  for (const std::filesystem::path& url : urls) {
    // Checked once per item, so a cancelled run ends after the item in hand. The empty result
    // looks like "no common icon"; finishHighlight tells the two apart.
    if (stop.stop_requested()) return std::nullopt;
    rules::RuleTarget target;
    try {
      target = classifier.classify(url.string(), {}, true);
    } catch (...) {
      // An item that cannot be classified has no known override, so the whole set has no common
      // icon.
      return std::nullopt;
    }
    const rules::ItemIconOverride* match = nullptr;
    for (const rules::ItemIconOverride& candidate : overrides) {
      // Compared by the identity the classifier gives, not by path. If several overrides share an
      // identity, the first in the list counts.
      if (candidate.targetIdentity == target.identity) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) return std::nullopt;
    if (!common) {
      common = match->icon;
    } else if (!(match->icon == *common)) {
      return std::nullopt;
    }
  }
  return common;
}

// ---- the model ----

IconSelectorModel::IconSelectorModel(IconSelectorInputs inputs, IconSelectorSharedObjects objects)
    : IconSelectorModel(std::move(inputs), objects, Environment{}, nullptr) {}

// Fills in the shared objects and the default environment for whatever was left empty, then
// connects and takes a first look at the catalog and the context. Only the marketplace and the
// setup guide have a fallback; the other objects must be supplied and outlive the model.
IconSelectorModel::IconSelectorModel(IconSelectorInputs inputs, IconSelectorSharedObjects objects,
                                     Environment environment, QObject* parent)
    : QObject(parent),
      inputs_(std::move(inputs)),
      objects_(objects),
      environment_(std::move(environment)),
      alive_(std::make_shared<bool>(true)) {
  if (objects_.marketplace == nullptr) objects_.marketplace = &catalog::MarketplaceStore::shared();
  if (objects_.setupGuide == nullptr) objects_.setupGuide = &systemicons::SetupGuideController::shared();
  if (environment_.mainExecutor == nullptr) environment_.mainExecutor = &platform::MainExecutor::shared();
  if (!environment_.schedule) {
    environment_.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      // With the model as context object, Qt drops the timer's work when the model is destroyed
      // first.
      QTimer::singleShot(delay, this, std::move(work));
    };
  }
  if (!environment_.runOffMain) {
    environment_.runOffMain = [](std::function<void()> work) {
      platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async(std::move(work));
    };
  }
  if (!environment_.makeClassifier) {
    environment_.makeClassifier = [] { return rules::IconTargetClassifier::standard(); };
  }
  // Feedback that already exists at this point counts as seen, so a later signal with the same
  // identifier is not handled as new.
  lastThemeFeedbackID_ =
      themeActions().feedback() ? std::optional<rules::UUID>(themeActions().feedback()->id) : std::nullopt;
  observeSharedObjects();
  // seenCatalog_ is still false here, so this call refreshes both kinds of favourites even when
  // the catalog is empty.
  onCatalogChanged();
  refreshContextualSelection();
}

IconSelectorModel::~IconSelectorModel() {
  *alive_ = false;
  // The flag alone keeps late results away from the model; the stop request also spares a running
  // match the rest of its work. That work owns copies of its data and may end after the model is
  // gone.
  if (highlightStop_) highlightStop_->request_stop();
}

void IconSelectorModel::observeSharedObjects() {
  connect(objects_.appModel, &app::AppModel::intentSent, this,
          [this](const app::AppModelIntent& intent) { handleIntent(intent); });
  connect(objects_.appModel, &app::AppModel::flagsChanged, this, &IconSelectorModel::sharedStateChanged);
  // The snapshot's revision is part of the highlight key, so the highlight is brought up to date
  // before listeners hear of the change.
  connect(objects_.appearanceStore, &rules::AppearanceStore::snapshotChanged, this, [this] {
    refreshContextualSelection();
    emit sharedStateChanged();
  });
  const auto libraryChanged = [this] {
    ++libraryIconsGeneration_;
    refreshContextualSelection();
    emit sharedStateChanged();
  };
  connect(objects_.iconStorage, &library::IconStorage::allIconsChanged, this, libraryChanged);
  // The braces deduce one pointer type, so a signal can join this list only if it has the same
  // signature as the others. The same holds for the two loops below.
  for (auto signal : {&library::IconStorage::localThemesChanged, &library::IconStorage::recentStringIdsChanged,
                      &library::IconStorage::remoteFavoritesChanged, &library::IconStorage::themeFavoritesChanged,
                      &library::IconStorage::libraryUnavailableReasonChanged}) {
    connect(objects_.iconStorage, signal, this, &IconSelectorModel::sharedStateChanged);
  }
  for (auto signal : {&mutations::IconActionController::applyingIconIDsChanged,
                      &mutations::IconActionController::isRevertingChanged,
                      &mutations::IconActionController::feedbackChanged}) {
    connect(objects_.iconActions, signal, this, &IconSelectorModel::sharedStateChanged);
  }
  connect(objects_.themeActions, &mutations::ThemeApplicationController::feedbackChanged, this,
          &IconSelectorModel::onThemeFeedbackChanged);
  for (auto signal : {&mutations::ThemeApplicationController::phaseChanged,
                      &mutations::ThemeApplicationController::failedReconciliationCollectionIDChanged,
                      &mutations::ThemeApplicationController::failedRestoreCollectionIDChanged}) {
    connect(objects_.themeActions, signal, this, &IconSelectorModel::sharedStateChanged);
  }
  // The catalog announces a change before it happens: look at the new values once the change is done.
  connect(objects_.marketplace, &catalog::MarketplaceStore::objectWillChange, this, [this] {
    // A zero timer fires only after control has returned to the event loop. Several announcements
    // in a row lead to several calls, which the comparisons in onCatalogChanged keep cheap in
    // effect.
    QTimer::singleShot(0, this, [this] { onCatalogChanged(); });
  });
}

void IconSelectorModel::onCatalogChanged() {
  catalog::MarketplaceStore& store = marketplace();
  const bool first = !seenCatalog_;
  seenCatalog_ = true;
  // The sizes must be compared before std::equal: this form takes no end for the second range and
  // would read past it if the seen map were shorter.
  if (first || !(store.iconsByCollection().size() == seenIconsByCollection_.size() &&
                 std::equal(store.iconsByCollection().begin(), store.iconsByCollection().end(),
                            seenIconsByCollection_.begin(), [](const auto& a, const auto& b) {
                              return a.first == b.first && sameIcons(a.second, b.second);
                            }))) {
    seenIconsByCollection_ = store.iconsByCollection();
    // The map is ordered by identifier: the lists concatenate in ascending order of their collections.
    std::vector<library::RemoteIcon> icons;
    // For collections 1 with icons a, b and 2 with icon c, the list becomes a, b, c.
    for (const auto& [id, list] : seenIconsByCollection_) icons.insert(icons.end(), list.begin(), list.end());
    iconStorage().refreshRemoteFavorites(icons);
  }
  if (first || !sameThemes(store.collections(), seenCollections_)) {
    seenCollections_ = store.collections();
    iconStorage().refreshThemeFavorites(seenCollections_);
  }
  // Sent even when both comparisons found nothing new, since the store may have announced a change
  // in something not compared here.
  emit sharedStateChanged();
}

void IconSelectorModel::onThemeFeedbackChanged() {
  const auto& feedback = themeActions().feedback();
  const std::optional<rules::UUID> id = feedback ? std::optional<rules::UUID>(feedback->id) : std::nullopt;
  if (id != lastThemeFeedbackID_) {
    // Stored before the handler runs, so a nested signal with the same identifier does not start
    // the handling again.
    lastThemeFeedbackID_ = id;
    handleThemeFeedbackChange(id);
  }
  emit sharedStateChanged();
}

void IconSelectorModel::setInputs(IconSelectorInputs inputs) {
  // Compared before the move below replaces the old inputs. Only these two fields trigger a
  // refresh and a signal; a difference elsewhere is taken over silently.
  const bool changed = !(inputs.applicationContext == inputs_.applicationContext) ||
                       inputs.emptyContextTitle != inputs_.emptyContextTitle;
  inputs_ = std::move(inputs);
  if (changed) {
    refreshContextualSelection();
    emit inputsChanged();
  }
}

// The one path for setting a single field. An equal value returns early, so a view that writes
// back what it was just told does not start a loop of signals. The field is already changed when
// the signal goes out.
template <class Field, class Value>
void IconSelectorModel::update(Field IconSelectorLocalState::*field, Value value) {
  if (state_.*field == value) return;
  state_.*field = std::move(value);
  emit stateChanged();
}

void IconSelectorModel::setRoute(LibraryRoute route) { update(&IconSelectorLocalState::route, route); }
void IconSelectorModel::setDetailOrigin(LibraryRoute origin) { update(&IconSelectorLocalState::detailOrigin, origin); }
void IconSelectorModel::setSearchText(std::string text) {
  update(&IconSelectorLocalState::searchText, std::move(text));
}
void IconSelectorModel::setSearchFocused(bool focused) { update(&IconSelectorLocalState::isSearchFocused, focused); }
void IconSelectorModel::setShowingImporter(bool shown) { update(&IconSelectorLocalState::showingImporter, shown); }
void IconSelectorModel::setShowingThemeImporter(bool shown) {
  update(&IconSelectorLocalState::showingThemeImporter, shown);
}
void IconSelectorModel::setImportingTheme(bool importing) {
  update(&IconSelectorLocalState::isImportingTheme, importing);
}
void IconSelectorModel::setShowingCodexSetup(bool shown) { update(&IconSelectorLocalState::showingCodexSetup, shown); }
void IconSelectorModel::setImportTargeted(bool targeted) {
  update(&IconSelectorLocalState::isImportTargeted, targeted);
}
void IconSelectorModel::insertInstallingRemoteIconID(std::int64_t id) {
  // insert reports whether the identifier was new, so a repeated call sends no signal. While the
  // set holds any entry, isLibraryBusy is true.
  if (state_.installingRemoteIconIDs.insert(id).second) emit stateChanged();
}
void IconSelectorModel::removeInstallingRemoteIconID(std::int64_t id) {
  if (state_.installingRemoteIconIDs.erase(id) > 0) emit stateChanged();
}
void IconSelectorModel::setNeedsTargetFlash(bool flash) { update(&IconSelectorLocalState::needsTargetFlash, flash); }
void IconSelectorModel::setShowsRemoveThemeConfirmation(bool shown) {
  update(&IconSelectorLocalState::showsRemoveThemeConfirmation, shown);
}
void IconSelectorModel::setShowsHelperRestartRequired(bool shown) {
  update(&IconSelectorLocalState::showsHelperRestartRequired, shown);
}

bool IconSelectorModel::isLibraryBusy() const {
  // The qualifier is needed because the member function hides the free one of the same name. The
  // values are matched to the fields by position, so they must keep the order of
  // LibraryBusyInputs.
  return ui::isLibraryBusy({state_.isImportingTheme, iconActions().isBusy(), !state_.installingRemoteIconIDs.empty(),
                            themeActions().phase().has_value(), appModel().isRestoringAllIcons()});
}

// Text of only white space does not count as a search.
bool IconSelectorModel::showsSearchResults() const { return !trimmedSearchText(state_.searchText).empty(); }

// refreshContextualSelection starts over only when one of these three parts differs from the last
// key.
ContextualHighlightKey IconSelectorModel::contextualHighlightKey() const {
  return {inputs_.applicationContext, appearanceStore().snapshot().revision,
          static_cast<std::int64_t>(iconStorage().allIcons().size())};
}

void IconSelectorModel::showIconImporter() {
  // The context is kept as it was when the importer opened; a later setInputs does not alter it.
  // It is set before the importer is shown, so a listener that reacts to the opening already finds
  // it.
  update(&IconSelectorLocalState::importerContext, inputs_.applicationContext);
  setShowingImporter(true);
}

// Runs directly on the app model's signal. Every setter signals for itself, so listeners can see
// the steps in between.
void IconSelectorModel::handleIntent(const app::AppModelIntent& intent) {
  using Kind = app::AppModelIntent::Kind;
  switch (intent.kind) {
    case Kind::showLocalLibrary:
      // The route comes last: when its change is announced, the origin to go back to and the
      // cleared search text are in place.
      setDetailOrigin(LibraryRoute::local());
      setSearchText({});
      setRoute(intent.localThemeID ? LibraryRoute::localTheme(*intent.localThemeID) : LibraryRoute::local());
      return;
    case Kind::focusIconLibrary:
      setSearchText({});
      setRoute(LibraryRoute::recent());
      setSearchFocused(true);
      return;
    case Kind::importIcon:
      showIconImporter();
      return;
    case Kind::importTheme:
      setShowingThemeImporter(true);
      return;
    case Kind::connectCodex:
      setShowingCodexSetup(true);
      return;
    case Kind::goBack:
    // Kinds that need nothing from this model are listed instead of caught by a default, so that a
    // compiler can warn when a new kind is added.
    case Kind::goForward:
    case Kind::toggleIconPanel:
    case Kind::focusSearch:
    case Kind::addFolderToSidebar:
    case Kind::restoreAllOriginalIcons:
      return;
  }
}

// An intent sent before the constructor connected its signals never reached handleIntent; this
// reads the one the app model remembers. Unlike the direct route it leaves the search text alone.
// Nothing here clears the intent, so another call navigates to the same place again.
void IconSelectorModel::applyPendingLocalImport() {
  const std::optional<app::AppModelIntent> pending = appModel().lastLocalImport();
  if (!pending || pending->kind != app::AppModelIntent::Kind::showLocalLibrary) return;
  setDetailOrigin(LibraryRoute::local());
  setRoute(pending->localThemeID ? LibraryRoute::localTheme(*pending->localThemeID) : LibraryRoute::local());
}

void IconSelectorModel::handleThemeFeedbackChange(const std::optional<rules::UUID>& feedbackID) {
  if (!feedbackID) {
    setShowsHelperRestartRequired(false);
    return;
  }
  // New theme feedback replaces whatever the icon actions were still showing, so the two do not
  // stand side by side.
  iconActions().dismissFeedback();
  const auto& feedback = themeActions().feedback();
  // Assigned rather than only switched on: new feedback without the restart action also closes a
  // notice left by an earlier one.
  setShowsHelperRestartRequired(feedback.has_value() &&
                                feedback->recoveryAction ==
                                    mutations::ThemeApplicationFeedback::RecoveryAction::systemRestartRequired);
}

void IconSelectorModel::flashTarget() {
  setNeedsTargetFlash(true);
  // The schedule function can be supplied from outside and may run its work after the model is
  // gone, so the work checks the flag before it uses the model.
  std::weak_ptr<bool> alive = alive_;
  environment_.schedule(kTargetFlashDuration, [this, alive] {
    if (auto flag = alive.lock(); flag && *flag) setNeedsTargetFlash(false);
  });
}

// ---- contextual highlight ----

void IconSelectorModel::refreshContextualSelection() {
  const ContextualHighlightKey key = contextualHighlightKey();
  // With an unchanged key a finished result stays and a running match goes on; no signal is sent
  // in that case.
  if (highlightKey_ && *highlightKey_ == key) return;
  highlightKey_ = key;
  // A run for an older key is cancelled; whatever it still delivers is dropped by its generation.
  if (highlightStop_) highlightStop_->request_stop();
  highlightStop_.reset();
  // Raised for every new key, including those answered at once below, so a result from an earlier
  // match can no longer fit.
  const std::uint64_t generation = ++highlightGeneration_;
  highlightRunning_ = false;

  const IconApplicationContext& context = key.context;
  if (std::holds_alternative<IconApplicationContext::None>(context.value)) {
    update(&IconSelectorLocalState::contextualSelectedIconID, std::optional<std::string>());
    emit contextualHighlightFinished();
    return;
  }
  if (const auto* category = std::get_if<IconApplicationContext::Category>(&context.value)) {
    std::optional<std::string> found;
    // A category names its icon directly and needs only a lookup. An identifier the library does
    // not know clears the highlight.
    if (category->appliedIconID) {
      if (auto icon = iconStorage().iconForStringID(*category->appliedIconID)) found = icon->id;
    }
    update(&IconSelectorLocalState::contextualSelectedIconID, std::move(found));
    emit contextualHighlightFinished();
    return;
  }
  const auto& items = std::get<IconApplicationContext::Items>(context.value);
  // Cleared before matching starts, so the icon of the previous items is not shown as selected for
  // the new ones meanwhile.
  update(&IconSelectorLocalState::contextualSelectedIconID, std::optional<std::string>());
  const std::vector<rules::ItemIconOverride>& overrides = appearanceStore().snapshot().itemOverrides;
  // No items, more items than the limit or no overrides at all: the highlight stays empty and the
  // end is announced without starting any work.
  if (items.urls.empty() || items.urls.size() > kContextualHighlightItemLimit || overrides.empty()) {
    emit contextualHighlightFinished();
    return;
  }
  highlightRunning_ = true;
  // Set up before the work is handed over. An environment that runs everything at once reaches
  // finishHighlight inside the call below, and that function rejects a result when no stop source
  // is present.
  highlightStop_ = std::make_shared<std::stop_source>();
  platform::MainExecutor* executor = environment_.mainExecutor;
  std::weak_ptr<bool> alive = alive_;
  // The matching works on copies of the item set and the overrides; its result comes back to the main actor.
  environment_.runOffMain([this, alive, executor, generation, stop = highlightStop_->get_token(), urls = items.urls,
                           overrides = overrides, classifier = environment_.makeClassifier()]() mutable {
    std::optional<rules::RuleIconReference> icon = commonManualOverrideIcon(urls, overrides, classifier, stop);
    // The background work does not touch the model; both the flag and the members are used only
    // once this runs on the main executor.
    executor->post([this, alive, generation, icon = std::move(icon)]() mutable {
      if (auto flag = alive.lock(); flag && *flag) finishHighlight(generation, std::move(icon));
    });
  });
}

// Accepts a result only from the latest match: one carrying generation 5 is dropped once the
// counter stands at 6. A dropped result sends no signal either, so contextualHighlightFinished
// always speaks for the current key.
void IconSelectorModel::finishHighlight(std::uint64_t generation, std::optional<rules::RuleIconReference> icon) {
  // A result for an older key, or of a cancelled run, changes nothing.
  if (generation != highlightGeneration_ || !highlightStop_ || highlightStop_->stop_requested()) return;
  highlightRunning_ = false;
  highlightStop_.reset();
  std::optional<std::string> found;
  if (icon) {
    // Only a reference to a library icon can be highlighted. Any other kind, or an icon the
    // library no longer finds, leaves the highlight empty.
    if (const auto* library = std::get_if<rules::RuleIconReference::LibraryIcon>(&icon->value)) {
      if (auto match = iconStorage().iconForStringID(library->stringID.str())) found = match->id;
    }
  }
  update(&IconSelectorLocalState::contextualSelectedIconID, std::move(found));
  emit contextualHighlightFinished();
}

}  // namespace quillet::ui
