/*
 * Runs the icon library panel around an IconSelectorModel: header, search row, tabs, pages, a
 * feedback banner and a drop ring. The model's signals lead to rebuild, which refreshes the header
 * and both overlays, and stateChanged also looks for prompts the state asks for. Prompts open one
 * at a time, each from a fresh turn of the event loop. Picked and dropped files meet in
 * importIconFile, which sends theme files down a separate path. Both paths read the file on a
 * background queue and come back through the main executor, where a QPointer check drops results
 * for a destroyed view.
 */
#include "ui/IconSelectorView.h"

#include <iterator>

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/Dispatch.h"
#include "rules/AppearanceStore.h"
#include "systemicons/helperclient/SetupGuide.h"
#include "ui/CodexConnectionView.h"
#include "ui/DesktopConventions.h"
#include "ui/KavroControls.h"
#include "ui/LibraryPanelBanner.h"
#include "ui/LibraryPanelHeader.h"
#include "ui/LibrarySearchBar.h"
#include "ui/LibrarySectionPages.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/LibraryImport.h"

namespace quillet::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The rounded accent ring shown while a file drag hovers over the panel; it takes no clicks.
class DropHighlight final : public QWidget {
 public:
  explicit DropHighlight(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without this Qt could fill the widget's background and cover the panel; only the ring is to
    // be seen.
    setAttribute(Qt::WA_NoSystemBackground);
  }
  void setTargeted(bool targeted) {
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The widget stays in place over the panel all the time and simply paints nothing until a drag
    // is over it.
    if (!targeted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(KavroPalette::accentRing(), 1));
    painter.drawPath(roundedRectPath(QRectF(rect()).adjusted(5.5, 5.5, -5.5, -5.5), 12));
  }

 private:
  bool targeted_ = false;
};

// A cancelled dialog yields an empty list, not the text alternative of PickerResult, so the
// callers treat it as nothing chosen rather than as a failure.
IconSelectorView::PickerResult runFileDialog(QWidget* parent, const QString& title, const std::string& filter) {
  const QString file = QFileDialog::getOpenFileName(parent, title, fileDialogDirectory(), qs(filter));
  if (file.isEmpty()) return std::vector<std::filesystem::path>{};
  rememberFileDialogDirectory(file);
  return std::vector<std::filesystem::path>{std::filesystem::path(file.toStdString())};
}

mutations::IconActionController::Feedback failedFeedback(std::string message) {
  mutations::IconActionController::Feedback feedback;
  // Each call takes a new id, so two failures with the same text are still distinct feedback
  // entries.
  feedback.id = rules::UUID::random();
  feedback.kind = mutations::IconActionController::Feedback::Kind::failed;
  feedback.message = std::move(message);
  return feedback;
}

}  // namespace

IconSelectorView::IconSelectorView(IconSelectorInputs inputs, IconSelectorSharedObjects objects, QWidget* parent)
    : IconSelectorView(std::move(inputs), objects, Environment{}, parent) {}

