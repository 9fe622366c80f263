// The icon grid given cells with identities, in a scroll view on Qt's offscreen platform: tiles exist only for
// the rows in view (and the rows next to them while the keyboard focus is in the grid), scrolling brings the tiles
// of the new rows and takes back the same tile when an identity returns, a new list keeps the tile of every
// identity that stays (brought up to date), the grid's height follows the number of cells without any tile, and
// keyboard focus moves through the tiles in cell order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/TestApplication.h"
#include "ui/ThemeViews.h"

namespace quillet::ui {
namespace {

// A tile: a button titled with its cell's text, 83 high like the library's tiles.
class TextTile final : public QPushButton {
 public:
  explicit TextTile(const QString& text) : QPushButton(text) { setFocusPolicy(Qt::StrongFocus); }
  QSize sizeHint() const override { return {78, 83}; }
};

// Cells "key" → "text"; counts the tiles made and brought up to date.
class TextCells final : public LibraryIconGrid::Cells {
 public:
  TextCells(std::vector<std::pair<std::string, std::string>> cells, int* made, int* refreshed)
      : cells_(std::move(cells)), made_(made), refreshed_(refreshed) {}
  std::size_t count() const override { return cells_.size(); }
  std::string key(std::size_t index) const override {
    ++keysAsked;
    return cells_[index].first;
  }
  bool keysAreDistinct() const override { return distinct; }
  bool canShowInTile(std::size_t, QWidget*) const override { return reusesTiles; }
  QWidget* makeTile(std::size_t index) override {
    ++*made_;
    return new TextTile(QString::fromStdString(cells_[index].second));
  }
  void refreshTile(std::size_t index, QWidget* tile) override {
    ++*refreshed_;
    static_cast<TextTile*>(tile)->setText(QString::fromStdString(cells_[index].second));
  }
  std::vector<std::pair<std::string, std::string>>& list() { return cells_; }
  // Whether the cells vouch for their keys being distinct, and how many keys the grid asked for.
  bool distinct = false;
  mutable std::size_t keysAsked = 0;
  // Whether a tile made for one cell may show another.
  bool reusesTiles = false;

 private:
  std::vector<std::pair<std::string, std::string>> cells_;
  int* made_;
  int* refreshed_;
};

std::vector<std::pair<std::string, std::string>> numbered(int count, const std::string& suffix = "") {
  std::vector<std::pair<std::string, std::string>> cells;
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    cells.emplace_back(std::string("k").append(number), std::string("Cell ").append(number).append(suffix));
  }
  return cells;
}

class LibraryIconGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    scroll_ = std::make_unique<QScrollArea>();
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    grid_ = new LibraryIconGrid;
    column->addWidget(grid_);
    scroll_->setWidget(page);
    // 3 columns of tiles; rows 95 apart.
    scroll_->resize(280, 400);
    scroll_->show();
  }

  void show(std::vector<std::pair<std::string, std::string>> cells) {
    grid_->setCells(std::make_unique<TextCells>(std::move(cells), &made_, &refreshed_));
    settle();
  }

  void settle() {
    for (int i = 0; i < 4; ++i) {
      QApplication::sendPostedEvents();
      QApplication::processEvents();
    }
  }

  std::vector<std::string> shownTexts() {
    std::vector<std::string> texts;
    for (QWidget* tile : grid_->tiles()) {
      EXPECT_TRUE(tile->isVisible());
      texts.push_back(static_cast<TextTile*>(tile)->text().toStdString());
    }
    return texts;
  }

  std::size_t visibleTiles() {
    std::size_t count = 0;
    for (TextTile* tile : grid_->findChildren<TextTile*>()) count += tile->isVisible() ? 1 : 0;
    return count;
  }

  std::unique_ptr<QScrollArea> scroll_;
  LibraryIconGrid* grid_ = nullptr;
  int made_ = 0;
  int refreshed_ = 0;
};

