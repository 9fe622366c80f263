#pragma once
// The icon library panel's state and rules, free of widgets: the inputs the main window hands in (the target,
// the title without a target, the choose action), the panel's local state with its initial values, the page
// route, the busy rule, the intents of the application model, the pending local import, the reaction to the
// theme controller's feedback, and the contextual highlight of the library icon the target already carries
// (matched off the main thread; a result for an older key is dropped).
//
// Main thread only, like the shared objects it observes. Every change of the local state emits stateChanged;
// the panel's widgets rebuild from state() and the shared objects.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "app/AppModel.h"
#include "library/LibraryRecords.h"
#include "mutations/IconActionController.h"
#include "rulemodel/RuleModel.h"

namespace quillet::catalog {
class MarketplaceStore;
}
namespace quillet::platform {
class MainExecutor;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::mutations {
class ThemeApplicationController;
}
namespace quillet::rules {
class AppearanceStore;
class IconTargetClassifier;
}  // namespace quillet::rules
namespace quillet::systemicons {
class SetupGuideController;
}

namespace quillet::ui {

using IconApplicationContext = mutations::IconApplicationContext;

// Which page the panel shows. The two detail pages carry a theme identifier (local themes are negative).
struct LibraryRoute {
  enum class Kind { localTheme, collection, recent, local, favorites, allCollections };
  Kind kind = Kind::allCollections;
  std::int64_t themeID = 0;  // localTheme and collection only; 0 for the tab cases

  static LibraryRoute localTheme(std::int64_t id) { return {Kind::localTheme, id}; }
  static LibraryRoute collection(std::int64_t id) { return {Kind::collection, id}; }
  static LibraryRoute recent() { return {Kind::recent, 0}; }
  static LibraryRoute local() { return {Kind::local, 0}; }
  static LibraryRoute favorites() { return {Kind::favorites, 0}; }
  static LibraryRoute allCollections() { return {Kind::allCollections, 0}; }

  bool isDetailPage() const { return kind == Kind::localTheme || kind == Kind::collection; }
  bool operator==(const LibraryRoute& other) const {
    return kind == other.kind && (!isDetailPage() || themeID == other.themeID);
  }
};

// Applies a chosen library icon to a target (the main window's action).
using ChooseIconAction = std::function<void(const library::Icon& icon, const IconApplicationContext& context)>;

// What the main window hands the panel on every render.
struct IconSelectorInputs {
  IconApplicationContext applicationContext;
  std::string emptyContextTitle;
  ChooseIconAction onChooseIcon;
};

// The window scene's shared objects the panel observes. The first five must be set and outlive the panel;
// marketplace and setupGuide default to the shared instances.
struct IconSelectorSharedObjects {
  app::AppModel* appModel = nullptr;
  rules::AppearanceStore* appearanceStore = nullptr;
  library::IconStorage* iconStorage = nullptr;
  mutations::IconActionController* iconActions = nullptr;
  mutations::ThemeApplicationController* themeActions = nullptr;
  catalog::MarketplaceStore* marketplace = nullptr;
  systemicons::SetupGuideController* setupGuide = nullptr;
};

// The panel's own state; the values here are the initial ones.
struct IconSelectorLocalState {
  LibraryRoute route = LibraryRoute::allCollections();
  LibraryRoute detailOrigin = LibraryRoute::allCollections();
  std::string searchText;
  bool showingImporter = false;
  bool showingThemeImporter = false;
  bool isImportingTheme = false;
  bool showingCodexSetup = false;
  IconApplicationContext importerContext;
  bool isImportTargeted = false;
  std::set<std::int64_t> installingRemoteIconIDs;
  bool needsTargetFlash = false;
  bool showsRemoveThemeConfirmation = false;
  bool showsHelperRestartRequired = false;
  bool isSearchFocused = false;
  std::optional<std::string> contextualSelectedIconID;  // a library icon's id (UUID text)
  bool operator==(const IconSelectorLocalState&) const = default;
};

// Identifies one run of the contextual highlight.
struct ContextualHighlightKey {
  IconApplicationContext context;
  std::uint64_t appearanceRevision = 0;
  std::int64_t libraryCount = 0;
  bool operator==(const ContextualHighlightKey&) const = default;
};

// Largest selection that gets a contextual highlight.
inline constexpr std::size_t kContextualHighlightItemLimit = 64;

// The icon every item of the set carries as its manual override, when they all carry the same one; none when an
// item cannot be classified, has no override, differs from the others, or stop is requested. Runs on any thread
// on copies; reads no panel state.
std::optional<rules::RuleIconReference> commonManualOverrideIcon(const std::set<std::filesystem::path>& urls,
                                                                 const std::vector<rules::ItemIconOverride>& overrides,
                                                                 const rules::IconTargetClassifier& classifier,
                                                                 std::stop_token stop = {});

// Text with white space and line breaks trimmed from both ends (the search rule's trim).
std::string trimmedSearchText(const std::string& text);

// The busy rule, in its order of tests; a pure function so it is tested as a table.
struct LibraryBusyInputs {
  bool isImportingTheme = false;
  bool iconActionsBusy = false;
  bool installingRemoteIcons = false;
  bool themePhaseRunning = false;
  bool isRestoringAllIcons = false;
};
bool isLibraryBusy(const LibraryBusyInputs& inputs);

class IconSelectorModel final : public QObject {
  Q_OBJECT

