#pragma once
// The icon library panel on the right of the main window: the header (44 high), the search row (30 high), the
// tabs, the page of the route or the search results, and the feedback banner at the bottom.
// It also carries the drop target for image files, the two file pickers, the theme removal confirmation, the
// restart prompt and the coding-agent connection sheet. Every rule lives in IconSelectorModel and the panel
// rules beside it; this widget draws them and forwards the user's actions. Main thread only.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <QWidget>

#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "ui/LibraryIconGrids.h"
#include "ui/model/IconSelectorModel.h"
#include "ui/model/LibraryPanelActions.h"

class QLabel;
class QMimeData;
class QVBoxLayout;

namespace quillet::ui {

class CodexConnectionView;
class LibraryPanelHeader;
class LibraryFeedbackBanner;
class LibraryPageContent;
class LibrarySearchField;
class LibraryTabBar;

class IconSelectorView final : public QWidget {
  Q_OBJECT

 public:
  // A file picker: the chosen files, or the error the picker reported.
  using PickerResult = std::variant<std::vector<std::filesystem::path>, std::string>;
  using Picker = std::function<PickerResult(QWidget* parent)>;
  // A confirmation prompt: true when the user chose the destructive button.
  using Confirm = std::function<bool(QWidget* parent, const RemoveThemePrompt& prompt)>;
  // An informational prompt with one OK button.
  using Inform = std::function<void(QWidget* parent, const RestartPrompt& prompt)>;

  struct Environment {
    IconSelectorModel::Environment model;
    // Empty: QFileDialog filtered to images and icns / to JSON, one file at a time.
    Picker pickIconFile;
    Picker pickThemeFile;
    // Empty: QMessageBox.
    Confirm confirmThemeRemoval;
    Inform showRestartPrompt;
    // The workspace's URL and application openers; empty: the recording stand-in.
    SystemSettingsOpener settings;
    // Shows the coding-agent sheet modally; empty: a fresh CodexConnectionView run with exec().
    std::function<void(QWidget* parent)> showCodexSetup;
    // How the pages reach images, and the grids' apply host and install service (empty: the model's own).
    ImageSources images;
    std::shared_ptr<IconApplyHost> applyHost;
    std::shared_ptr<RemoteIconInstallService> installService;
  };

  IconSelectorView(IconSelectorInputs inputs, IconSelectorSharedObjects objects, QWidget* parent = nullptr);
  IconSelectorView(IconSelectorInputs inputs, IconSelectorSharedObjects objects, Environment environment,
                   QWidget* parent = nullptr);
  ~IconSelectorView() override;

  // The window renders again with a new target, title or choose action.
  void setInputs(IconSelectorInputs inputs);

  IconSelectorModel& model() const { return *model_; }
  LibraryPanelHeader* header() const { return header_; }
  LibraryFeedbackBanner* banner() const { return banner_; }
  LibrarySearchField* searchField() const { return searchField_; }
  LibraryTabBar* tabBar() const { return tabBar_; }
  LibraryPageContent* pages() const { return pages_; }

  // ---- actions (what the pickers, drops and menus lead to) ----
  void importIconFile(const std::filesystem::path& file, const IconApplicationContext& context);
  void beginThemeFileImport(const std::filesystem::path& file);
  void handleIconImporterResult(const PickerResult& result);
  void handleThemeImporterResult(const PickerResult& result);
  // A drop of these items (as QMimeData gives them): true when one offers a file URL.
  bool handleIconDrop(const QMimeData& data);

 Q_SIGNALS:
  // A theme file import finished (the route or the feedback changed).
  void themeImportFinished();
  // The coding-agent sheet was shown.
  void codexSetupShown();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void rebuild();
  void updateBanner();
  void layoutOverlays();
  void presentPendingPrompts();
  void presentNextPrompt();
  void finishIconImport(const std::string& name, const library::LibraryURL& source,
                        std::optional<platform::Bytes> bytes, const std::string& reason,
                        const IconApplicationContext& target);
  // The library's answer to an import: feedback, the icon chosen for the target, or the Local page.
  void iconImportStored(const std::optional<library::Icon>& icon, const IconApplicationContext& target);
  void runThemeFileImport(const std::filesystem::path& file, platform::Bytes bytes, std::exception_ptr readError);
  platform::MainExecutor* dropExecutor() const;

  Environment environment_;
  std::unique_ptr<IconSelectorModel> model_;
  LibraryPanelHeader* header_ = nullptr;
  LibraryFeedbackBanner* banner_ = nullptr;
  LibrarySearchField* searchField_ = nullptr;
  LibraryTabBar* tabBar_ = nullptr;
  LibraryPageContent* pages_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QWidget* dropHighlight_ = nullptr;
  bool presenting_ = false;
  bool promptScheduled_ = false;
  bool restartPromptShown_ = false;
  std::stop_source importStop_;
};

}  // namespace quillet::ui