TEST_F(LibraryIconGridTest, MakesTilesOnlyForTheRowsInViewYetIsAsTallAsAllItsCells) {
  show(numbered(1000));
  const int columns = grid_->metrics().columns;
  ASSERT_GE(columns, 2);
  const int rows = (1000 + columns - 1) / columns;
  EXPECT_EQ(grid_->heightForWidth(grid_->width()), rows * 83 + (rows - 1) * 12);
  EXPECT_EQ(grid_->height(), rows * 83 + (rows - 1) * 12);
  // The viewport shows about four rows; half a viewport more above and below is made ahead.
  EXPECT_GT(visibleTiles(), 0u);
  EXPECT_LE(visibleTiles(), static_cast<std::size_t>(columns * 10));
  EXPECT_EQ(made_, static_cast<int>(visibleTiles()));
  EXPECT_NE(grid_->tileFor("k0"), nullptr);
  EXPECT_EQ(grid_->tileFor("k999"), nullptr);
  EXPECT_EQ(shownTexts().front(), "Cell 0");
}

TEST_F(LibraryIconGridTest, ScrollingBringsTheRowsInViewAndTakesBackTheSameTileWhenItsCellReturns) {
  show(numbered(1000));
  QWidget* first = grid_->tileFor("k0");
  ASSERT_NE(first, nullptr);
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();  // a focused tile would stay
  scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum());
  settle();
  EXPECT_EQ(grid_->tileFor("k0"), nullptr) << "the first row is far out of view";
  EXPECT_FALSE(first->isVisible());
  ASSERT_NE(grid_->tileFor("k999"), nullptr);
  EXPECT_EQ(shownTexts().back(), "Cell 999");
  EXPECT_LE(visibleTiles(), static_cast<std::size_t>(grid_->metrics().columns * 10));
  const int madeAtBottom = made_;
  scroll_->verticalScrollBar()->setValue(0);
  settle();
  EXPECT_EQ(grid_->tileFor("k0"), first) << "the tile set aside is shown again";
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(made_, madeAtBottom) << "no tile made for cells whose tiles were set aside";
}

TEST_F(LibraryIconGridTest, NewCellsKeepTheTileOfEveryIdentityThatStaysBroughtUpToDate) {
  show(numbered(12));
  std::map<std::string, QWidget*> before;
  for (int i = 0; i < 12; ++i) before["k" + std::to_string(i)] = grid_->tileFor("k" + std::to_string(i));
  // Cells 0 and 1 go, a new one comes first, the others stay (moved) with new texts.
  std::vector<std::pair<std::string, std::string>> next{{"new", "New"}};
  for (int i = 2; i < 12; ++i) next.emplace_back("k" + std::to_string(i), "Cell " + std::to_string(i) + " renamed");
  const int madeBefore = made_;
  show(next);
  EXPECT_EQ(made_, madeBefore + 1) << "only the new identity gets a new tile";
  for (int i = 2; i < 12; ++i) EXPECT_EQ(grid_->tileFor("k" + std::to_string(i)), before["k" + std::to_string(i)]);
  EXPECT_EQ(grid_->tileFor("k0"), nullptr);
  EXPECT_FALSE(before["k0"]->isVisible());
  std::vector<std::string> expected{"New"};
  for (int i = 2; i < 12; ++i) expected.push_back("Cell " + std::to_string(i) + " renamed");
  EXPECT_EQ(shownTexts(), expected);
  // The kept tiles sit where their new cells are: the second cell is right of the first.
  EXPECT_EQ(grid_->tileFor("k2")->y(), grid_->tileFor("new")->y());
  EXPECT_GT(grid_->tileFor("k2")->x(), grid_->tileFor("new")->x());

  // An identity that left and comes back takes its old tile again, brought up to date.
  show(numbered(3, " again"));
  EXPECT_EQ(grid_->tileFor("k0"), before["k0"]);
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Cell 0 again", "Cell 1 again", "Cell 2 again"}));
  EXPECT_EQ(grid_->heightForWidth(grid_->width()), 83);

  show({});
  EXPECT_EQ(visibleTiles(), 0u);
  EXPECT_EQ(grid_->heightForWidth(280), 0);
}

