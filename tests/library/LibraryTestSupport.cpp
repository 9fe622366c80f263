/*
 * Builds the surroundings a library test needs: a Qt application object for the whole run,
 * generated images, and a fixture that gives a store its own directories and a main queue drained
 * by hand. Stores hand results back through that queue, so nothing they post there runs until the
 * test thread pumps it. The fixture's blocking helpers start an operation and then pump until it
 * reports, while settling pumps for a fixed time. The free functions beside it move bytes and
 * shell results between tests and disk.
 */
#include "LibraryTestSupport.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>

#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace quillet::library::testsupport {

namespace {

// Qt's image plugins are found through the application object; one lives for the whole test run.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // QCoreApplication takes argc by reference and keeps using argv, so both are static and
    // outlive this function.
    static int argc = 1;
    static char name[] = "library_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  // Destroys the application while the test program is still in main, not during static
  // destruction.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

platform::Bytes makePng(int width, int height, std::uint32_t seed) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each channel wraps at 256. With seed 1 the pixel at (0, 0) is (31, 17, 13). Blue depends
      // on the seed alone and 13 is odd, so seeds 0 to 255 all differ; seeds 256 apart repeat the
      // same picture.
      image.setPixel(x, y, qRgba((x * 7 + seed * 31) & 255, (y * 5 + seed * 17) & 255, (seed * 13) & 255, 255));
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

// Encodes a plain JPEG first and then splices the orientation segment into the finished bytes. The
// result is empty when Qt cannot write JPEG, and the orientation value is not range-checked.
platform::Bytes makeJpegWithOrientation(int width, int height, int orientation) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(200, 40, 40));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "JPEG");
  if (!writer.write(image)) return {};
  // An APP1 segment with a little-endian TIFF header and one IFD entry: Orientation (0x0112), SHORT, 1 value.
  const unsigned char tiff[] = {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03,
                                0x00, 0x01, 0x00, 0x00, 0x00, static_cast<unsigned char>(orientation), 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The explicit size keeps the two trailing zero bytes, which a plain C string conversion would
  // drop.
  QByteArray payload("Exif\0\0", 6);
  payload.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
  QByteArray segment;
  segment.append(char(0xFF)).append(char(0xE1));
  // The segment length counts its own two bytes but not the marker before them: 6 + 26 + 2 = 34,
  // stored high byte first as 0x00 0x22.
  const int length = payload.size() + 2;
  segment.append(char(length >> 8)).append(char(length & 0xFF));
  segment.append(payload);
  bytes.insert(2, segment);  // right after SOI
  return platform::Bytes(bytes.begin(), bytes.end());
}

const std::filesystem::path& fixtureImages() {
  static const std::filesystem::path directory = [] {
    // Static, so the directory outlives this initialiser and is removed only at process exit. If
    // the script fails, the exception leaves the outer static unset and the next call runs the
    // script again in the same directory.
    static TempDir dir;
    const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/fixtures/library/make_images.py";
    const auto [status, output] = run("python3 " + shellQuote(script) + " " + shellQuote(dir.path().string()));
    if (status != 0) throw std::runtime_error("the fixture script failed: " + output);
    return dir.path();
  }();
  return directory;
}

