#pragma once
// The library panel's pages over real shared objects: the composition root's library, appearance store and
// controllers in a temporary platform root, a catalog store over a scripted catalog client, and the panel's
// model. Icons are imported from small PNG files the fixture draws; catalog answers are given by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "app/QuilletApplicationDependencies.h"
#include "catalog/MarketplaceStore.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "ui/BrowserTestCatalog.h"
#include "ui/LibraryIconGrids.h"
#include "ui/TestApplication.h"
#include "ui/model/AsyncImageLoader.h"
#include "ui/model/IconSelectorModel.h"
#include "ui/model/ImageProvider.h"
#include "support/CompositionSettling.h"
#include "support/LibraryCompletions.h"

namespace quillet::ui::pagetest {

// Answers the theme list and each collection's icons as the test set them; a collection named in failing
// fails; one with no entry never answers (stays loading). Downloads fail.
class ScriptedCatalog final : public testing::ImageOnlyCatalog {
 public:
  std::vector<library::RemoteTheme> themes;
  std::map<std::int64_t, std::vector<library::RemoteIcon>> icons;
  std::set<std::int64_t> failing;
  bool themesFail = false;
  bool themesHang = false;
  int iconRequests = 0;

  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>> done) override {
    if (themesHang) return;
    if (themesFail) return done(catalog::ServiceError(catalog::NetworkError::serverError(500, "/themes")));
    done(themes);
  }
  void fetchIcons(std::int64_t id, catalog::ServiceCompletion<std::vector<library::RemoteIcon>> done) override {
    ++iconRequests;
    if (failing.count(id)) return done(catalog::ServiceError(catalog::NetworkError::serverError(500, "/icons")));
    if (auto it = icons.find(id); it != icons.end()) done(it->second);
  }
  // Download address → the bytes served; other addresses fail as missing.
  std::map<std::string, platform::Bytes> files;
  int downloads = 0;

  using catalog::CatalogService::downloadIcon;
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string& path, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes> done) override {
    ++downloads;
    if (auto it = files.find(path); it != files.end()) {
      done(it->second);
    } else {
      done(catalog::ServiceError(catalog::NetworkError::notFound(path)));
    }
    return nullptr;
  }
};

