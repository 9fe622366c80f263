// The library panel as the user feels it: the real IconSelectorView (header, search field, tabs, pages, banner)
// over the real library, appearance store and controllers of the composition root, shown on the offscreen
// platform at 380 × 720, with a library of N icons (--icons=1000,4000,16000, the defaults; one panel per size,
// made before that size's figures). Each figure is the main thread's time from the user's action to a painted
// window: the action itself, the events it queues (the page's update, the layout) and a repaint of the whole
// window.
//  - BM_PanelSearchKeystroke: "folder" typed one key event per iteration (a selection replaced by the first
//    letter starts it again); every prefix matches all N icons.
//  - BM_PanelSearchNarrowing: "blue 1" typed the same way; the matches change with every key (1,111 of 4,000
//    icons match the whole word).
//    Floor of these two, interleaved in every iteration: the search's unavoidable part, the same key pressed and
//    released in a text field of its own (what any search field does with a key: the edit, its undo step, its
//    signals; the field is not shown), the same containment test over the candidates, keeping the places of the
//    matches (a query that extends the one before can only match among that one's matches, so those are the
//    candidates; any other query tests all N names), plus a repaint of the unchanged window.
//    The keys after which the window shows other icons in its tiles (in "blue 1": the space's successor "1", which
//    narrows the blue icons to those whose number starts with 1, and the "b" that starts the word again) have a
//    line of their own, "... changing the tiles in view", beside a floor that also does the unavoidable part of
//    showing them: the same floor, and for each tile in view (the cells whose tiles the scroll view shows, in
//    order) whose icon changed, the new icon's name made a QString, its artwork taken from the icon cache at
//    the tile's size (IconManager::cachedImage, as the tiles have it drawn), and the texts every cell carries set
//    on two stand-in widgets of the cell (never shown): the apply button's help as its tool tip and the name as
//    its accessible name, the heart's help ("Add “…” to Favorites") as the heart's tool tip and accessible name;
//    once each. Every such round also checks that the panel's tiles in view show the names and texts the floor
//    set.
//  - BM_PanelSearchChangingTiles: after "blue " a digit, the backspace, another digit, the backspace, ... (two
//    digits the newest blue icon's number does not start with): every key shows other icons in the tiles in view.
//    Its line, "keystroke changing the tiles in view", stands beside the same floor as those keys' (the
//    containment test, each changed tile's name and artwork once, a repaint).
//  - BM_PanelSearchClear: the clear button pressed over N results, back to the Local page of N icons (the search
//    typed again between iterations is not timed). Its floor, interleaved: what showing the first page of the full
//    list takes in place of another page: the page shown hidden and shown again, the events that queues and a
//    repaint of the window (no matching: an empty search text matches nothing).
//  - BM_PanelImport: one PNG imported through the panel (importIconFile, no target: the Local page) into the
//    library of N and more icons. The figure is all of it on the main thread: the library's own import (whatever
//    of its reading, encoding, writing and syncing it does there), the panel's handlers of the library's change
//    and the queued update, layout and paint. Reported apart: "storeMs", the library's share, and "panelMs".
//    "durableMs": from the action until the new icon is in the library's files on disk (the main thread kept
//    running its queued work meanwhile), which also counts disk work the library does off the main thread;
//    "durableRatio" is that time over the floor (whose work is all durable when it returns).
//    Floor, interleaved in every iteration: what any import must do whatever the library's size — the source
//    file read, its bytes written to a new file beside the library's images and synced (the file, then its
//    folder), one record of the new icon (its name, identifiers and image URL, JSON-encoded into a buffer
//    reserved beforehand) appended to a file and synced — plus a repaint of the unchanged window.
// Each figure and its floor run interleaved (BenchFloor.h): the counters give the medians and "ratio" (figure /
// floor); at the end, the ratio lines with the floor's per-sync latency (which tells a slow disk from CPU spent)
// and the growth exponent of each figure over the sizes.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>