void writeFile(const std::filesystem::path& path, platform::ByteView data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

platform::Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty bytes, the same as an empty file.
  return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::pair<int, std::string> run(const std::string& command) {
  ::quillet::testsupport::ShellResult result = ::quillet::testsupport::runShell(command);
  return {result.status, std::move(result.output)};
}

bool haveTool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1").first == 0; }

void LibraryTest::SetUp() {
  executor_ = std::make_shared<platform::ManualMainExecutor>();
  // Must happen before a test makes its store, so that work for the main queue lands in this
  // executor.
  platform::MainExecutor::setShared(executor_);
  defaults_ = std::make_unique<platform::UserDefaults>("orvex.Quillet", root_.path() / "Preferences");
}

void LibraryTest::TearDown() {
  // Late results are run here while the executor, the defaults and the temporary root still exist.
  settle();
}

std::unique_ptr<IconStorage> LibraryTest::makeStore(bool maintenance, bool loadsInBackground) {
  IconStorage::Options options;
  options.customIconsDirectory = assets();
  options.libraryDirectory = libraryDir();
  options.legacyAssetDirectories = std::vector<std::filesystem::path>{};
  options.startsBackgroundMaintenance = maintenance;
  options.applicationSupportDirectory = root_.path() / "Support";
  options.homeDirectory = root_.path() / "home";
  options.loadsInBackground = loadsInBackground;
  // Read at this moment, so a test that wants another bound sets it before calling makeStore.
  options.lockWaitBound = lockWaitBound_;
  return std::make_unique<IconStorage>(options, *defaults_);
}

bool LibraryTest::drainUntil(const std::function<bool()>& predicate) {
  return executor_->runUntil(predicate, std::chrono::seconds(20));
}

void LibraryTest::settle() {
  // Background items run on the shared queues; give them a few rounds to hand their results back.
  for (int round = 0; round < 20; ++round) {
    // The sleep comes first so that workers can post before the queue is drained. Twenty rounds
    // make at least 200 ms, but work that takes longer is not waited for; use drainUntil when
    // there is a condition to test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    executor_->runPending();
  }
}

std::optional<Icon> LibraryTest::importIcon(IconStorage& store, const std::string& name, const LibraryURL& source) {
  return quillet::testsupport::importIconNow(store, name, source);
}

std::optional<Icon> LibraryTest::installIcon(IconStorage& store, const std::string& name, platform::ByteView data,
                                             const std::string& downloadURL, bool initiallyFavorite,
                                             const MarketplaceIconInstallPolicy& policy) {
  return quillet::testsupport::installIconNow(store, name, data, downloadURL, initiallyFavorite, policy);
}

std::optional<Icon> LibraryTest::persistIcon(IconStorage& store, const Icon& icon, platform::ByteView data) {
  return quillet::testsupport::persistIconNow(store, icon, data);
}

bool LibraryTest::saveNow(IconStorage& store) {
  // Shared with the callback, so a save that reports after the 20-second limit still writes to a
  // live object.
  auto answer = std::make_shared<quillet::testsupport::CompletionAnswer<bool>>();
  store.save([answer](bool saved) { (*answer)(saved); });
  EXPECT_TRUE(drainUntil([&] { return answer->done.load(); })) << "the save did not report";
  return answer->value;
}

::testing::AssertionResult LibraryTest::savesSettled(IconStorage& store) {
  if (quillet::testsupport::librarySettled(store)) {
    return ::testing::AssertionSuccess();
  }
  // The three counters show which kind of work was still outstanding.
  return ::testing::AssertionFailure() << store.savesInProgress() << " saves, " << store.importsInProgress()
                                       << " imports and " << store.repairsInProgress() << " repairs did not report";
}

void LibraryTest::advanceStoredRevision(std::uint64_t revision) {
  auto bytes = readFile(primaryPath());
  auto document = platform::json::parse(platform::stringFromBytes(bytes));
  // Only the revision changes. The file is rewritten directly, not through a store, so a stored
  // document must already exist.
  document["revision"] = revision;
  writeFile(primaryPath(), platform::byteView(platform::json::encode(document)));
}

LibraryURL LibraryTest::sourceImage(const std::string& name, platform::ByteView data) {
  // Kept apart from the asset and library directories; a second call with the same name overwrites
  // the first image.
  const auto path = root_.path() / "sources" / name;
  writeFile(path, data);
  return LibraryURL::file(path.string());
}

std::string pathOfDescriptor(int fd) {
  char target[PATH_MAX + 1] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  // readlink adds no terminator and returns -1 on failure, so the length decides the result and a
  // failure gives an empty string. For a file already unlinked, Linux appends " (deleted)" to the
  // path.
  return std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace quillet::library::testsupport