TEST_F(LibraryIconGridTest, ASpliceShowsWhatTheWholeNewListShowsKeepingTheTileOfEveryIdentityThatStays) {
  using Cells = std::vector<std::pair<std::string, std::string>>;
  struct Splice {
    const char* what;
    std::size_t index;
    std::size_t removed;
    Cells inserted;
  };
  const std::vector<Splice> splices{
      {"one first", 0, 0, {{"a", "A"}}},
      {"one last", 13, 0, {{"z", "Z"}}},
      {"one in the middle", 5, 0, {{"m", "M"}}},
      {"the first removed", 0, 1, {}},
      {"two in the middle removed", 3, 2, {}},
      {"one replaced by itself with a new text", 2, 1, {{"k3", "Cell 3 renamed"}}},
      {"a repeated identity comes", 1, 0, {{"k5", "Repeat of 5"}}},
      {"the repeat goes again", 1, 1, {}},
      {"all removed", 0, 12, {}},
      {"into the empty grid", 0, 0, {{"n1", "N1"}, {"n2", "N2"}}},
  };
  show(numbered(12));
  auto* cells = static_cast<TextCells*>(grid_->cells());
  ASSERT_NE(cells, nullptr);
  for (const Splice& splice : splices) {
    SCOPED_TRACE(splice.what);
    Cells& list = cells->list();
    ASSERT_LE(splice.index + splice.removed, list.size());
    std::map<std::string, QWidget*> before;
    for (const auto& [key, text] : list) before[key] = grid_->tileFor(key);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(splice.index),
               list.begin() + static_cast<std::ptrdiff_t>(splice.index + splice.removed));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(splice.index), splice.inserted.begin(),
                splice.inserted.end());
    grid_->cellsSpliced(splice.index, splice.removed, splice.inserted.size());
    settle();
    std::vector<std::string> expected;
    for (const auto& [key, text] : list) expected.push_back(text);
    EXPECT_EQ(shownTexts(), expected) << "every cell is in view";
    EXPECT_EQ(grid_->count(), list.size());
    for (const auto& [key, text] : list) {
      if (before.count(key) != 0 && before[key] != nullptr) {
        EXPECT_EQ(grid_->tileFor(key), before[key]) << key;
      }
    }
    // The same list given whole shows the same.
    LibraryIconGrid whole;
    whole.setCells(std::make_unique<TextCells>(list, &made_, &refreshed_));
    EXPECT_EQ(whole.heightForWidth(grid_->width()), grid_->heightForWidth(grid_->width()));
  }
}

TEST_F(LibraryIconGridTest, TheFocusedTileStaysWhenScrolledOutOfViewAndTheViewDoesNotJumpBack) {
  show(numbered(1000));
  scroll_->activateWindow();
  QWidget* first = grid_->tileFor("k0");
  ASSERT_NE(first, nullptr);
  first->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(first->hasFocus());
  const int bottom = scroll_->verticalScrollBar()->maximum();
  scroll_->verticalScrollBar()->setValue(bottom);
  settle();
  EXPECT_EQ(scroll_->verticalScrollBar()->value(), bottom);
  EXPECT_TRUE(first->hasFocus());
  EXPECT_EQ(grid_->tileFor("k0"), first);
  ASSERT_NE(grid_->tileFor("k999"), nullptr);
}

// Tiles of the rows next to the view are made only for the keyboard focus to move onto: while it is in the grid.
TEST_F(LibraryIconGridTest, TheRowsNextToTheViewGetTilesOnlyWhileTheKeyboardFocusIsInTheGrid) {
  show(numbered(1000));
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  settle();
  QWidget* viewport = scroll_->viewport();
  const auto inView = [&](QWidget* tile) {
    return QRect(tile->mapTo(viewport, QPoint(0, 0)), tile->size()).intersects(viewport->rect());
  };
  const auto number = [](QWidget* tile) { return static_cast<TextTile*>(tile)->text().mid(5).toInt(); };
  std::vector<QWidget*> tiles = grid_->tiles();
  ASSERT_FALSE(tiles.empty());
  for (QWidget* tile : tiles) EXPECT_TRUE(inView(tile)) << static_cast<TextTile*>(tile)->text().toStdString();
  QWidget* last = tiles.back();
  const int next = number(last) + 1;
  ASSERT_EQ(grid_->tileFor("k" + std::to_string(next)), nullptr);

  // The focus comes to the last tile in view: the next cell's tile is there at once, next in the focus chain.
  scroll_->activateWindow();
  last->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(last->hasFocus());
  QWidget* below = grid_->tileFor("k" + std::to_string(next));
  ASSERT_NE(below, nullptr);
  EXPECT_FALSE(inView(below));
  EXPECT_TRUE(below->isVisible());
  QWidget* current = last->nextInFocusChain();
  while (current != nullptr && current != last && dynamic_cast<TextTile*>(current) == nullptr) {
    current = current->nextInFocusChain();
  }
  EXPECT_EQ(current, below);

  // The focus leaves the grid: the tiles are again those in view.
  last->clearFocus();
  settle();
  EXPECT_EQ(grid_->tileFor("k" + std::to_string(next)), nullptr);
  EXPECT_FALSE(below->isVisible());
  for (QWidget* tile : grid_->tiles()) EXPECT_TRUE(inView(tile)) << static_cast<TextTile*>(tile)->text().toStdString();
}