IconSelectorView::IconSelectorView(IconSelectorInputs inputs, IconSelectorSharedObjects objects,
                                   Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  // Each empty hook gets a default here, and the prompt code calls the hooks without testing them.
  // A caller that supplies its own hook keeps it.
  if (!environment_.pickIconFile) {
    environment_.pickIconFile = [](QWidget* parent) {
      return runFileDialog(parent, QStringLiteral("Add Icon"), iconPickerNameFilter());
    };
  }
  if (!environment_.pickThemeFile) {
    environment_.pickThemeFile = [](QWidget* parent) {
      return runFileDialog(parent, QStringLiteral("Import Theme"), themePickerNameFilter());
    };
  }
  if (!environment_.confirmThemeRemoval) {
    environment_.confirmThemeRemoval = [](QWidget* parent, const RemoveThemePrompt& prompt) {
      QMessageBox box(QMessageBox::Warning, qs(prompt.title), qs(prompt.title), QMessageBox::NoButton, parent);
      box.setInformativeText(qs(prompt.message));
      QPushButton* cancel = box.addButton(qs(prompt.cancelTitle), QMessageBox::RejectRole);
      QPushButton* remove = box.addButton(qs(prompt.removeTitle), QMessageBox::DestructiveRole);
      box.setDefaultButton(cancel);
      box.setEscapeButton(cancel);
      box.exec();
      // True only for a click on the remove button. Cancel is both the default and the escape
      // button, so Return, Escape and closing the box all keep the theme.
      return box.clickedButton() == remove;
    };
  }
  if (!environment_.showRestartPrompt) {
    environment_.showRestartPrompt = [](QWidget* parent, const RestartPrompt& prompt) {
      QMessageBox box(QMessageBox::Information, qs(prompt.title), qs(prompt.title), QMessageBox::NoButton, parent);
      box.setInformativeText(qs(prompt.message));
      // The only button doubles as the escape button, so closing the box by any route means the
      // same.
      box.setEscapeButton(box.addButton(qs(prompt.buttonTitle), QMessageBox::RejectRole));
      box.exec();
    };
  }
  // The opener is replaced as a whole, and only when neither callback is set; a caller who sets
  // just one keeps exactly what was passed.
  if (!environment_.settings.openURL && !environment_.settings.openApplication) {
    environment_.settings = recordingSystemSettingsOpener();
  }
  if (!environment_.showCodexSetup) {
    environment_.showCodexSetup = [](QWidget* parent) {
      // Made fresh every time, so its copied state starts false.
      CodexConnectionView sheet(parent);
      sheet.exec();
    };
  }

  // Made after the environment is complete, since it takes environment_.model, and before the
  // widgets, since they are given a reference or pointer to it.
  model_ = std::make_unique<IconSelectorModel>(std::move(inputs), objects, environment_.model, nullptr);
  setAcceptDrops(true);
  setAutoFillBackground(false);
  setAccessibleName(QStringLiteral("Icon library"));

  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  header_ = new LibraryPanelHeader(*model_, this);
  layout_->addWidget(header_);

  // The search row and the tab row keep 12 points on both sides and 8 below.
  const auto padded = [this](QWidget* row) {
    auto* holder = new QWidget(this);
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(12, 0, 12, 8);
    box->setSpacing(0);
    // The row moves from the panel to its holder, so the holder is the panel's direct child.
    // Deleting the direct children in the destructor still removes the row with it.
    row->setParent(holder);
    box->addWidget(row);
    layout_->addWidget(holder);
  };
  searchField_ = new LibrarySearchField(*model_, this);
  padded(searchField_);
  tabBar_ = new LibraryTabBar(*model_, this);
  padded(tabBar_);
  LibraryPageContext context;
  // A borrowed pointer: model_ keeps ownership, so the pages must be gone before the model is.
  context.model = model_.get();
  context.images = environment_.images;
  context.applyHost = environment_.applyHost;
  context.installService = environment_.installService;
  pages_ = new LibraryPageContent(std::move(context), this);
  layout_->addWidget(pages_, 1);

  // The banner and the ring are in no layout; layoutOverlays sets their geometry and stacking.
  banner_ = new LibraryFeedbackBanner(this);
  dropHighlight_ = new DropHighlight(this);

  // Prompt requests are flags in the model's local state, so only this signal checks for them; the
  // other two just refresh the view.
  connect(model_.get(), &IconSelectorModel::stateChanged, this, [this] {
    rebuild();
    presentPendingPrompts();
  });
  connect(model_.get(), &IconSelectorModel::inputsChanged, this, &IconSelectorView::rebuild);
  connect(model_.get(), &IconSelectorModel::sharedStateChanged, this, &IconSelectorView::rebuild);
  rebuild();
}

