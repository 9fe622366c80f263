// Drives the override store in a process of its own for the kill-at-every-point sweep:
//   setup <root>   a fresh world with one application whose icon A is staged and committed
//   commit <root>  stages icon B and commits it (the action that is killed)
//   verify <root>  the next run: the store loads, the application's record is A or B with its file intact, a
//                  staging left behind can be discarded, a new icon can be staged and committed, and afterwards
//                  the defaults mirror equals the primary file and only the record's asset is left.
//   setup-damaged <root>   as setup, then the primary is cut short by a byte and the defaults mirror removed
//                          (the backup still holds the record); the damaged bytes are saved beside the world
//   load <root>            one load (the action that is killed): the damaged primary is kept aside and repaired
//   verify-damaged <root>  the next load succeeds with icon A, and the damaged bytes lie, exactly once, under a
//                          second name of mode 0600
// A third argument sets the store's changeLogFoldBytes for every command of a sweep: 0 saves every change whole,
// 1 folds the records after every change.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/PngBytes.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::systemicons;

namespace {

const std::string kEditor = "com.example.Editor";

platform::Bytes png(unsigned rgb) { return systemicons::testing::pngBytes(48, 48, rgb); }

struct World {
  fs::path root;
  platform::Paths paths;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<SystemIconOverrideStore> store;
  fs::path editor;

  World(const fs::path& r, std::optional<std::int64_t> foldBytes)
      : root(r),
        paths(r / "system", r / "home" / "Library"),
        defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet", paths.userPreferences())),
        editor(paths.applications() / "Editor.app") {
    SystemIconOverrideStore::Configuration configuration{
        SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), paths), std::nullopt, defaults,
        [](const std::string&) { return std::optional<std::string>(); }, (r / "home").string(), paths};
    configuration.changeLogFoldBytes = foldBytes;
    store = std::make_unique<SystemIconOverrideStore>(std::move(configuration));
  }

  std::string tgi() const {
    return SystemIconService::targetGenerationIdentifier(editor.string(), kEditor, (root / "home").string(), paths);
  }

  bool stageAndCommit(unsigned rgb) const {
    auto token = store->stagePendingOverride(png(rgb), kEditor, editor.string(), tgi());
    return store->commitOverride(kEditor, token);
  }
};

int fail(const std::string& reason) {
  std::cout << reason << std::endl;
  return 1;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int verify(const World& world) {
  auto [snapshot, source] = world.store->loadSnapshot();
  auto record = snapshot.records.find(kEditor);
  if (record == snapshot.records.end()) return fail("the committed record is lost");
  if (record->second.state != SystemIconOverrideRecord::State::active) return fail("the record is not active");
  auto asset = SystemIconOverrideStore::readValidatedImage(world.store->directoryURL / record->second.assetFilename);
  if (!asset) return fail("the record's asset is missing or damaged");
  const std::string digest = SystemIconOverrideStore::assetDigest(*asset);
  if (digest != SystemIconOverrideStore::assetDigest(png(0x112233)) &&
      digest != SystemIconOverrideStore::assetDigest(png(0x445566)))
    return fail("the record's asset is neither icon");
  for (const auto& [identifier, pending] : world.store->allPendingOverrides()) {
    if (!SystemIconOverrideStore::readValidatedImage(pending.imageURL)) return fail("a staged asset is missing");
    if (!world.store->discardPendingOverride(identifier, pending.token)) return fail("a staging cannot be discarded");
  }
  if (!world.stageAndCommit(0x778899)) return fail("the next staging and commit failed");
  auto [after, afterSource] = world.store->loadSnapshot();
  const std::string primary = readFile(world.store->primaryURL);
  auto mirror = world.defaults->data(kOverrideSnapshotDefaultsKey);
  if (!mirror || platform::stringFromBytes(*mirror) != primary) return fail("the defaults mirror differs from the file");
  if (!after.pendingDeletionFilenames.empty() || !after.pendingOverrides.empty()) return fail("work is left queued");
  for (const auto& entry : fs::directory_iterator(world.store->directoryURL)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".png" && name != after.records.at(kEditor).assetFilename)
      return fail("an asset is left behind: " + name);
  }
  return 0;
}

int verifyDamaged(const World& world) {
  auto [snapshot, source] = world.store->loadSnapshot();
  auto record = snapshot.records.find(kEditor);
  if (record == snapshot.records.end()) return fail("the committed record is lost");
  auto asset = SystemIconOverrideStore::readValidatedImage(world.store->directoryURL / record->second.assetFilename);
  if (!asset || SystemIconOverrideStore::assetDigest(*asset) != SystemIconOverrideStore::assetDigest(png(0x112233)))
    return fail("the record's asset is missing or changed");
  if (!SystemIconOverrideStore::decodeSnapshot(platform::bytesFromString(readFile(world.store->primaryURL))))
    return fail("the primary was not repaired");
  const std::string damaged = readFile(world.root / "damaged.bytes");
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(world.store->directoryURL)) {
    if (!entry.path().filename().string().starts_with("manifest-v1.json.damaged-")) continue;
    ++kept;
    if (readFile(entry.path()) != damaged) return fail("the kept bytes differ from the damaged ones");
    if ((fs::status(entry.path()).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write))
      return fail("the kept file is not private");
  }
  if (kept != 1) return fail("the damaged bytes are kept " + std::to_string(kept) + " times");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " setup|commit|verify <root> [fold bytes]" << std::endl;
    return 2;
  }
  const std::string command = argv[1];
  const fs::path root = argv[2];
  std::optional<std::int64_t> foldBytes;
  if (argc > 3) foldBytes = std::stoll(argv[3]);
  try {
    if (command == "setup" || command == "setup-damaged") {
      fs::remove_all(root);
      World world(root, foldBytes);
      fs::create_directories(world.editor / "Contents");
      std::ofstream(world.editor / "Contents" / "Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.Editor</string>"
             "<key>CFBundleVersion</key><string>1</string></dict></plist>\n";
      fs::create_directories(root / "home" / "Applications");
      if (!world.stageAndCommit(0x112233)) return fail("setup commit refused");
      if (command == "setup") return 0;
      const fs::path primary = world.store->primaryURL;
      fs::resize_file(primary, fs::file_size(primary) - 1);
      std::ofstream(root / "damaged.bytes", std::ios::binary) << readFile(primary);
      world.defaults->remove(kOverrideSnapshotDefaultsKey);
      return 0;
    }
    World world(root, foldBytes);
    if (command == "commit") return world.stageAndCommit(0x445566) ? 0 : fail("commit refused");
    if (command == "verify") return verify(world);
    if (command == "load") {
      world.store->loadSnapshot();
      return 0;
    }
    if (command == "verify-damaged") return verifyDamaged(world);
  } catch (const std::exception& error) {
    return fail(std::string("error: ") + error.what());
  }
  return 2;
}
