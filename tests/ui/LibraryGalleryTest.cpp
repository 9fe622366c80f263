// A small gallery of the browser's views — tiles in each state, cards, the status views and the theme page —
// drawn and kept as a screenshot under the build directory (test-artifacts/library-gallery.png). CTest runs it
// once more on a virtual X server (xvfb-run, the xcb platform) beside the offscreen run.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>

#include "ui/BrowserTestCatalog.h"
#include "ui/KavroControls.h"
#include "ui/LibraryStatusViews.h"
#include "ui/LibraryTiles.h"
#include "ui/TestApplication.h"
#include "ui/ThemeViews.h"
#include "ui/model/ImageProvider.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

// Builds one widget holding many states of the views, draws it once, saves it as a PNG and checks
// two colours in the file read back. Local tiles and previews get their picture from a cached
// provider that returns this function's image for any address. Remote ones go through an image
// loader whose catalog fails every request, so no network is needed. The application must exist
// before the first widget, and the gallery must be shown and its events handled before it is
// grabbed.
QImage artwork(QColor color) {
  QImage image(104, 104, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it is cleared first; the margin around the rounded
  // shape stays transparent and lets the tile behind it show.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(8, 16, 88, 72), 12, 12);
  return image;
}

TEST(LibraryGallery, DrawsTilesCardsStatusViewsAndTheThemePageAndKeepsAScreenshot) {
  testApplication();
  // Addresses ending in 404 fail as missing, the rest as a server error, so both placeholders show.
  testing::FailingCatalog catalog([](const std::string& path) {
    // "/icons/1/404" and "/p/404" end in 404 and come back as not found; "/p/4" does not, so it
    // gets the 500 like "/p/1".
    return path.ends_with("404") ? catalog::ServiceError(catalog::NetworkError::notFound(path))
                                 : catalog::ServiceError(catalog::NetworkError::serverError(500, path));
  });
  // The loader options keep plain pointers to the catalog and the decoder. Both are declared
  // before the gallery, so they outlive its widgets, which are destroyed first.
  ThumbnailImageDecoder decoder;
  const AsyncImageLoader::Options images{&catalog, &decoder, [] { return 2.0; }};
  const CachedImageProvider cached = [](const std::string&, double) { return artwork(QColor(90, 140, 230)); };

  QWidget gallery;
  gallery.setAutoFillBackground(true);
  QPalette palette = gallery.palette();
  // Auto-fill paints the background with the palette's Window colour, so the canvas colour has to
  // be set in that role.
  palette.setColor(QPalette::Window, KavroPalette::canvas());
  gallery.setPalette(palette);
  auto* column = new QVBoxLayout(&gallery);

  auto* tiles = new QGridLayout;
  const auto icon = [](const char* name) {
    library::Icon value;
    // The icons made here share one id, so the tiles differ only in name, flags and image address.
    value.id = value.stringId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    value.name = name;
    value.localImageURLString = "file:///gallery/icon.png";
    return value;
  };
  struct TileCase {
    const char* name;
    bool favorite, selected, busy, disabled;
  };
  const TileCase cases[] = {{"Resting", false, false, false, false}, {"Selected", false, true, false, false},
                            {"Favourite", true, false, false, false}, {"Applying", false, false, true, false},
                            {"Disabled", true, false, false, true}};
  int index = 0;
  IconTileShell* selected = nullptr;
  for (const TileCase& c : cases) {
    auto* tile = new LocalIconTile({icon(c.name), c.favorite, c.selected, c.busy, c.disabled, [] {}, [] {}}, cached);
    if (c.selected) selected = tile;
    tile->setFixedSize(80, 84);
    tiles->addWidget(tile, 0, index++);
  }
  // The cached provider draws a picture for any address, so the address itself is removed to get a
  // tile without an image.
  library::Icon noImage = icon("No image");
  noImage.localImageURLString.reset();
  auto* photo = new LocalIconTile({noImage, false, false, false, false, {}, {}}, cached);
  photo->setFixedSize(80, 84);
  tiles->addWidget(photo, 0, index++);
  library::RemoteIcon remote;
  remote.name = "Catalog";
  remote.thumbnailUrl = "/icons/1/404";
  auto* remoteTile = new RemoteIconTile({remote, false, false, false, false, {}, {}}, images);
  remoteTile->setFixedSize(80, 84);
  tiles->addWidget(remoteTile, 0, index++);
  // Until this call the tiles have no parent; adding the layout to the gallery's column makes them
  // its children, and they are deleted with it.
  column->addLayout(tiles);

  auto* statuses = new QVBoxLayout;
  statuses->addWidget(new InlineLibraryStatus("exclamationmark.triangle", "Couldn’t load the catalog", false,
                                              "Try again", [] {}));
  statuses->addWidget(new InlineLibraryStatus(std::nullopt, "Loading themes…", true, std::nullopt, nullptr));
  auto* tabs = new QHBoxLayout;
  tabs->addWidget(new LibraryTab("Library", true, [] {}));
  tabs->addWidget(new LibraryTab("Themes", false, [] {}));
  tabs->addWidget(makeRevertIconButton([] {}));
  statuses->addLayout(tabs);
  statuses->addWidget(new EmptyLibraryState("heart", "No favorites yet", "Browse themes", [] {}));
  statuses->addWidget(new LoadingLibraryState("Loading icons…"));
  column->addLayout(statuses);

  auto* cards = new QHBoxLayout;
  library::RemoteTheme aurora;
  aurora.name = "Aurora";
  aurora.iconCount = 24;
  aurora.previewUrls = std::vector<std::string>{"/p/1", "/p/2", "/p/404", "/p/4"};
  cards->addWidget(makeCollectionCard(aurora, true, [] {}, [] {}, {cached, images}));
  ThemePreviewModel local;
  // The second of the four sources is left empty, so the preview is also drawn with a gap between
  // pictures.
  local.sources = {LocalPreviewSource{"/a.png"}, std::nullopt, LocalPreviewSource{"/c.png"}, LocalPreviewSource{"/d.png"}};
  cards->addWidget(new ThemeCard({"My Theme", 3, false, [] {}, [] {}},
                                 [local, cached, images](QWidget* owner) {
                                   return new ThemePreview(local, {cached, images}, owner);
                                 }));
  column->addLayout(cards);

  auto* grid = new LibraryIconGrid;
  for (int i = 0; i < 4; ++i) {
    auto* tile = new LocalIconTile({icon("Grid"), false, false, false, false, {}, {}}, cached);
    grid->addItem(tile);
  }
  column->addWidget(new ThemeDetailView({"Aurora", 24, "Back to all themes", mutations::CollectionThemeActionState::use,
                                         true, false, {}, {}, {}, true, [] {}},
                                        grid));

  gallery.resize(620, 900);
  gallery.show();
  // Showing only queues some of the layout and paint work; this handles it before the grab.
  QApplication::processEvents();

  const QPixmap shot = gallery.grab();
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const std::string platform = QGuiApplication::platformName().toStdString();
  // The platform name keeps runs apart: an offscreen run and an xcb run write
  // library-gallery-offscreen.png and library-gallery-xcb.png, and neither overwrites the other.
  const fs::path file = artifacts / ("library-gallery-" + platform + ".png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
  // The checks read the saved file, not the pixmap in memory, so they cover what was actually
  // kept.
  const QImage saved = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(saved.size(), shot.size());

  // The selected tile's well is drawn in accentSoft; a resting tile's artwork shows its picture.
  ASSERT_NE(selected, nullptr);
  // Widget positions are in logical pixels and the image is in device pixels: at a ratio of 2, the
  // point (50, 40) is read at (100, 80).
  const double ratio = shot.devicePixelRatio();
  // Near the left edge of the 80-wide tile, beside the picture. Mapping from the tile keeps the
  // point right when the layout moves it.
  const QPoint wellCorner = selected->mapTo(&gallery, QPoint(6, 32));
  EXPECT_EQ(QColor(saved.pixel(QPointF(wellCorner * ratio).toPoint())).name(), KavroPalette::accentSoft().name());
  // Halfway across the same tile, inside the picture; the expected colour must match the one the
  // cached provider passes to artwork.
  const QPoint art = selected->mapTo(&gallery, QPoint(40, 32));
  EXPECT_EQ(QColor(saved.pixel(QPointF(art * ratio).toPoint())).name(), QColor(90, 140, 230).name());
}

}  // namespace
}  // namespace quillet::ui
