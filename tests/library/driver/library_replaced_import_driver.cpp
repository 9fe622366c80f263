// Drives an import whose pending record another instance's document takes away, for the kill-at-every-point test.
// Everything lies below <world>: IconLibrary (the document), IconAssets (the images), Preferences (the defaults),
// the source images and theirs.json (the other instance's document).
//   library_replaced_import_driver <world> prepare   a library holding the icon "Before", the image to import, and
//                                                    theirs.json: that library's document at revision 100
//   library_replaced_import_driver <world> run       imports source.png as "Imported" in the background; once the
//                                                    import writes its image, theirs.json is renamed over the
//                                                    document (as the other instance's save), so the import's final
//                                                    save is refused and its image has to go
//   library_replaced_import_driver <world> verify    the library loads; "Before" is listed; every listed icon has
//                                                    its image; "Imported" is not listed; once the run ended, the
//                                                    managed folder holds no image that the document does not name;
//                                                    the next import is stored; exit status 0 when all holds
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/UserDefaults.h"
#include "library/driver/ImportDriverSupport.h"
#include "support/CrashDriver.h"

using namespace quillet;
using namespace quillet::library;
namespace fs = std::filesystem;
using testsupport::driverFailure;
using namespace quillet::library::driversupport;

namespace {

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path gWorld;
std::atomic<bool> gReplaced{false};
long replaceTheDocumentOnceTheImageIsWritten(int fd, const void* buffer, unsigned long count) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  const std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (path.find("/IconAssets/") != std::string::npos && !gReplaced.exchange(true)) {
    // The other instance's save, durable like every save of a library.
    std::rename((gWorld / "theirs.json").c_str(), (gWorld / "IconLibrary" / "library-v1.json").c_str());
    syncFolder(gWorld / "IconLibrary");
    syncFolder(gWorld);
  }
  return ::write(fd, buffer, count);
}

}  // namespace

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
    {
      IconStorage store(optionsFor(world), defaults);
      if (!importNow(store, *executor, "Before", LibraryURL::file((world / "before.png").string()))) {
        return driverFailure("prepare");
      }
    }
    std::ifstream primary(world / "IconLibrary" / "library-v1.json", std::ios::binary);
    auto document = platform::json::parse(std::string(std::istreambuf_iterator<char>(primary), {}));
    document["revision"] = 100;
    FILE* file = std::fopen((world / "theirs.json").c_str(), "wb");
    if (!file) return driverFailure("theirs.json");
    const std::string text = platform::json::encode(document);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    return 0;
  };
  const auto run = [&](const fs::path& world) {
    gWorld = world;
    platform::UserDefaults defaults = defaultsOf(world);
    IconStorage store(optionsFor(world), defaults);
    library::testing::setWriteFunction(replaceTheDocumentOnceTheImageIsWritten);
    const LibraryURL source = LibraryURL::file((world / "source.png").string());
    if (importNow(store, *executor, "Imported", source)) return driverFailure("the import was stored");
    if (!gReplaced) return driverFailure("the document was not replaced");
    const int done = ::open((world / "run-ended").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (done < 0) return driverFailure("run-ended");
    ::fsync(done);
    ::close(done);
    syncFolder(world);
    return 0;
  };
  const auto verify = [&](const fs::path& world) {
    platform::UserDefaults defaults = defaultsOf(world);
    {
      IconStorage store(optionsFor(world), defaults);
      if (store.libraryLoadError()) return driverFailure("load: " + *store.libraryLoadError());
      if (!named(store.allIcons(), "Before")) return driverFailure("Before is gone");
      if (named(store.allIcons(), "Imported")) return driverFailure("the refused import is listed");
      std::set<std::string> listed;
      for (const auto& icon : store.allIcons()) {
        if (!store.readManagedImageData(icon)) return driverFailure(icon.name + " is listed without its image");
        if (auto url = icon.localImageURL()) listed.insert(url->lastPathComponent());
      }
      for (const auto& pending : store.pendingImports()) {
        if (auto url = pending.icon.localImageURL()) listed.insert(url->lastPathComponent());
      }
      // The run's own end (written only after its last durable call) means the removal was done and synced.
      if (fs::exists(world / "run-ended")) {
        for (const auto& entry : fs::directory_iterator(world / "IconAssets")) {
          const std::string name = entry.path().filename().string();
          if (!name.starts_with(".") && !listed.count(name)) return driverFailure("an image nothing names: " + name);
        }
      }
      if (!importNow(store, *executor, "After", LibraryURL::file((world / "after.png").string()))) {
        return driverFailure("the next import failed: " + store.lastImportFailure().value_or(""));
      }
    }
    IconStorage again(optionsFor(world), defaults);
    if (!named(again.allIcons(), "After")) return driverFailure("the next import was not kept");
    return 0;
  };
  return testsupport::runDriverStep(argc, argv, {testsupport::DriverCommandLine::Order::folderThenStep, 64, {}},
                                    {{"prepare", prepare}, {"run", run}, {"verify", verify}});
}