TEST_F(LibraryIconGridTest, RepeatedIdentitiesEachGetATile) {
  show({{"same", "A"}, {"same", "B"}, {"other", "C"}});
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(LibraryIconGridTest, KeyboardFocusMovesThroughTheTilesInCellOrderAfterAReorder) {
  show(numbered(6));
  // The same identities in reverse order: every tile is kept, so creation order no longer matches.
  std::vector<std::pair<std::string, std::string>> reversed = numbered(6);
  std::reverse(reversed.begin(), reversed.end());
  show(reversed);
  scroll_->activateWindow();
  QWidget* first = grid_->tileFor("k5");
  ASSERT_NE(first, nullptr);
  first->setFocus(Qt::TabFocusReason);
  std::vector<std::string> order;
  QWidget* current = first;
  for (int i = 0; i < 6; ++i) {
    order.push_back(static_cast<TextTile*>(current)->text().toStdString());
    current = current->nextInFocusChain();
    while (current != nullptr && dynamic_cast<TextTile*>(current) == nullptr) current = current->nextInFocusChain();
    if (current == nullptr) break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Cell 5", "Cell 4", "Cell 3", "Cell 2", "Cell 1", "Cell 0"}));
}

TEST_F(LibraryIconGridTest, AGridInNoScrollViewMakesTilesForAllItsCellsOnceShown) {
  LibraryIconGrid loose;
  loose.resize(280, 100);
  int made = 0, refreshed = 0;
  loose.setCells(std::make_unique<TextCells>(numbered(200), &made, &refreshed));
  EXPECT_LT(made, 200) << "hidden: only its first 2,000 points";
  loose.show();
  settle();
  EXPECT_EQ(made, 200);
  EXPECT_NE(loose.tileFor("k199"), nullptr);
}

TEST_F(LibraryIconGridTest, DistinctKeysAreAskedForOnlyInViewAndANewListKeepsTheTilesOfIdentitiesThatStay) {
  auto owned = std::make_unique<TextCells>(numbered(10000), &made_, &refreshed_);
  TextCells* cells = owned.get();
  cells->distinct = true;
  grid_->setCells(std::move(owned));
  settle();
  EXPECT_EQ(grid_->count(), 10000u);
  EXPECT_LT(cells->keysAsked, 200u) << "only the cells in view";
  const std::vector<std::string> first = shownTexts();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "Cell 0");
  QWidget* kept = grid_->tileFor("k3");
  ASSERT_NE(kept, nullptr);
  // (A focused tile whose cell leaves is looked for in the whole list; the keyboard focus is elsewhere here.)
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();

  // A narrower list of the same identities (every other cell gone, the first three too), told as a new list.
  struct Step {
    const char* what;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> change;
  };
  const std::vector<Step> steps{
      {"every other cell and the first three gone",
       [](auto& list) {
         std::vector<std::pair<std::string, std::string>> narrower;
         for (std::size_t i = 3; i < list.size(); i += 2) narrower.push_back(list[i]);
         list = std::move(narrower);
       }},
      {"the same list again", [](auto&) {}},
      {"renamed in place", [](auto& list) { list[0].second = "Cell 3 renamed"; }},
      {"all gone", [](auto& list) { list.clear(); }},
      {"back, whole", [](auto& list) { list = numbered(10000); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(cells->list());
    cells->keysAsked = 0;
    grid_->cellsChanged();
    settle();
    EXPECT_EQ(grid_->count(), cells->list().size());
    EXPECT_LT(cells->keysAsked, 400u) << "only the cells in view (and a spare tile's return)";
    const std::vector<std::string> shown = shownTexts();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cells->list().size() && expected.size() < shown.size(); ++i) {
      expected.push_back(cells->list()[i].second);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(shown.empty(), cells->list().empty());
    LibraryIconGrid whole;
    whole.setCells(std::make_unique<TextCells>(cells->list(), &made_, &refreshed_));
    EXPECT_EQ(whole.heightForWidth(grid_->width()), grid_->heightForWidth(grid_->width()));
  }
  EXPECT_EQ(grid_->tileFor("k3"), kept) << "the tile of an identity that stayed or came back";

  // Keys no longer distinct: the grid derives them all again, and every cell gets its own tile.
  cells->list() = {{"same", "A"}, {"same", "B"}, {"other", "C"}};
  cells->distinct = false;
  grid_->cellsChanged();
  settle();
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"A", "B", "C"}));
  // And distinct again, told as a splice.
  cells->list().erase(cells->list().begin() + 1);
  cells->distinct = true;
  grid_->cellsSpliced(1, 1, 0);
  settle();
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(grid_->count(), 2u);
}