class LibraryPanelPages : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    platform::MainExecutor::setShared(executor_);
    char pattern[] = "/tmp/quillet-pages-XXXXXX";
    root_ = ::mkdtemp(pattern);
    app::CompositionEnvironment environment{"orvex.Quillet", platform::Paths(root_ / "system", root_ / "Library"),
                                            root_ / "home", 501, true, nullptr, nullptr, executor_.get(),
                                            nullptr, std::nullopt, nullptr};
    environment.standardDefaults = [this] {
      return std::make_shared<platform::UserDefaults>("orvex.Quillet", root_ / "Library" / "Preferences");
    };
    dependencies_ = std::make_unique<app::QuilletApplicationDependencies>(false, std::move(environment));
    // The stores read their saved state on their workers and publish it on the main actor.
    executor_->runUntil([&] { return !dependencies_->isReadingStores(); }, std::chrono::seconds(30));
    marketplace_ = std::make_unique<catalog::MarketplaceStore>(catalog_, std::vector<double>{}, false, nullptr,
                                                                executor_.get());
    std::filesystem::create_directories(root_ / "images");
  }

  void TearDown() override {
    model_.reset();
    if (dependencies_) {
      EXPECT_TRUE(testsupport::settleCompositionRoot(*dependencies_, *executor_))
          << "the library's work off the main thread did not come back";
    }
    marketplace_.reset();
    dependencies_.reset();
    std::filesystem::remove_all(root_);
  }

  library::IconStorage& storage() { return *dependencies_->normal()->iconStorage; }
  const app::QuilletApplicationDependencies::Normal& normal() { return *dependencies_->normal(); }

  // The panel's model for a target; the target flash runs on a scheduler the test drains by hand.
  IconSelectorModel& makeModel(IconApplicationContext context = {}) {
    IconSelectorInputs inputs{std::move(context), "Select an item",
                              [this](const library::Icon& icon, const IconApplicationContext& target) {
                                chosen.emplace_back(icon, target);
                              }};
    IconSelectorSharedObjects objects{normal().appModel.get(), normal().appearanceStore.get(), &storage(),
                                      normal().iconActions.get(), normal().themeActions.get(), marketplace_.get(),
                                      nullptr};
    IconSelectorModel::Environment environment;
    environment.schedule = [this](std::chrono::milliseconds, std::function<void()> work) {
      scheduled.push_back(std::move(work));
    };
    environment.mainExecutor = executor_.get();
    model_ = std::make_unique<IconSelectorModel>(std::move(inputs), objects, std::move(environment));
    return *model_;
  }

  LibraryPageContext pageContext() {
    LibraryPageContext context;
    context.model = model_.get();
    // The library's image cache, as the window hands it to the panel.
    std::shared_ptr<finder::IconManager> icons = dependencies_->iconManager();
    context.images.cachedImage = [icons](const std::string& fileURL, double pointSize) {
      return icons->cachedImage(fileURL, pointSize);
    };
    context.images.catalogImages = {catalog_.get(), &decoder_, [] { return 1.0; }};
    return context;
  }

  // A library icon imported from a drawn PNG in the given colour.
  library::Icon addIcon(const std::string& name, QColor color = QColor(90, 140, 230)) {
    const std::filesystem::path file = root_ / "images" / (name + std::to_string(++imageCount_) + ".png");
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(6, 10, 52, 44), 8, 8);
    painter.end();
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    std::optional<library::Icon> icon = quillet::testsupport::importIconNow(storage(), name, library::LibraryURL::file(file.string()));
    EXPECT_TRUE(icon.has_value()) << name;
    return icon.value_or(library::Icon{});
  }

  // A local theme of drawn entries, stored through the library's import.
  library::LocalIconTheme addLocalTheme(const std::string& name, int entries) {
    library::LocalThemeImport request;
    request.name = name;
    for (int i = 0; i < entries; ++i) {
      const std::filesystem::path file = root_ / "images" / (name + "-" + std::to_string(i) + ".png");
      QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
      image.fill(QColor::fromHsv((i * 70) % 360, 160, 220));
      EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
      request.entries.push_back({"com.example.app" + std::to_string(i), "Entry " + std::to_string(i), file.string()});
    }
    std::optional<library::LocalIconTheme> stored;
    bool done = false;
    storage().importLocalTheme(request, std::nullopt, {}, [&](std::optional<library::LocalIconTheme> theme,
                                                               std::exception_ptr) {
      stored = std::move(theme);
      done = true;
    });
    executor_->runUntil([&] { return done; }, std::chrono::seconds(20));
    EXPECT_TRUE(stored.has_value()) << name;
    return stored.value_or(library::LocalIconTheme{});
  }

  // Loads the scripted theme list into the catalog store.
  void loadCatalog() {
    marketplace_->retryCatalogNow();
    drain();
  }

  // Runs the main queue and Qt's events; what the library does meanwhile on its worker (installs, saves) is
  // waited for, and what it hands back runs too.
  void drain() {
    bool waited = false;
    do {
      for (int i = 0; i < 5; ++i) {
        executor_->runPending();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
      waited = quillet::testsupport::libraryBusy(storage());
      if (waited && !quillet::testsupport::librarySettled(storage())) {
        ADD_FAILURE() << "the library did not report";
        return;
      }
    } while (waited);
  }

  std::filesystem::path root_;
  std::shared_ptr<platform::ManualMainExecutor> executor_ = std::make_shared<platform::ManualMainExecutor>();
  std::shared_ptr<ScriptedCatalog> catalog_ = std::make_shared<ScriptedCatalog>();
  ThumbnailImageDecoder decoder_;
  std::unique_ptr<app::QuilletApplicationDependencies> dependencies_;
  std::unique_ptr<catalog::MarketplaceStore> marketplace_;
  std::unique_ptr<IconSelectorModel> model_;
  std::vector<std::pair<library::Icon, IconApplicationContext>> chosen;
  std::vector<std::function<void()>> scheduled;
  int imageCount_ = 0;
};

// A target of one item.
inline IconApplicationContext itemTarget(const char* path) {
  IconApplicationContext::Items items;
  items.urls.insert(path);
  return IconApplicationContext{items};
}

// PNG bytes of a square in one colour.
inline platform::Bytes pngBytes(QColor color, int side = 32) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(data.begin(), data.end());
}

inline library::RemoteTheme remoteTheme(std::int64_t id, std::string name, std::int64_t icons = 4) {
  library::RemoteTheme theme;
  theme.id = id;
  theme.name = std::move(name);
  theme.iconCount = icons;
  theme.assignmentCount = icons;
  theme.assignmentVersion = 1;
  theme.assignmentManifestSHA256 = std::string(64, 'a');
  return theme;
}

// The visible descendants of root of a type with that accessible name.
template <class T>
std::vector<T*> named(QWidget* root, const QString& name) {
  std::vector<T*> found;
  for (T* widget : root->findChildren<T*>()) {
    if (widget->accessibleName() == name && widget->isVisibleTo(root)) found.push_back(widget);
  }
  return found;
}

template <class T>
std::vector<T*> visible(QWidget* root) {
  std::vector<T*> found;
  for (T* widget : root->findChildren<T*>()) {
    if (widget->isVisibleTo(root)) found.push_back(widget);
  }
  return found;
}

}  // namespace quillet::ui::pagetest