// Members are destroyed before the QWidget base deletes its children, so without the explicit
// deletion the child widgets would outlive model_. The stop request comes first and reaches a
// theme import still running through the token it was given.
IconSelectorView::~IconSelectorView() {
  importStop_.request_stop();
  // The child widgets read the model: they go before it.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void IconSelectorView::setInputs(IconSelectorInputs inputs) { model_->setInputs(std::move(inputs)); }

void IconSelectorView::rebuild() {
  header_->refresh();
  updateBanner();
  static_cast<DropHighlight*>(dropHighlight_)->setTargeted(model_->state().isImportTargeted);
  // Comes after updateBanner, because new content can change the banner's height and its position
  // is computed from that height.
  layoutOverlays();
}

void IconSelectorView::updateBanner() {
  mutations::ThemeApplicationController& theme = model_->themeActions();
  mutations::IconActionController& items = model_->iconActions();
  // Feedback from the theme and from the icon controller competes for one banner; the content's
  // kind tells which of them is shown.
  std::optional<FeedbackBannerContent> content =
      feedbackBannerContent(theme.feedback(), theme.canUndoLastChange(model_->appearanceStore()), items.feedback());
  LibraryFeedbackBanner::Actions actions;
  actions.openLoginItems = [this] { model_->setupGuide().markHelperApprovalPending(); };
  actions.undo = [this] {
    model_->themeActions().undoLastChange(model_->appearanceStore(), model_->iconStorage());
  };
  actions.openPrivacySecurity = [this] { openAppManagementSettingsPane(environment_.settings); };
  // Dismissing must reach the controller whose message is visible, otherwise the banner would come
  // back at the next rebuild. Without any content the second branch is taken, and there is nothing
  // to dismiss.
  if (content && content->kind == FeedbackBannerContent::Kind::theme) {
    actions.dismiss = [this] { model_->themeActions().dismissFeedback(); };
  } else {
    actions.dismiss = [this] { model_->iconActions().dismissFeedback(); };
  }
  banner_->setContent(std::move(content), std::move(actions));
}

void IconSelectorView::layoutOverlays() {
  // The width is set before height() is read for the position. With a panel 600 high and a banner
  // 44 high, the banner's top lands at 556, flush with the bottom edge.
  banner_->setFixedWidth(width());
  banner_->move(0, height() - banner_->height());
  dropHighlight_->setGeometry(rect());
  // The banner and then the drop highlight stay on top of the panel's other children; raised only when they are
  // not there already (a raise restacks and repaints them, and this runs on every change of the panel's state).
  QWidget* expected[] = {dropHighlight_, banner_};
  // Qt draws later children above earlier ones, so the walk goes backwards from the topmost.
  // Children ending in banner, highlight match both entries and return early; if another widget
  // was added after them, the loop breaks at once and both are raised.
  std::size_t matched = 0;
  const QObjectList& children = this->children();
  for (auto it = children.crbegin(); it != children.crend() && matched < std::size(expected); ++it) {
    auto* widget = qobject_cast<QWidget*>(*it);
    // Layouts and other non-widget children have no place in the stack, and a child dialog is a
    // window of its own; neither counts as covering the overlays.
    if (widget == nullptr || widget->isWindow()) continue;
    if (widget != expected[matched]) break;
    ++matched;
  }
  if (matched == std::size(expected)) return;
  // The order matters: the last widget raised is on top, and that has to be the highlight to fit
  // the expected order.
  banner_->raise();
  dropHighlight_->raise();
}

void IconSelectorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutOverlays();
}

void IconSelectorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->applyPendingLocalImport();
}

void IconSelectorView::paintEvent(QPaintEvent*) {
  // The constructor turns automatic background filling off, so the panel's surface is painted
  // here.
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::surface());
}

// ---- prompts and pickers ----

void IconSelectorView::presentPendingPrompts() {
  // A prompt runs a nested event loop: present from a fresh turn of the loop, one at a time.
  if (presenting_ || promptScheduled_) return;
  const IconSelectorLocalState& state = model_->state();
  // The restart request counts only while its prompt has not been shown; the other flags count
  // whenever they are set.
  if (!state.showingImporter && !state.showingThemeImporter && !state.showingCodexSetup &&
      !state.showsRemoveThemeConfirmation && !(state.showsHelperRestartRequired && !restartPromptShown_)) {
    // Once the model's flag has gone false the marker is reset, so a later restart request shows
    // its prompt again.
    if (!state.showsHelperRestartRequired) restartPromptShown_ = false;
    return;
  }
  promptScheduled_ = true;
  // The view is the timer's context object, so the call is dropped if the view is destroyed first.
  // promptScheduled_ keeps several state changes in one turn from queuing several calls.
  QTimer::singleShot(0, this, [this] {
    promptScheduled_ = false;
    presentNextPrompt();
  });
}

