#pragma once
// FolderSidebarView: the left column of the main window. A collapsible "Folders" section lists the favourite
// folders (FavoritesStore) and the Applications row; folders are added through a multi-folder picker or by
// dropping folders on the section, and removed from a row's context menu. Choosing a row writes the window's
// destination. The rules live in FolderSidebarModel.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/AppModel.h"
#include "finder/ApplicationFoldersManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "rulemodel/RuleModel.h"
#include "ui/model/FolderSidebarModel.h"

class QVBoxLayout;

namespace quillet::ui {

class SidebarSectionHeader;

class FolderSidebarView final : public QWidget {
  Q_OBJECT

 public:
  // What the folder picker returns: the chosen folders (none when cancelled), or the text of its failure.
  struct FolderPickerResult {
    std::vector<std::string> paths;
    std::optional<std::string> error;
  };
  using FolderPicker = std::function<FolderPickerResult(QWidget* parent)>;

  struct Inputs {
    app::AppModel* appModel = nullptr;                                // its "addFolderToSidebar" intent opens the picker
    std::shared_ptr<platform::UserDefaults> defaults;                 // the standard user defaults
    finder::ApplicationFoldersManager* applicationFolders = nullptr;  // null: the shared manager
    platform::NotificationCenter* notificationCenter = nullptr;       // null: the default centre
    std::string homePath;                                             // empty: the user's home folder
    FolderPicker folderPicker;  // empty: a non-native QFileDialog for several folders
  };

  explicit FolderSidebarView(Inputs inputs, QWidget* parent = nullptr);
  ~FolderSidebarView() override;

  // The window's side of the destination binding: sets what the rows show as selected; emits nothing.
  void setSelection(const rules::WorkspaceDestination& selection);
  const rules::WorkspaceDestination& selection() const;

  FolderSidebarModel& model() { return *model_; }
  // Shows the folder picker (the "Add Folders…" entries and the addFolderToSidebar intent); a second request
  // while it is shown does nothing.
  void showFolderPicker();
  bool isDropTargeted() const { return isDropTargeted_; }

 signals:
  // The sidebar wrote the destination (a row was chosen, a folder added, the selected folder removed).
  void selectionChanged(const quillet::rules::WorkspaceDestination& selection);
  // The same writes, split by kind: a folder's path, or the combined Applications list.
  void folderChosen(const QString& path);
  void applicationsChosen();

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void rebuildRows();
  void setDropTargeted(bool targeted);
  bool acceptsDrop(const QPoint& position) const;

  Inputs inputs_;
  FolderSidebarModel* model_ = nullptr;
  SidebarSectionHeader* header_ = nullptr;
  QWidget* section_ = nullptr;
  QVBoxLayout* sectionLayout_ = nullptr;
  bool isDropTargeted_ = false;
  bool isPickerShown_ = false;
};

}  // namespace quillet::ui