#include "app/QuilletApplicationDependencies.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkService.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "ui/IconSelectorView.h"
#include "ui/LibrarySearchBar.h"
#include "ui/LibrarySectionPages.h"
#include "ui/LibraryTiles.h"
#include "ui/model/LibrarySearch.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A catalog client that never answers: the panel's catalog stays empty.
class SilentCatalog final : public catalog::CatalogService {
 public:
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>>) override {}
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>>) override {}
  void fetchAssignments(std::int64_t, bool, catalog::ServiceCompletion<catalog::ThemeAssignmentsData>) override {}
  using catalog::CatalogService::downloadIcon;
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes> done) override {
    done(catalog::ServiceError(catalog::NetworkError::of(catalog::NetworkError::Kind::invalidURL)));
    return nullptr;
  }
};

void savePNG(const std::filesystem::path& file, int seed) {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor::fromHsv((seed * 37) % 360, 160, 220));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(6, 10, 52, 44), 8, 8);
  painter.end();
  if (!image.save(QString::fromStdString(file.string()), "PNG")) std::abort();
}

// Names: every one holds "folder"; "blue" in half of them; "blue 1" in the blue ones whose number starts with 1
// (111 at 1,000 icons, 1,111 at 4,000). The search is a containment test of the whole query, so the number
// stands right after the colour: "Blue 17 Folder".
std::string iconName(int i) {
  return std::string(i % 2 == 0 ? "Blue " : "Red ") + std::to_string(i / 2) + " Folder";
}

// The panel over a library of `size` icons.
class Panel {
 public:
  explicit Panel(int size) : size_(size) {
    char pattern[] = "/tmp/quillet-panel-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    platform::MainExecutor::setShared(executor_);
    // First start: learn where the library keeps its document and images; then write the icons there (the
    // import of each one would take the library's two saves) and start again over them.
    makeDependencies();
    const std::filesystem::path assets = storage().customIconsDirectory();
    const std::filesystem::path libraryDirectory = storage().libraryDirectory();
    libraryDirectory_ = libraryDirectory;
    assets_ = assets;
    dependencies_.reset();
    std::filesystem::create_directories(assets);
    library::IconLibrarySnapshot snapshot;
    snapshot.revision = 1;
    for (int i = 0; i < size_; ++i) {
      library::Icon icon;
      icon.id = platform::makeUUIDString();
      icon.stringId = platform::makeUUIDString();
      icon.name = iconName(i);
      icon.iconSet = "custom";
      const std::filesystem::path file = assets / (icon.stringId + ".png");
      savePNG(file, i);
      icon.localImageURLString = library::fileURLString(file.string());
      snapshot.icons.push_back(std::move(icon));
    }
    {
      platform::UserDefaults defaults("orvex.Quillet", root_ / "Library" / "Preferences");
      library::IconLibraryPersistence::Configuration configuration;
      configuration.directoryURL = libraryDirectory;
      library::IconLibraryPersistence::Store(configuration, defaults).save(snapshot);
    }
    makeDependencies();
    if (storage().allIcons().size() != static_cast<std::size_t>(size_)) std::abort();
    marketplace_ = std::make_unique<catalog::MarketplaceStore>(catalog_, std::vector<double>{}, false, nullptr,
                                                                executor_.get());
    const app::QuilletApplicationDependencies::Normal& normal = *dependencies_->normal();
    // The panel's handlers of the library's change run inside an import: they are timed from a connection made
    // before the panel's own to one made after.
    QObject::connect(&storage(), &library::IconStorage::allIconsChanged, &storage(),
                     [this] { librarySignalled_ = Clock::now(); });
    ui::IconSelectorInputs inputs{ui::IconApplicationContext{}, "Select an item",
                                  [](const library::Icon&, const ui::IconApplicationContext&) {}};
    ui::IconSelectorSharedObjects objects{normal.appModel.get(),   normal.appearanceStore.get(),
                                          normal.iconStorage.get(), normal.iconActions.get(),
                                          normal.themeActions.get(), marketplace_.get(), nullptr};
    ui::IconSelectorView::Environment environment;
    environment.model.mainExecutor = executor_.get();
    std::shared_ptr<finder::IconManager> icons = dependencies_->iconManager();
    environment.images.cachedImage = [icons](const std::string& fileURL, double pointSize) {
      return icons->cachedImage(fileURL, pointSize);
    };
    environment.images.catalogImages = {catalog_.get(), nullptr, [] { return 1.0; }};
    panel_ = std::make_unique<ui::IconSelectorView>(std::move(inputs), objects, std::move(environment));
    QObject::connect(&storage(), &library::IconStorage::allIconsChanged, &storage(),
                     [this] { handlerSeconds += since(librarySignalled_); });
    panel_->resize(380, 720);
    panel_->show();
    panel_->model().setRoute(ui::LibraryRoute::local());
    settle();
    if (shownTiles() == 0) std::abort();
    // The floor's names in the order the search lists its results: the custom icons newest first (this library
    // has no recent icons, which would come before them).
    for (auto it = storage().allIcons().rbegin(); it != storage().allIcons().rend(); ++it) {
      const library::Icon& icon = *it;
      names_.push_back(icon.name);
      imageURLs_.push_back(icon.localImageURLString.value_or(std::string()));
      favorites_.push_back(icon.isFavorite);
    }
    iconManager_ = icons;
    std::filesystem::create_directories(root_ / "floor");
    record_.reserve(1 << 16);
    std::fill(record_.data(), record_.data() + record_.capacity(), '\0');  // touched before measuring
  }