// Presents at most one prompt, in the fixed order of the branches, then asks presentPendingPrompts
// to schedule the next. presenting_ stays true through the nested event loop, so state changes
// that arrive while a prompt is open cannot open another on top of it.
void IconSelectorView::presentNextPrompt() {
  if (presenting_) return;
  presenting_ = true;
  const IconSelectorLocalState& state = model_->state();
  if (state.showingImporter) {
    const PickerResult result = environment_.pickIconFile(this);
    // The request is cleared while presenting_ is still true, so the resulting state change does
    // not schedule another prompt while this one is being finished. The result is handled only
    // afterwards.
    model_->setShowingImporter(false);
    presenting_ = false;
    handleIconImporterResult(result);
  } else if (state.showingThemeImporter) {
    const PickerResult result = environment_.pickThemeFile(this);
    model_->setShowingThemeImporter(false);
    presenting_ = false;
    handleThemeImporterResult(result);
  } else if (state.showingCodexSetup) {
    environment_.showCodexSetup(this);
    emit codexSetupShown();
    presenting_ = false;
    model_->setShowingCodexSetup(false);
  } else if (state.showsRemoveThemeConfirmation) {
    // The name is copied into the prompt before the box opens; the reference into the snapshot is
    // not used after the nested event loop.
    const auto& active = model_->appearanceStore().snapshot().activeTheme;
    const bool remove = environment_.confirmThemeRemoval(
        this, removeThemePrompt(active ? std::optional<std::string>(active->name) : std::nullopt));
    presenting_ = false;
    model_->setShowsRemoveThemeConfirmation(false);
    if (remove) model_->themeActions().removeActiveTheme(model_->appearanceStore(), model_->iconStorage());
  } else if (state.showsHelperRestartRequired && !restartPromptShown_) {
    // Marked before the box opens, since the model's flag stays set until it closes and would
    // otherwise still count as an unshown prompt.
    restartPromptShown_ = true;
    environment_.showRestartPrompt(this, restartPrompt(model_->themeActions().feedback()));
    presenting_ = false;
    model_->setShowsHelperRestartRequired(false);
  } else {
    // The state can change between scheduling and this turn, so there may be nothing left to
    // present.
    presenting_ = false;
  }
  presentPendingPrompts();
}

// A picker error is logged and shown in the banner, an empty list means cancelled and does
// nothing, and otherwise only the first file is imported.
void IconSelectorView::handleIconImporterResult(const PickerResult& result) {
  if (const auto* error = std::get_if<std::string>(&result)) {
    app::AppLog::app().error("Icon import picker failed: {}", {platform::pub(*error)});
    model_->iconActions().showFeedback(failedFeedback(kIconPickerFailedMessage));
    return;
  }
  const auto& files = std::get<std::vector<std::filesystem::path>>(result);
  if (files.empty()) return;
  // The context is read after setShowingImporter(false) has already run, so it has to outlive that
  // flag.
  importIconFile(files.front(), model_->state().importerContext);
}

void IconSelectorView::handleThemeImporterResult(const PickerResult& result) {
  const auto* files = std::get_if<std::vector<std::filesystem::path>>(&result);
  if (files == nullptr || files->empty()) return;
  beginThemeFileImport(files->front());
}

// ---- imports ----

void IconSelectorView::importIconFile(const std::filesystem::path& file, const IconApplicationContext& context) {
  // Dropped files come through here too, so a theme file lands in the theme import whichever way
  // it arrived; the icon context is not used for it.
  if (isThemeFile(file)) {
    beginThemeFileImport(file);
    return;
  }
  // The context may be the model's own state, which the steps below replace: keep a copy. The file is read and
  // checked off the main thread, so whatever sits at the path (a FIFO, a device, a file on a slow volume) never
  // holds the window; the library takes the bytes back on the main thread.
  const IconApplicationContext target = context;
  const std::string name = importedIconName(file);
  const library::LibraryURL source = library::LibraryURL::file(file.string());
  QPointer<IconSelectorView> self(this);
  // Fetched on the calling thread, because the background task must not touch the view. The task
  // only carries the QPointer along, and it is tested on the executor.
  platform::MainExecutor* executor = dropExecutor();
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([self, executor, name, source, target] {
    std::optional<platform::Bytes> bytes = library::readValidatedLocalImage(source);
    // The reason is worked out only when reading failed; with valid bytes it stays empty.
    std::string reason = bytes ? std::string() : library::localImageImportFailureReason(source);
    executor->post([self, name, source, target, bytes = std::move(bytes), reason = std::move(reason)]() mutable {
      if (self) self->finishIconImport(name, source, std::move(bytes), reason, target);
    });
  });
}

void IconSelectorView::finishIconImport(const std::string& name, const library::LibraryURL& source,
                                        std::optional<platform::Bytes> bytes, const std::string& reason,
                                        const IconApplicationContext& target) {
  // The library stores the icon on its own worker; the window goes on once it is stored (or not).
  QPointer<IconSelectorView> self(this);
  model_->iconStorage().importCustomIconDataInBackground(
      name, source, std::move(bytes), reason, [self, target](std::optional<library::Icon> icon) {
        if (self) self->iconImportStored(icon, target);
      });
}

