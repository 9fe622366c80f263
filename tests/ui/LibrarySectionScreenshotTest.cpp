// Screenshots of the library panel's pages — Recent, Local with a theme, Favorites, Themes, a theme page and
// search results — drawn under the search row and tab bar as the panel stacks them, and kept under the build
// directory (test-artifacts/library-section-<page>-<platform>.png) to be compared by eye with the layouts. CTest
// runs them once more on a virtual X server (xvfb-run, the xcb platform) beside the offscreen run.
#include <QGuiApplication>
#include <QPixmap>
#include <QVBoxLayout>

#include "ui/LibrarySearchBar.h"
#include "ui/LibrarySectionFixture.h"
#include "ui/LibrarySectionPages.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

// The fixture base supplies model_, catalog_, storage() and pageContext(). populate() fills them,
// makePanel() builds one window on top, and keep() grabs that window once for each page.
class LibrarySectionScreenshots : public pagetest::LibraryPanelPages {
 protected:
  // The panel's rows below the header: search (30 high, margins 12 / 8), tabs (margins 12 / 8), content.
  struct Panel {
    // Held by value, so it dies with the Panel. The three pointers below are borrowed: the layouts
    // make those widgets descendants of this window, which deletes them, so they must not be
    // deleted by hand.
    QWidget window;
    LibrarySearchField* search = nullptr;
    LibraryTabBar* tabs = nullptr;
    LibraryPageContent* content = nullptr;
  };