 public:
  // Runs work on the main thread after the delay (the target flash's reset). Empty: a Qt single-shot timer.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
  // The classifier of the contextual highlight, made on the main thread and used off it. Empty: the current
  // user's standard classifier.
  using MakeClassifier = std::function<rules::IconTargetClassifier()>;

  struct Environment {
    Schedule schedule;
    MakeClassifier makeClassifier;
    // Where results of off-main work come back; absent: the shared main executor.
    platform::MainExecutor* mainExecutor = nullptr;
    // Runs the highlight's matching outside the main thread; empty: the user-initiated global queue.
    std::function<void(std::function<void()> work)> runOffMain;
  };

  static constexpr std::chrono::milliseconds kTargetFlashDuration{1400};

  IconSelectorModel(IconSelectorInputs inputs, IconSelectorSharedObjects objects);
  IconSelectorModel(IconSelectorInputs inputs, IconSelectorSharedObjects objects, Environment environment,
                    QObject* parent = nullptr);
  ~IconSelectorModel() override;

  // ---- inputs (the window re-renders with new ones) ----
  const IconApplicationContext& applicationContext() const { return inputs_.applicationContext; }
  const std::string& emptyContextTitle() const { return inputs_.emptyContextTitle; }
  const ChooseIconAction& onChooseIcon() const { return inputs_.onChooseIcon; }
  void setInputs(IconSelectorInputs inputs);

  const IconSelectorSharedObjects& objects() const { return objects_; }
  app::AppModel& appModel() const { return *objects_.appModel; }
  rules::AppearanceStore& appearanceStore() const { return *objects_.appearanceStore; }
  library::IconStorage& iconStorage() const { return *objects_.iconStorage; }
  mutations::IconActionController& iconActions() const { return *objects_.iconActions; }
  mutations::ThemeApplicationController& themeActions() const { return *objects_.themeActions; }
  catalog::MarketplaceStore& marketplace() const { return *objects_.marketplace; }
  systemicons::SetupGuideController& setupGuide() const { return *objects_.setupGuide; }

  // ---- local state ----
  const IconSelectorLocalState& state() const { return state_; }
  void setRoute(LibraryRoute route);
  void setDetailOrigin(LibraryRoute origin);
  void setSearchText(std::string text);
  void setSearchFocused(bool focused);
  void setShowingImporter(bool shown);
  void setShowingThemeImporter(bool shown);
  void setImportingTheme(bool importing);
  void setShowingCodexSetup(bool shown);
  void setImportTargeted(bool targeted);
  void insertInstallingRemoteIconID(std::int64_t id);
  void removeInstallingRemoteIconID(std::int64_t id);
  void setNeedsTargetFlash(bool flash);
  void setShowsRemoveThemeConfirmation(bool shown);
  void setShowsHelperRestartRequired(bool shown);

  // ---- rules ----
  // The busy state over this panel's state and the shared objects.
  bool isLibraryBusy() const;
  // Whether the search results replace the page of the route (the trimmed search text is not empty).
  bool showsSearchResults() const;
  ContextualHighlightKey contextualHighlightKey() const;
  // Records the target in importerContext and shows the icon file picker.
  void showIconImporter();
  void handleIntent(const app::AppModelIntent& intent);
  // Run each time the panel is shown.
  void applyPendingLocalImport();
  // The theme controller's feedback changed to a feedback with this id, or to none.
  void handleThemeFeedbackChange(const std::optional<rules::UUID>& feedbackID);
  // Raises needsTargetFlash and lowers it kTargetFlashDuration later (every call schedules its own reset).
  void flashTarget();

  // Counts the library's changes of its icon list (allIconsChanged) seen by this model: while it stays, the list
  // is the one seen at that count (every change of the list is announced right when it is made).
  std::uint64_t libraryIconsGeneration() const { return libraryIconsGeneration_; }

  // ---- contextual highlight ----
  // Starts a run for the current key unless one ran or runs for it; a run for an older key is cancelled and its
  // result dropped. Called by the model itself whenever the target, the appearance revision or the library's
  // icon count changes.
  void refreshContextualSelection();
  // True while a highlight match runs off the main thread.
  bool isContextualHighlightRunning() const { return highlightRunning_; }

 Q_SIGNALS:
  // Any field of state() changed.
  void stateChanged();
  // The inputs changed (the header title, the target).
  void inputsChanged();
  // The contextual highlight finished a run (applied or found nothing).
  void contextualHighlightFinished();
  // A shared object published a change the panel shows (busy state, feedback, library, catalog).
  void sharedStateChanged();

 private:
  template <class Field, class Value>
  void update(Field IconSelectorLocalState::*field, Value value);
  void observeSharedObjects();
  void onThemeFeedbackChanged();
  void onCatalogChanged();
  void finishHighlight(std::uint64_t generation, std::optional<rules::RuleIconReference> icon);

  IconSelectorInputs inputs_;
  IconSelectorSharedObjects objects_;
  Environment environment_;
  IconSelectorLocalState state_;
  std::optional<ContextualHighlightKey> highlightKey_;
  std::shared_ptr<std::stop_source> highlightStop_;
  std::uint64_t highlightGeneration_ = 0;
  std::uint64_t libraryIconsGeneration_ = 0;
  bool highlightRunning_ = false;
  std::optional<rules::UUID> lastThemeFeedbackID_;
  std::vector<library::RemoteTheme> seenCollections_;
  std::map<std::int64_t, std::vector<library::RemoteIcon>> seenIconsByCollection_;
  bool seenCatalog_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace quillet::ui