void IconSelectorView::iconImportStored(const std::optional<library::Icon>& icon,
                                        const IconApplicationContext& target) {
  // The storage's own failure text is preferred, and the general message is used when it has none.
  if (!icon) {
    model_->iconActions().showFeedback(failedFeedback(
        model_->iconStorage().lastImportFailure().value_or(std::string(kIconImportFailedMessage))));
    return;
  }
  // With a target, the icon goes straight to onChooseIcon, if one is set, and the route stays as
  // it is. Without a target, the panel moves to the local library instead.
  if (!std::holds_alternative<IconApplicationContext::None>(target.value)) {
    model_->themeActions().dismissFeedback();
    if (model_->onChooseIcon()) model_->onChooseIcon()(*icon, target);
    return;
  }
  model_->setRoute(LibraryRoute::local());
}

void IconSelectorView::beginThemeFileImport(const std::filesystem::path& file) {
  if (model_->isLibraryBusy()) return;
  // Set before the background read starts, so the import counts as running from the first moment.
  // Both the success and the failure path of runThemeFileImport clear it again.
  model_->setImportingTheme(true);
  // The theme file is read off the main thread too; decoding and the import go on from the main thread.
  QPointer<IconSelectorView> self(this);
  platform::MainExecutor* executor = dropExecutor();
  // The path is copied into the task because the parameter is a reference that may be gone by the
  // time the task runs.
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([self, executor, copy = file] {
    platform::Bytes bytes;
    std::exception_ptr error;
    try {
      bytes = readThemeFile(copy);
    } catch (...) {
      // An exception cannot leave the task for the main thread by itself, so it is kept as a
      // pointer and handed over with the bytes.
      error = std::current_exception();
    }
    executor->post([self, copy, bytes = std::move(bytes), error]() mutable {
      if (self) self->runThemeFileImport(copy, std::move(bytes), error);
    });
  });
}

void IconSelectorView::runThemeFileImport(const std::filesystem::path& file, platform::Bytes bytes,
                                          std::exception_ptr readError) {
  // The shared exit for every failure: it shows the message, clears the importing flag and only
  // then emits, so listeners of themeImportFinished see the import as over. It captures this
  // directly, so the storage callback below may call it only after checking self.
  const auto fail = [this](const std::exception_ptr& error) {
    model_->iconActions().showFeedback(failedFeedback(themeImportFailureMessage(error)));
    model_->setImportingTheme(false);
    emit themeImportFinished();
  };
  if (readError) {
    fail(readError);
    return;
  }
  library::LocalThemeImport request;
  try {
    request = decodeThemeFile(bytes);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  QPointer<IconSelectorView> self(this);
  // The token comes from importStop_, which the destructor triggers.
  model_->iconStorage().importLocalTheme(
      std::move(request), file.parent_path(), importStop_.get_token(),
      [self, fail](std::optional<library::LocalIconTheme> theme, std::exception_ptr error) {
        if (!self) return;
        // A missing theme without an error is treated as a failure too; cannotSave stands in so
        // that the message function always receives an exception.
        if (error || !theme) {
          fail(error ? error : std::make_exception_ptr(library::LocalLibraryError::cannotSave()));
          return;
        }
        // The old search text is cleared before the route changes, so the new theme's page does
        // not open with a query meant for another page.
        self->model_->setSearchText({});
        self->model_->setRoute(LibraryRoute::localTheme(theme->id));
        self->model_->setImportingTheme(false);
        emit self->themeImportFinished();
      });
}

// ---- drops ----

bool IconSelectorView::handleIconDrop(const QMimeData& data) {
  // Taken at the moment of the drop, because the dropped files may be delivered later, when the
  // model's context could already be a different one.
  const IconApplicationContext context = model_->applicationContext();
  QPointer<IconSelectorView> self(this);
  // The qualifier is needed: inside the class the plain name would find this member function and
  // hide the free one. Its result tells dropEvent whether the drop was taken.
  return ui::handleIconDrop(
      dropItemProviders(data),
      [self, context](std::filesystem::path url) {
        if (self) self->importIconFile(url, context);
      },
      *dropExecutor());
}

platform::MainExecutor* IconSelectorView::dropExecutor() const {
  // The model's environment may bring its own executor, and file reads and drops then return
  // through the same one; otherwise the shared main executor is used.
  return environment_.model.mainExecutor != nullptr ? environment_.model.mainExecutor
                                                    : &platform::MainExecutor::shared();
}

void IconSelectorView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) {
    // The ring is not switched here: rebuild reads isImportTargeted from the model's state and
    // passes it on to the highlight.
    model_->setImportTargeted(true);
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void IconSelectorView::dragLeaveEvent(QDragLeaveEvent* event) {
  model_->setImportTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void IconSelectorView::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the ring is cleared here, whether or not the data
  // turns out to be usable.
  model_->setImportTargeted(false);
  if (handleIconDrop(*event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

}  // namespace quillet::ui