  // Dereferences model_, so populate() has to run first. The Panel is built on the heap because
  // its QWidget can be neither copied nor moved.
  std::unique_ptr<Panel> makePanel() {
    auto panel = std::make_unique<Panel>();
    QWidget& window = panel->window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, KavroPalette::surface());
    window.setPalette(palette);
    auto* column = new QVBoxLayout(&window);
    // This 12 is the gap above the search row. The two rows bring only side margins and 8 below,
    // so the tabs start 8 under the search field.
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(0);
    panel->search = new LibrarySearchField(*model_);
    auto* searchRow = new QWidget;
    auto* searchLayout = new QVBoxLayout(searchRow);
    searchLayout->setContentsMargins(12, 0, 12, 8);
    searchLayout->addWidget(panel->search);
    column->addWidget(searchRow);
    panel->tabs = new LibraryTabBar(*model_);
    auto* tabRow = new QWidget;
    auto* tabLayout = new QVBoxLayout(tabRow);
    tabLayout->setContentsMargins(12, 0, 12, 8);
    tabLayout->addWidget(panel->tabs);
    column->addWidget(tabRow);
    panel->content = new LibraryPageContent(pageContext());
    // Stretch 1 hands the height left over by the search and tab rows to the content.
    column->addWidget(panel->content, 1);
    window.resize(320, 620);
    window.show();
    return panel;
  }

  // Saves the panel and checks the search well's colour beside the magnifier.
  void keep(Panel& panel, const std::string& page) {
    // A fixed number of rounds, so that work which queues further work can finish before the grab.
    // It does not wait on a condition.
    for (int i = 0; i < 20; ++i) drain();
    const QPixmap shot = panel.window.grab();
    const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
    // QPixmap::save does not create missing directories. A directory that already exists is no
    // error here.
    fs::create_directories(artifacts);
    const std::string platform = QGuiApplication::platformName().toStdString();
    // The platform name keeps the offscreen and xcb runs from overwriting each other's pictures.
    const fs::path file = artifacts / ("library-section-" + page + "-" + platform + ".png");
    // A failed ASSERT leaves only keep(), so the calling loop still goes on to the next page.
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
    // Reads the picture back from disk, so the checks below cover the written file and not just
    // the pixmap in memory.
    const QImage saved = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    // Both sizes are in device pixels. An unreadable file gives a null image of size 0, which
    // stops here before pixel() is asked for a point.
    ASSERT_EQ(saved.size(), shot.size());
    const double ratio = shot.devicePixelRatio();
    // The search field sits at (12, 12) in the window, so its point (4, 15) maps to (16, 27).
    const QPoint well = panel.search->mapTo(&panel.window, QPoint(4, 15));
    // The image is in device pixels and the point in logical ones: at ratio 2, (16, 27) becomes
    // (32, 54). Comparing name() compares only the red, green and blue parts.
    EXPECT_EQ(QColor(saved.pixel(QPointF(well * ratio).toPoint())).name(), KavroPalette::well().name()) << page;
  }

  // The order matters: the catalog is complete before loadCatalog(), and storage is filled after
  // makeModel().
  void populate() {
    catalog_->themes = {pagetest::remoteTheme(3, "Aurora", 24), pagetest::remoteTheme(4, "Mono Pastel", 12),
                        pagetest::remoteTheme(5, "Harbor Lights", 8)};
    const QColor colors[] = {QColor(240, 120, 150), QColor(120, 170, 240), QColor(130, 200, 150),
                             QColor(250, 200, 90)};
    // Taken by reference, since the addresses are written back into the catalog's own themes.
    for (auto& theme : catalog_->themes) {
      std::vector<std::string> previews;
      for (int i = 0; i < 4; ++i) {
        const std::string url = "/previews/" + std::to_string(theme.id) + "/" + std::to_string(i) + ".png";
        // The same address is the key of the served file and an entry in previewUrls, so the two
        // must match. The id shifts the colours: id 3 starts at colors[3], id 4 at colors[0]. Four
        // distinct addresses fill a theme's preview grid.
        catalog_->files[url] = pagetest::pngBytes(colors[(i + theme.id) % 4], 64);
        previews.push_back(url);
      }
      theme.previewUrls = previews;
    }
    loadCatalog();
    makeModel();
    const QColor iconColors[] = {QColor(90, 140, 230), QColor(230, 110, 90), QColor(120, 190, 120),
                                 QColor(200, 150, 230), QColor(240, 190, 70)};
    // Three names contain the word the search page looks for and two do not, so the results differ
    // from the full list.
    const char* names[] = {"Blue Folder", "Red Folder", "Green Folder", "Lilac Docs", "Sun Downloads"};
    for (int i = 0; i < 5; ++i) {
      const library::Icon icon = addIcon(names[i], iconColors[i]);
      storage().addToRecents(icon);
      // Icons 0, 2 and 4 become favorites, so the Favorites page shows a different set from
      // Recent. These calls toggle, so they count on storage that holds no favorites yet.
      if (i % 2 == 0) storage().toggleRemoteFavoriteEntry(icon);
    }
    theme_ = addLocalTheme("Pastel Set", 4);
    storage().toggleLocalThemeFavorite(theme_.id);
    storage().toggleThemeFavorite(library::ThemeFavorite::make(catalog_->themes[0]));
  }

  // Set by populate() and read by the test, whose theme page route needs the id.
  library::LocalIconTheme theme_;
};

TEST_F(LibrarySectionScreenshots, EachPageIsDrawnAndKept) {
  populate();
  std::unique_ptr<Panel> panel = makePanel();
  struct Page {
    const char* name;
    LibraryRoute route;
    LibraryRoute origin;
    const char* search;
  };
  // Built after populate(), because the theme page row reads theme_.id.
  const Page pages[] = {
      {"recent", LibraryRoute::recent(), LibraryRoute::local(), ""},
      {"local", LibraryRoute::local(), LibraryRoute::local(), ""},
      {"favorites", LibraryRoute::favorites(), LibraryRoute::local(), ""},
      {"themes", LibraryRoute::allCollections(), LibraryRoute::local(), ""},
      {"theme-page", LibraryRoute::localTheme(theme_.id), LibraryRoute::local(), ""},
      {"search", LibraryRoute::recent(), LibraryRoute::local(), "folder"},
  };
  // One panel serves all the pages and is steered only through the model. The search text is set
  // on every pass, also when empty, so it cannot carry over from one row to the next.
  for (const Page& page : pages) {
    model_->setDetailOrigin(page.origin);
    model_->setRoute(page.route);
    model_->setSearchText(page.search);
    keep(*panel, page.name);
    // Checked after keep(), whose drain() rounds give the page time to be built.
    EXPECT_NE(panel->content->page(), nullptr) << page.name;
  }
}

}  // namespace
}  // namespace quillet::ui