// Cells moved (a new search text over the same records): a tile kept for its identity is not brought up to date
// again, a tile given to another identity is, and a tile left stale by an earlier change still is before it shows.
TEST_F(LibraryIconGridTest, MovedCellsBringUpToDateOnlyTheTilesGivenToAnotherIdentity) {
  auto owned = std::make_unique<TextCells>(numbered(300), &made_, &refreshed_);
  TextCells* cells = owned.get();
  cells->distinct = true;
  cells->reusesTiles = true;
  grid_->setCells(std::move(owned));
  settle();
  // (The focus leaving the grid takes the tiles of the rows next to the view back on the next turn.)
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  settle();
  const std::size_t inView = grid_->tiles().size();
  ASSERT_GT(inView, 6u);

  // The first three cells leave; the rest move up by three. Every identity in view but the three that came in
  // keeps its tile as it is.
  QWidget* kept = grid_->tileFor("k3");
  ASSERT_NE(kept, nullptr);
  cells->list().erase(cells->list().begin(), cells->list().begin() + 3);
  refreshed_ = 0;
  grid_->cellsMoved();
  settle();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < inView; ++i) expected.push_back(cells->list()[i].second);
  EXPECT_EQ(shownTexts(), expected);
  EXPECT_EQ(grid_->tileFor("k3"), kept);
  EXPECT_EQ(refreshed_, 3) << "only the tiles given to the three identities that came into view";

  // A change told to the grid (refreshTiles) and then a move: the tiles kept still show the change.
  cells->list()[0].second = "Cell 3 renamed";
  grid_->refreshTiles();
  cells->list().insert(cells->list().begin(), {"k0", "Cell 0"});
  grid_->cellsMoved();
  settle();
  EXPECT_EQ(shownTexts()[0], "Cell 0");
  EXPECT_EQ(shownTexts()[1], "Cell 3 renamed");
}

TEST_F(LibraryIconGridTest, CellsThatAllowItKeepEachTileOnScreenAtItsPlaceWhenEveryIdentityChanges) {
  auto owned = std::make_unique<TextCells>(numbered(300), &made_, &refreshed_);
  TextCells* cells = owned.get();
  cells->distinct = true;
  cells->reusesTiles = true;
  grid_->setCells(std::move(owned));
  settle();
  // (The focus leaving the grid takes the tiles of the rows next to the view back on the next turn.)
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  settle();
  const std::vector<QWidget*> before = grid_->tiles();
  ASSERT_GE(before.size(), 6u);
  std::vector<QRect> places;
  for (QWidget* tile : before) places.push_back(tile->geometry());

  // Other identities at every cell (a search text that finds other icons), twice: each cell's tile stays where
  // it stood, showing the new cell, and the keyboard focus still goes through the tiles in cell order.
  for (const std::string prefix : {"other-", "third-"}) {
    std::vector<std::pair<std::string, std::string>> list = numbered(300, " " + prefix);
    for (auto& [key, text] : list) key = prefix + key;
    cells->list() = list;
    const int madeBefore = made_;
    grid_->cellsChanged();
    settle();
    EXPECT_EQ(made_, madeBefore) << "no tile made for the new list";
    const std::vector<QWidget*> after = grid_->tiles();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i], before[i]) << "cell " << i << " is shown by the tile that stood there";
      EXPECT_EQ(after[i]->geometry(), places[i]);
      EXPECT_EQ(grid_->tileFor(list[i].first), after[i]);
      EXPECT_EQ(static_cast<TextTile*>(after[i])->text().toStdString(), list[i].second);
    }
    scroll_->activateWindow();
    after.front()->setFocus(Qt::TabFocusReason);
    QWidget* current = after.front();
    std::vector<QWidget*> order{current};
    while (order.size() < after.size()) {
      current = current->nextInFocusChain();
      while (current != nullptr && current != after.front() && dynamic_cast<TextTile*>(current) == nullptr) {
        current = current->nextInFocusChain();
      }
      if (current == nullptr || current == after.front()) break;
      order.push_back(current);
    }
    EXPECT_EQ(order, after);
    after.front()->clearFocus();
  }
}

