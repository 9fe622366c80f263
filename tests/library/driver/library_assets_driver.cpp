// Drives a batch publication of managed images (IconLibraryPersistence::writeManagedAssets) and the removal of
// a cancelled import's images (removeManagedAssets) for the kill-at-every-point and power-cut sweep. Everything
// lies below <world>: the folder IconAssets.
//   library_assets_driver <world> prepare   IconAssets holding kept.png and cancelled.png
//   library_assets_driver <world> run       publishes a.png and b.png in one batch, then removes cancelled.png
//   library_assets_driver <world> verify    kept.png as it was; a.png and b.png each there with all its bytes or
//                                           absent; cancelled.png whole or absent; a batch of the absent images
//                                           and the removal then go through; exit status 0 when all holds
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>
#include <string>

#include "library/LibraryPersistence.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "support/CrashDriver.h"

using namespace quillet;
using namespace quillet::library;
namespace fs = std::filesystem;
using testsupport::driverFailure;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void publish(const fs::path& world) {
  IconLibraryPersistence::writeManagedAssets(
      {{"a.png", platform::bytesFromString("first image")}, {"b.png", platform::bytesFromString("second image")}},
      world / "IconAssets");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return driverFailure("usage: library_assets_driver <world> prepare|run|verify");
  const fs::path world = argv[1];
  const std::string step = argv[2];
  try {
    if (step == "prepare") {
      fs::create_directories(world / "IconAssets");
      std::ofstream(world / "IconAssets" / "kept.png", std::ios::binary) << "kept image";
      std::ofstream(world / "IconAssets" / "cancelled.png", std::ios::binary) << "cancelled image";
      return 0;
    }
    if (step == "run") {
      publish(world);
      IconLibraryPersistence::removeManagedAssets({"cancelled.png"}, world / "IconAssets");
      return 0;
    }
    if (step != "verify") return driverFailure("unknown step " + step);
    const fs::path assets = world / "IconAssets";
    if (contents(assets / "kept.png") != "kept image") return driverFailure("kept.png changed");
    // The removal comes last: once the run has ended (and the power is cut then), the image is gone for good.
    if (fs::exists(assets / "cancelled.png") && contents(assets / "cancelled.png") != "cancelled image") {
      return driverFailure("cancelled.png lost bytes before its removal");
    }
    // A kill between the batch's renames leaves the images renamed so far (the library's document, saved after
    // the batch, lists none of them yet); each one there has all its bytes.
    std::vector<IconLibraryPersistence::ManagedAssetWrite> missing;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"a.png", "first image"},
                                     std::pair<std::string, std::string>{"b.png", "second image"}}) {
      if (!fs::exists(assets / name)) {
        missing.push_back({name, platform::bytesFromString(text)});
      } else if (contents(assets / name) != text) {
        return driverFailure(name + " was published without all its bytes");
      }
    }
    IconLibraryPersistence::writeManagedAssets(missing, assets);
    if (contents(assets / "a.png") != "first image" || contents(assets / "b.png") != "second image") {
      return driverFailure("the next batch did not go through");
    }
    IconLibraryPersistence::removeManagedAssets({"cancelled.png"}, assets);
    if (fs::exists(assets / "cancelled.png")) return driverFailure("the next removal did not go through");
    return 0;
  } catch (const platform::ErrorException& error) {
    return driverFailure(step + ": " + error.error().description);
  } catch (const std::exception& error) {
    return driverFailure(step + ": " + error.what());
  }
}
