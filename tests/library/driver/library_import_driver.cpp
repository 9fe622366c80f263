// Drives an import stored on the library's own worker for the kill-at-every-point test. Everything lies below
// <world>: IconLibrary (the document), IconAssets (the images), Preferences (the defaults) and source.png.
//   library_import_driver <world> prepare   a library holding the icon "Before", and the image to import
//   library_import_driver <world> run       imports source.png as "Imported" in the background, a save of the
//                                           main thread queued behind it, then closes the library (which lets
//                                           the worker finish)
//   library_import_driver <world> verify    the library loads; "Before" is listed; every listed icon has its
//                                           image; "Imported" is listed or pending or absent; the next import is
//                                           stored and loads again; no temporary of the document is left; exit
//                                           status 0 when all holds
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "library/ImageValidation.h"
#include "library/IconStorage.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "library/driver/ImportDriverSupport.h"
#include "support/CrashDriver.h"

using namespace quillet;
using namespace quillet::library;
namespace fs = std::filesystem;
using testsupport::driverFailure;
using namespace quillet::library::driversupport;

int main(int argc, char** argv) {
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  const auto defaultsOf = [](const fs::path& world) {
    return platform::UserDefaults("orvex.Quillet", world / "Preferences");
  };
  const auto prepare = [&](const fs::path& world) {
    platform::UserDefaults defaults = defaultsOf(world);
    fs::create_directories(world);
    writeImage(world / "before.png", 1);
    writeImage(world / "source.png", 2);
    writeImage(world / "after.png", 3);
    IconStorage store(optionsFor(world), defaults);
    if (!importNow(store, *executor, "Before", LibraryURL::file((world / "before.png").string()))) {
      return driverFailure("prepare");
    }
    return 0;
  };
  const auto run = [&](const fs::path& world) {
    platform::UserDefaults defaults = defaultsOf(world);
    IconStorage store(optionsFor(world), defaults);
    const LibraryURL source = LibraryURL::file((world / "source.png").string());
    auto bytes = readValidatedLocalImage(source);
    if (!bytes) return driverFailure("the source image was refused");
    store.importCustomIconDataInBackground("Imported", source, std::move(bytes), {}, [](std::optional<Icon>) {});
    ThemeFavorite favorite;
    favorite.id = 7;
    favorite.name = "Paper";
    favorite.iconCount = 1;
    if (!store.toggleThemeFavorite(favorite)) return driverFailure("the favourite was refused");
    executor->runUntil([&] { return store.savesInProgress() == 0; }, std::chrono::seconds(60));
    if (!store.isThemeFavorite(7)) return driverFailure("the save behind the import failed");
    return 0;
  };
  const auto verify = [&](const fs::path& world) {
    platform::UserDefaults defaults = defaultsOf(world);
    {
      IconStorage store(optionsFor(world), defaults);
      if (store.libraryLoadError()) return driverFailure("load: " + *store.libraryLoadError());
      if (!named(store.allIcons(), "Before")) return driverFailure("Before is gone");
      for (const auto& icon : store.allIcons()) {
        if (!store.readManagedImageData(icon)) return driverFailure(icon.name + " is listed without its image");
      }
      if (store.isThemeFavorite(7) && !named(store.allIcons(), "Imported")) {
        return driverFailure("the save queued behind the import was stored without it");
      }
      if (!importNow(store, *executor, "After", LibraryURL::file((world / "after.png").string()))) {
        return driverFailure("the next import failed: " + store.lastImportFailure().value_or(""));
      }
    }
    IconStorage again(optionsFor(world), defaults);
    if (!named(again.allIcons(), "After")) return driverFailure("the next import was not kept");
    for (const auto& entry : fs::directory_iterator(world / "IconLibrary")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".library-v1") && name.ends_with(".tmp")) {
        return driverFailure("a temporary was left: " + name);
      }
    }
    return 0;
  };
  return testsupport::runDriverStep(argc, argv, {testsupport::DriverCommandLine::Order::folderThenStep, 64, {}},
                                    {{"prepare", prepare}, {"run", run}, {"verify", verify}});
}