TEST_F(LibraryIconGridTest, CellsThatAllowItGiveTheTilesOfCellsLeavingTheViewToCellsComingIntoIt) {
  auto owned = std::make_unique<TextCells>(numbered(300), &made_, &refreshed_);
  TextCells* cells = owned.get();
  cells->distinct = true;
  cells->reusesTiles = true;
  grid_->setCells(std::move(owned));
  settle();
  // (The focus leaving the grid takes the tiles of the rows next to the view back on the next turn.)
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  settle();
  const std::vector<QWidget*> before = grid_->tiles();
  ASSERT_FALSE(before.empty());
  const std::set<QWidget*> shownBefore(before.begin(), before.end());
  const int madeBefore = made_;

  // Other identities only (as a search that finds other icons): the tiles on screen show them.
  const auto renamed = [](const std::string& prefix, const std::string& suffix) {
    std::vector<std::pair<std::string, std::string>> list = numbered(300, suffix);
    for (auto& [key, text] : list) key = prefix + key;
    return list;
  };
  cells->list() = renamed("other-", " again");
  grid_->cellsChanged();
  settle();
  const std::vector<std::string> shown = shownTexts();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < shown.size(); ++i) expected.push_back(cells->list()[i].second);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown.size(), before.size());
  EXPECT_EQ(made_, madeBefore) << "no new tile";
  for (QWidget* tile : grid_->tiles()) EXPECT_EQ(shownBefore.count(tile), 1u) << "a tile that was on screen";
  EXPECT_EQ(visibleTiles(), grid_->tiles().size()) << "no tile left on screen outside the grid's own";
  EXPECT_EQ(grid_->tileFor("k1"), nullptr);

  // A focused tile whose cell leaves the view but stays in the list keeps its cell.
  scroll_->activateWindow();
  QWidget* focusedTile = grid_->tileFor("other-k1");
  ASSERT_NE(focusedTile, nullptr);
  focusedTile->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(focusedTile->hasFocus());
  std::vector<std::pair<std::string, std::string>> moved = renamed("third-", " third");
  moved.push_back(cells->list()[1]);
  cells->list() = moved;
  grid_->cellsChanged();
  settle();
  EXPECT_EQ(grid_->tileFor("other-k1"), focusedTile);
  EXPECT_EQ(static_cast<TextTile*>(focusedTile)->text(), "Cell 1 again");
  EXPECT_TRUE(focusedTile->hasFocus());
  EXPECT_EQ(visibleTiles(), grid_->tiles().size());
  // Set aside and given out again in turn: a narrower list, then other identities once more.
  cells->list().resize(3);
  grid_->cellsChanged();
  settle();
  cells->list() = renamed("fifth-", " fifth");
  grid_->cellsChanged();
  settle();
  EXPECT_EQ(shownTexts().front(), "Cell 0 fifth");
  EXPECT_EQ(visibleTiles(), grid_->tiles().size());

  // Cells that do not allow it set the leaving tiles aside and make new ones.
  cells->reusesTiles = false;
  const int madeThen = made_;
  cells->list() = renamed("fourth-", " fourth");
  grid_->cellsChanged();
  settle();
  EXPECT_GE(made_ - madeThen, static_cast<int>(before.size()) - 1);
  EXPECT_EQ(shownTexts().front(), "Cell 0 fourth");
}

}  // namespace
}  // namespace quillet::ui