  ~Panel() {
    panel_.reset();
    marketplace_.reset();
    dependencies_.reset();
    std::filesystem::remove_all(root_);
  }

  int size() const { return size_; }
  library::IconStorage& storage() { return *dependencies_->normal()->iconStorage; }
  platform::ManualMainExecutor& executor() { return *executor_; }
  ui::IconSelectorView& view() { return *panel_; }
  QLineEdit& searchEdit() { return *panel_->searchField()->lineEdit(); }
  const std::filesystem::path& root() const { return root_; }
  // The time the panel's handlers of the library's change took, summed since last reset.
  double handlerSeconds = 0;

  // Runs what the action queued (the page's update, layouts, deferred deletions), then paints the window.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      executor_->runPending();
      QApplication::sendPostedEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    panel_->repaint();
  }

  void typeKey(QChar character) { sendKey(searchEdit(), character); }

  // The floor's own text field: it takes the same keys as the search field, with its text replaced where the
  // search field's is.
  QLineEdit& floorEdit() { return floorEdit_; }

  // The icon tiles the window shows now.
  std::size_t shownTiles() const {
    std::size_t count = 0;
    for (ui::IconTileShell* tile : panel_->findChildren<ui::IconTileShell*>()) count += tile->isVisible() ? 1 : 0;
    return count;
  }

  // The floor of one import: the source read, its bytes written to a new file beside the library's images and
  // synced with its folder, one JSON record of the icon appended to a file and synced, and a repaint of the
  // unchanged window.
  void importFloor(const std::filesystem::path& source, int serial) {
    std::ifstream in(source, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int folder = ::open((root_ / "floor").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name = "f" + std::to_string(serial) + ".png";
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (folder < 0 || file < 0 || ::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::fsync(file);
    ::close(file);
    ::fsync(folder);
    const std::string identifier = platform::makeUUIDString();
    record_.clear();
    record_ += "{\"id\":\"" + platform::makeUUIDString() + "\",\"stringId\":\"" + identifier +
               "\",\"name\":\"" + source.stem().string() + "\",\"iconSet\":\"custom\",\"localImageURLString\":\"" +
               library::fileURLString((assets_ / (identifier + ".png")).string()) + "\"}\n";
    const int records = ::openat(folder, "records", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (records < 0 || ::write(records, record_.data(), record_.size()) != static_cast<ssize_t>(record_.size()))
      std::abort();
    ::fdatasync(records);
    ::close(records);
    ::close(folder);
    panel_->repaint();
  }

  // Whether a file of the library's folder holds `text` (the library's files are all read).
  bool libraryFilesHold(const std::string& text) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(libraryDirectory_, error)) {
      if (!entry.is_regular_file(error)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The floor of one keystroke: the key (when one is given) pressed and released in the floor's own text field,
  // the containment test of the query over the candidates (the matches of the query before when this one extends
  // it, else the library's names), keeping the places of the matches, and a repaint of the unchanged window.
  // Before the repaint, each of the floor's tiles in view whose icon changed gets the new icon's name and artwork
  // (the unavoidable part of showing other tiles); its seconds are added to *tileSeconds and the number of such
  // tiles to *changedTiles.
  std::size_t floor(const std::string& text, QChar key = QChar(), double* tileSeconds = nullptr,
                    std::size_t* changedTiles = nullptr) {
    if (!key.isNull()) sendKey(floorEdit_, key);
    const std::string trimmed = ui::trimmedSearchText(text);
    const ui::LocalizedContainment query(trimmed);
    const bool narrows = !floorQuery_.empty() && trimmed.size() >= floorQuery_.size() &&
                         trimmed.compare(0, floorQuery_.size(), floorQuery_) == 0;
    floorPrevious_.swap(floorMatches_);
    floorMatches_.clear();
    if (narrows) {
      for (const std::size_t index : floorPrevious_) {
        if (query.matches(names_[index])) floorMatches_.push_back(index);
      }
    } else {
      for (std::size_t index = 0; index < names_.size(); ++index) {
        if (query.matches(names_[index])) floorMatches_.push_back(index);
      }
    }
    floorQuery_ = trimmed;
    benchmark::DoNotOptimize(floorMatches_.data());
    const auto tilesStart = Clock::now();
    std::size_t changed = 0;
    for (std::size_t place = 0; place < floorTiles_.size(); ++place) {
      FloorTile& tile = floorTiles_[place];
      const std::size_t icon = place < floorMatches_.size() ? floorMatches_[place] : kNoIcon;
      if (icon == tile.icon) continue;
      tile.icon = icon;
      if (icon != kNoIcon) {
        // What every cell showing another icon must be given: its name and artwork, the apply button's help
        // (its tool tip) and accessible name, and the heart's help (its tool tip and accessible name, also the
        // name of the apply button's accessibility action).
        tile.name = QString::fromStdString(names_[icon]);
        tile.artwork = iconManager_->cachedImage(imageURLs_[icon], 52);
        tile.apply->setToolTip(QString::fromStdString(ui::localTileApplyHelp(names_[icon])));
        tile.apply->setAccessibleName(tile.name);
        const QString favoriteHelp = QString::fromStdString(ui::tileFavoriteHelp(names_[icon], favorites_[icon]));
        tile.heart->setToolTip(favoriteHelp);
        tile.heart->setAccessibleName(favoriteHelp);
        ++changed;
      }
    }
    benchmark::DoNotOptimize(floorTiles_.data());
    if (tileSeconds != nullptr) *tileSeconds += since(tilesStart);
    if (changedTiles != nullptr) *changedTiles += changed;
    panel_->repaint();
    return floorMatches_.size();
  }

  // The tiles the window shows in its scroll view now (hidden ones and those scrolled out of it left out), in
  // the order of their cells (rows from the top, each from the left).
  std::vector<ui::IconTileShell*> tilesInView() const {
    QWidget* viewport = panel_->findChild<ui::LibraryPageContent*>()->scrollArea()->viewport();
    std::vector<std::pair<QPoint, ui::IconTileShell*>> found;
    for (ui::IconTileShell* tile : viewport->findChildren<ui::IconTileShell*>()) {
      if (!tile->isVisibleTo(viewport)) continue;
      const QRect inViewport(tile->mapTo(viewport, QPoint(0, 0)), tile->size());
      if (inViewport.intersects(viewport->rect())) found.emplace_back(inViewport.topLeft(), tile);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
    });
    std::vector<ui::IconTileShell*> tiles;
    for (const auto& [at, tile] : found) tiles.push_back(tile);
    return tiles;
  }

  // The floor's tiles: as many as the window shows in view now (a full page of results shown), each showing the
  // icon at its place among the floor's matches now.
  void takeFloorTiles() {
    floorTiles_.assign(tilesInView().size(), FloorTile{});
    floorCells_ = std::make_unique<QWidget>();
    for (FloorTile& tile : floorTiles_) {
      tile.apply = new QWidget(floorCells_.get());
      tile.heart = new QWidget(tile.apply);
    }
    floor(floorQuery_);
  }

  // Whether the panel's tiles in view show the names of the floor's tiles (those that show an icon), in order.
  bool tilesInViewAgreeWithFloor() const {
    const std::vector<ui::IconTileShell*> shown = tilesInView();
    std::size_t expected = 0;
    for (const FloorTile& tile : floorTiles_) expected += tile.icon != kNoIcon ? 1 : 0;
    if (shown.size() < expected) return false;
    for (std::size_t place = 0; place < expected; ++place) {
      const FloorTile& tile = floorTiles_[place];
      if (shown[place]->inputs().name != tile.name.toStdString()) return false;
      // The texts the floor set are the tile's too.
      const QAbstractButton* apply = shown[place]->applyButton();
      const QWidget* heart = shown[place]->favoriteButton();
      if (apply->toolTip() != tile.apply->toolTip() || apply->accessibleName() != tile.apply->accessibleName() ||
          heart->toolTip() != tile.heart->toolTip() || heart->accessibleName() != tile.heart->accessibleName())
        return false;
    }
    return true;
  }

  // The next keystroke floor tests all names.
  void forgetFloorQuery() { floorQuery_.clear(); }

  // The floor of a clear: the page shown now (the first page of the full list) hidden and shown again, what that
  // queues, and a repaint of the window.
  void showPageFloor() {
    QScrollArea* page = panel_->findChild<ui::LibraryPageContent*>()->scrollArea();
    page->hide();
    page->show();
    QApplication::sendPostedEvents();
    panel_->repaint();
  }

 private:
  void makeDependencies() {
    app::CompositionEnvironment environment{"orvex.Quillet", platform::Paths(root_ / "system", root_ / "Library"),
                                            root_ / "home", 501, true, nullptr, nullptr, executor_.get(),
                                            nullptr, std::nullopt, nullptr};
    environment.standardDefaults = [this] {
      return std::make_shared<platform::UserDefaults>("orvex.Quillet", root_ / "Library" / "Preferences");
    };
    dependencies_ = std::make_unique<app::QuilletApplicationDependencies>(false, std::move(environment));
    executor_->runUntil([&] { return !dependencies_->isReadingStores(); }, std::chrono::seconds(30));
  }

  // A character typed, or the backspace key for '\b'.
  static void sendKey(QLineEdit& edit, QChar character) {
    const bool backspace = character == QChar('\b');
    const int key = backspace ? Qt::Key_Backspace : 0;
    const QString text = backspace ? QString() : QString(character);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&edit, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&edit, &release);
  }

  int size_;
  QLineEdit floorEdit_;
  std::filesystem::path root_;
  std::filesystem::path libraryDirectory_;
  std::filesystem::path assets_;
  std::string record_;
  std::shared_ptr<platform::ManualMainExecutor> executor_ = std::make_shared<platform::ManualMainExecutor>();
  std::shared_ptr<SilentCatalog> catalog_ = std::make_shared<SilentCatalog>();
  std::unique_ptr<app::QuilletApplicationDependencies> dependencies_;
  std::unique_ptr<catalog::MarketplaceStore> marketplace_;
  std::unique_ptr<ui::IconSelectorView> panel_;
  std::vector<std::string> names_;
  std::vector<std::string> imageURLs_;
  std::vector<bool> favorites_;
  std::shared_ptr<finder::IconManager> iconManager_;
  // A tile of the keystroke floor: the place in names_ of the icon it shows (kNoIcon: none), its name and artwork.
  static constexpr std::size_t kNoIcon = static_cast<std::size_t>(-1);
  struct FloorTile {
    std::size_t icon = kNoIcon;
    QString name;
    QImage artwork;
    QWidget* apply = nullptr;  // stand-ins for the tile's apply button and heart (children of floorCells_)
    QWidget* heart = nullptr;
  };
  std::unique_ptr<QWidget> floorCells_;  // never shown
  std::vector<FloorTile> floorTiles_;
  // The keystroke floor's query before and its matches (places in names_), and the storage of the ones before.
  std::string floorQuery_;
  std::vector<std::size_t> floorMatches_, floorPrevious_;
  Clock::time_point librarySignalled_;
};

std::unique_ptr<Panel> thePanel;

// The panel of `size` icons (the one of the previous size taken down first).
Panel& panelOf(int size) {
  if (!thePanel || thePanel->size() != size) {
    thePanel.reset();
    thePanel = std::make_unique<Panel>(size);
  }
  return *thePanel;
}

void typing(benchmark::State& state, const std::string& word, const std::string& figure) {
  Panel& panel = panelOf(static_cast<int>(state.range(0)));
  panel.searchEdit().setFocus();
  panel.searchEdit().selectAll();
  panel.typeKey(QChar(word[0]));
  panel.settle();
  panel.forgetFloorQuery();
  panel.floorEdit().selectAll();
  panel.floor(word.substr(0, 1), QChar(word[0]));  // the candidates of the next key, as the panel has them now
  panel.takeFloorTiles();                          // and the tiles in view
  if (!panel.tilesInViewAgreeWithFloor()) state.SkipWithError("the panel's tiles in view are not the first matches");
  bench::Interleaving pair(figure, state.range(0));
  // The keys after which the tiles in view show other icons, beside the floor that shows them.
  bench::Interleaving changing(figure + " changing the tiles in view", state.range(0));
  double matches = 0, changedTiles = 0;
  std::size_t rounds = 0, position = 1, changingRounds = 0;
  for (auto _ : state) {
    if (position == word.size()) {
      panel.searchEdit().selectAll();  // the next key replaces the whole text
      panel.floorEdit().selectAll();
      position = 0;
    }
    const std::string typed = word.substr(0, position + 1);
    const double seconds = pair.operation([&] {
      panel.typeKey(QChar(word[position]));
      panel.settle();
    });
    state.SetIterationTime(seconds);
    ++position;
    if (panel.view().model().state().searchText != typed) state.SkipWithError("the keystroke did not reach the panel");
    // One floor round: the part of the tiles timed apart, for the line of the keys that change them.
    double tileSeconds = 0;
    std::size_t changed = 0;
    const auto floorStart = Clock::now();
    const double floorSeconds = pair.floor([&]() -> double {
      matches += static_cast<double>(panel.floor(typed, QChar(word[position - 1]), &tileSeconds, &changed));
      return since(floorStart) - tileSeconds;
    });
    if (panel.floorEdit().text().toStdString() != typed) state.SkipWithError("the floor's field missed the key");
    if (changed > 0) {
      if (!panel.tilesInViewAgreeWithFloor()) state.SkipWithError("the panel's tiles in view disagree with the floor");
      changing.operation([&] { return seconds; });
      changing.floor([&] { return floorSeconds + tileSeconds; });
      changedTiles += static_cast<double>(changed);
      ++changingRounds;
    }
    ++rounds;
  }
  pair.report(state);
  changing.record();
  if (rounds > 0) state.counters["matches"] = matches / static_cast<double>(rounds);
  if (changingRounds > 0) {
    const bench::InterleavedFigures f = changing.figures();
    state.counters["changingRounds"] = static_cast<double>(changingRounds);
    state.counters["changingOpMs"] = 1000 * f.operationSeconds;
    state.counters["changingFloorMs"] = 1000 * f.floorSeconds;
    state.counters["changingRatio"] = f.ratio();
    state.counters["changedTiles"] = changedTiles / static_cast<double>(changingRounds);
  }
  // The whole word typed into the field: "wordMatches" is what the containment test finds for it, "tiles" what
  // the panel then shows (a page of them at most). Matches with no tile shown mean the figures timed nothing.
  panel.searchEdit().selectAll();
  for (const char character : word) panel.typeKey(QChar(character));
  panel.settle();
  panel.forgetFloorQuery();
  const std::size_t wordMatches = panel.floor(word);
  const std::size_t tiles = panel.shownTiles();
  state.counters["wordMatches"] = static_cast<double>(wordMatches);
  state.counters["tiles"] = static_cast<double>(tiles);
  if (panel.view().model().state().searchText != word) state.SkipWithError("the word did not reach the panel");
  if ((wordMatches == 0) != (tiles == 0)) state.SkipWithError("the panel's tiles disagree with the matches");
  panel.view().model().setSearchText("");
  panel.settle();
}

void BM_PanelSearchKeystroke(benchmark::State& state) { typing(state, "folder", "keystroke"); }
void BM_PanelSearchNarrowing(benchmark::State& state) { typing(state, "blue 1", "narrowing keystroke"); }

// After "blue " (typed untimed), a digit, the backspace, another digit, the backspace, and so on: the digits are
// two that the newest blue icon's number does not start with, so that every key shows other icons in the tiles in
// view (a digit narrows the blue icons to those whose number starts with it; the backspace brings all the blue
// ones back, newest first).
void BM_PanelSearchChangingTiles(benchmark::State& state) {
  Panel& panel = panelOf(static_cast<int>(state.range(0)));
  const char leading = std::to_string(panel.size() / 2 - 1)[0];
  std::string digits;
  for (char digit = '1'; digits.size() < 2; ++digit) {
    if (digit != leading) digits += digit;
  }
  const std::string stem = "blue ";
  const std::vector<QChar> keys{QChar(digits[0]), QChar('\b'), QChar(digits[1]), QChar('\b')};
  panel.searchEdit().setFocus();
  panel.searchEdit().selectAll();
  for (const char character : stem) panel.typeKey(QChar(character));
  panel.settle();
  panel.forgetFloorQuery();
  panel.floorEdit().selectAll();
  for (const char character : stem) panel.floor(stem, QChar(character));
  panel.takeFloorTiles();
  if (!panel.tilesInViewAgreeWithFloor()) state.SkipWithError("the panel's tiles in view are not the first matches");
  bench::Interleaving pair("keystroke changing the tiles in view", state.range(0));
  double matches = 0, changedTiles = 0;
  std::size_t rounds = 0, position = 0;
  for (auto _ : state) {
    const QChar key = keys[position % keys.size()];
    const std::string typed = key == QChar('\b') ? stem : stem + static_cast<char>(key.unicode());
    ++position;
    state.SetIterationTime(pair.operation([&] {
      panel.typeKey(key);
      panel.settle();
    }));
    if (panel.view().model().state().searchText != typed) state.SkipWithError("the keystroke did not reach the panel");
    std::size_t changed = 0;
    pair.floor([&] { matches += static_cast<double>(panel.floor(typed, key, nullptr, &changed)); });
    if (panel.floorEdit().text().toStdString() != typed) state.SkipWithError("the floor's field missed the key");
    if (changed == 0) state.SkipWithError("a key left the tiles in view as they were");
    if (!panel.tilesInViewAgreeWithFloor()) state.SkipWithError("the panel's tiles in view disagree with the floor");
    changedTiles += static_cast<double>(changed);
    ++rounds;
  }
  pair.report(state);
  if (rounds > 0) {
    state.counters["matches"] = matches / static_cast<double>(rounds);
    state.counters["changedTiles"] = changedTiles / static_cast<double>(rounds);
  }
  panel.view().model().setSearchText("");
  panel.settle();
}

void BM_PanelSearchClear(benchmark::State& state) {
  Panel& panel = panelOf(static_cast<int>(state.range(0)));
  bench::Interleaving pair("clear", state.range(0));
  for (auto _ : state) {
    panel.view().model().setSearchText("folder");
    panel.settle();
    QAbstractButton* clear = panel.view().searchField()->clearButton();
    state.SetIterationTime(pair.operation([&] {
      clear->click();
      panel.settle();
    }));
    if (!panel.view().model().state().searchText.empty()) state.SkipWithError("the search was not cleared");
    if (panel.shownTiles() == 0) state.SkipWithError("the Local page shows no icon");
    pair.floor([&] { panel.showPageFloor(); });
  }
  pair.report(state);
}

void BM_PanelImport(benchmark::State& state) {
  Panel& panel = panelOf(static_cast<int>(state.range(0)));
  library::IconStorage& storage = panel.storage();
  bench::Interleaving pair("import", state.range(0));
  double storeTotal = 0, panelTotal = 0, durableTotal = 0;
  std::vector<double> floors;
  std::size_t rounds = 0;
  int serial = 0;
  for (auto _ : state) {
    ++serial;
    const std::filesystem::path file = panel.root() / ("Imported " + std::to_string(serial) + ".png");
    savePNG(file, serial);
    const std::filesystem::path floorFile = panel.root() / ("Floor " + std::to_string(serial) + ".png");
    savePNG(floorFile, serial);
    const std::size_t before = storage.allIcons().size();
    panel.handlerSeconds = 0;
    const char* failure = nullptr;
    // The main thread's part (returned), then the wait until the new icon is durable (not part of it).
    const double seconds = pair.operation([&]() -> double {
      const auto start = Clock::now();
      panel.view().importIconFile(file, ui::IconApplicationContext{});
      double importSeconds = since(start);
      // The file is read off the main thread; the main thread's part is the posted work that hands the bytes to
      // the library (timed), not the wait for the read.
      const auto readDeadline = Clock::now() + std::chrono::seconds(60);
      while (storage.allIcons().size() == before && Clock::now() < readDeadline) {
        const auto ranStart = Clock::now();
        if (panel.executor().runPending() == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else {
          importSeconds += since(ranStart);
        }
      }
      const auto settleStart = Clock::now();
      panel.settle();
      const double settleSeconds = since(settleStart);
      if (storage.allIcons().size() != before + 1) {
        failure = "the import failed";
        return 0;
      }
      // Until the new icon is on disk, the main thread runs what is queued for it (untimed as main-thread work).
      const std::string identifier = storage.allIcons().back().stringId;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      bool durable = false;
      while (!(durable = panel.libraryFilesHold(identifier)) && Clock::now() < deadline) {
        if (panel.executor().runPending() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        QApplication::sendPostedEvents();
      }
      if (!durable) {
        failure = "the imported icon never reached the library's files";
        return 0;
      }
      durableTotal += since(start);
      storeTotal += importSeconds - panel.handlerSeconds;
      panelTotal += panel.handlerSeconds + settleSeconds;
      return importSeconds + settleSeconds;
    });
    if (failure) {
      state.SkipWithError(failure);
      break;
    }
    floors.push_back(pair.floor([&] { panel.importFloor(floorFile, serial); }));
    state.SetIterationTime(seconds);
    ++rounds;
  }
  pair.report(state);
  if (rounds > 0) {
    state.counters["storeMs"] = 1000.0 * storeTotal / static_cast<double>(rounds);
    state.counters["panelMs"] = 1000.0 * panelTotal / static_cast<double>(rounds);
    state.counters["durableMs"] = 1000.0 * durableTotal / static_cast<double>(rounds);
    double floorTotal = 0;
    for (double f : floors) floorTotal += f;
    if (floorTotal > 0) state.counters["durableRatio"] = durableTotal / floorTotal;
    bench::recordFigure("import until durable", state.range(0), durableTotal / static_cast<double>(rounds));
    state.counters["icons"] = static_cast<double>(storage.allIcons().size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::vector<std::int64_t> sizes = bench::takeSizes(argc, argv, "icons", {1000, 4000, 16000});
  QApplication application(argc, argv);
  const int status = bench::runBenchmarks(argc, argv, [&] {
    for (const std::int64_t n : sizes) {
      benchmark::RegisterBenchmark("BM_PanelSearchKeystroke", BM_PanelSearchKeystroke)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_PanelSearchNarrowing", BM_PanelSearchNarrowing)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_PanelSearchChangingTiles", BM_PanelSearchChangingTiles)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_PanelSearchClear", BM_PanelSearchClear)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
      benchmark::RegisterBenchmark("BM_PanelImport", BM_PanelImport)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
    }
  });
  thePanel.reset();
  return status;
}
