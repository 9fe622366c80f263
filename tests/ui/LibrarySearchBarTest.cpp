// The search row and the tab bar over the panel's model (offscreen): typing sets the search text, white space
// alone shows the clear button and unselects every tab, the clear button empties the field and keeps the focus,
// Return does nothing, and a tab ends a search and leaves detail pages; the selection rule by table.
#include <QKeyEvent>
#include <QPaintEvent>

#include "ui/LibrarySearchBar.h"
#include "ui/LibrarySectionFixture.h"
#include "ui/model/LibrarySearch.h"

namespace quillet::ui {
namespace {

void type(QWidget* target, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(target, &press);
  }
}

std::vector<bool> selection(const LibraryTabBar& bar) {
  std::vector<bool> flags;
  for (LibraryTab* tab : bar.tabs()) flags.push_back(tab->isSelectedTab());
  return flags;
}

TEST(LibraryTabs, SelectionFollowsRouteOriginAndSearch) {
  using R = LibraryRoute;
  struct Case {
    const char* what;
    R route, origin;
    std::string search;
    std::vector<bool> selected;  // Recent, Local, Favorites, Themes
  };
  const Case cases[] = {
      {"fresh panel", R::allCollections(), R::allCollections(), "", {false, false, false, true}},
      {"recent", R::recent(), R::local(), "", {true, false, false, false}},
      {"local theme from Local", R::localTheme(-3), R::local(), "", {false, true, false, false}},
      {"local theme from Favorites", R::localTheme(-3), R::favorites(), "", {false, false, true, false}},
      {"catalog theme from Favorites", R::collection(9), R::favorites(), "", {false, false, true, false}},
      {"catalog theme from elsewhere", R::collection(9), R::recent(), "", {false, false, false, true}},
      {"favorites", R::favorites(), R::allCollections(), "", {false, false, true, false}},
      {"white space unselects all", R::recent(), R::local(), "  ", {false, false, false, false}},
      {"search unselects all", R::favorites(), R::local(), "x", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    IconSelectorLocalState state;
    state.route = c.route;
    state.detailOrigin = c.origin;
    state.searchText = c.search;
    std::vector<bool> selected;
    for (const LibraryTabDefinition& tab : libraryTabDefinitions()) selected.push_back(isLibraryTabSelected(tab.kind, state));
    EXPECT_EQ(selected, c.selected) << c.what;
  }
  std::vector<std::string> titles;
  for (const LibraryTabDefinition& tab : libraryTabDefinitions()) titles.push_back(tab.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Recent", "Local", "Favorites", "Themes"}));
}

class LibrarySearchBar : public pagetest::LibraryPanelPages {};

TEST_F(LibrarySearchBar, TypingWhiteSpaceShowsClearButtonUnselectsTabsAndClearKeepsFocus) {
  IconSelectorModel& model = makeModel();
  QWidget window;
  auto* field = new LibrarySearchField(model, &window);
  auto* tabs = new LibraryTabBar(model, &window);
  tabs->move(0, 40);
  window.resize(320, 80);
  window.show();
  drain();
  EXPECT_TRUE(field->showsShortcutHint());
  EXPECT_TRUE(field->clearButton()->isHidden());
  EXPECT_EQ(selection(*tabs), (std::vector<bool>{false, false, false, true}));

  field->lineEdit()->setFocus();
  drain();
  EXPECT_TRUE(model.state().isSearchFocused);
  type(field->lineEdit(), "  ");
  drain();
  EXPECT_EQ(model.state().searchText, "  ");
  EXPECT_FALSE(model.showsSearchResults());
  EXPECT_FALSE(field->clearButton()->isHidden());
  EXPECT_FALSE(field->showsShortcutHint());
  EXPECT_EQ(selection(*tabs), (std::vector<bool>{false, false, false, false}));

  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(field->lineEdit(), &enter);
  drain();
  EXPECT_EQ(model.state().searchText, "  ") << "Return changes nothing";
  EXPECT_EQ(model.state().route, LibraryRoute::allCollections());

  field->clearButton()->click();
  drain();
  EXPECT_EQ(model.state().searchText, "");
  EXPECT_EQ(field->lineEdit()->text(), QString());
  EXPECT_TRUE(field->lineEdit()->hasFocus()) << "the focus stays in the field";
  EXPECT_TRUE(model.state().isSearchFocused);

  // Focus asked by the model (the focusIconLibrary intent) moves into the field.
  field->lineEdit()->clearFocus();
  drain();
  EXPECT_FALSE(model.state().isSearchFocused);
  model.setSearchFocused(true);
  drain();
  EXPECT_TRUE(field->lineEdit()->hasFocus());
}

// Records whether a paint of the watched widget covered a point.
class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(QPoint point) : point_(point) {}
  bool covered = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && static_cast<QPaintEvent*>(event)->region().contains(point_)) covered = true;
    return false;
  }

 private:
  QPoint point_;
};

TEST_F(LibrarySearchBar, TheRingIsRedrawnWhenTheFocusComesAndGoesButNotForAKey) {
  IconSelectorModel& model = makeModel();
  QWidget window;
  auto* field = new LibrarySearchField(model, &window);
  field->resize(240, 30);
  auto* other = new QLineEdit(&window);  // where the focus goes when it leaves the field
  other->move(0, 40);
  window.resize(320, 80);
  window.show();
  other->setFocus();
  drain();
  ASSERT_FALSE(model.state().isSearchFocused);
  // The ring's top left corner, outside the text field and the buttons.
  PaintWatch corner(QPoint(1, 1));
  field->installEventFilter(&corner);

  field->lineEdit()->setFocus();
  drain();
  ASSERT_TRUE(model.state().isSearchFocused);
  EXPECT_TRUE(corner.covered) << "focused: the ring is drawn again in its accent";

  corner.covered = false;
  type(field->lineEdit(), "ab");
  drain();
  ASSERT_EQ(model.state().searchText, "ab");
  EXPECT_FALSE(corner.covered) << "a key leaves the ring as it is";

  other->setFocus();
  drain();
  ASSERT_FALSE(model.state().isSearchFocused);
  EXPECT_TRUE(corner.covered) << "unfocused: the ring is drawn again in the divider's colour";
}

TEST_F(LibrarySearchBar, TabEndsSearchAndLeavesDetailPagesKeepingTheOrigin) {
  IconSelectorModel& model = makeModel();
  LibraryTabBar tabs(model);
  model.setRoute(LibraryRoute::localTheme(-4));
  model.setDetailOrigin(LibraryRoute::local());
  model.setSearchText("blue");
  drain();
  tabs.tabs()[1]->click();  // "Local", while a search and a local theme page are shown
  drain();
  EXPECT_EQ(model.state().searchText, "");
  EXPECT_EQ(model.state().route, LibraryRoute::local());
  EXPECT_EQ(model.state().detailOrigin, LibraryRoute::local());
  EXPECT_EQ(selection(tabs), (std::vector<bool>{false, true, false, false}));

  tabs.tabs()[1]->click();  // the selected tab again changes nothing more
  drain();
  EXPECT_EQ(model.state().route, LibraryRoute::local());
  tabs.tabs()[2]->click();
  drain();
  EXPECT_EQ(model.state().route, LibraryRoute::favorites());
  EXPECT_EQ(selection(tabs), (std::vector<bool>{false, false, true, false}));
}

}  // namespace
}  // namespace quillet::ui
