// Rendering, signatures and the marker against a Python reference written from the description; the marker's
// IconServices step with a scripted bridge; the render-probe mode's two outputs; and the fresh render probe
// against real children that print a record, fail, hang past the deadline (ignoring SIGTERM), print too much
// or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "maintenance/RuntimeTestSupport.h"
#include "maintenance/ShellSupport.h"
#include "maintenance/SystemIconRuntimeRender.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using testing::output;
using testing::quote;

const std::string kRun = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

using testing::failureOf;

// The scripted host keeps its paths under root and answers just two sysctl names. Its version text
// carries build 23F79 while kern.osversion says 23A344; the difference lets the probe-mode test
// tell that the reported build comes from sysctl.
R::RuntimeHost fakeHost(const fs::path& root) {
  R::RuntimeHost host(platform::Paths(root / "system", root / "Library"));
  host.sysctlText = [](std::string_view name) -> std::optional<std::string> {
    if (name == "kern.osversion") return std::string("23A344");
    if (name == "hw.machine") return std::string("arm64");
    return std::nullopt;
  };
  host.effectiveUserID = [] { return ::geteuid(); };
  host.consoleOwner = [] { return std::optional<uid_t>(); };
  host.hasGraphicalSession = [] { return false; };
  host.environmentVariable = [](const char*) { return std::optional<std::string>(); };
  host.mainBundle = [] { return platform::MainBundleInfo{}; };
  host.operatingSystemVersion = [] { return std::string("Version 14.5 (Build 23F79)"); };
  return host;
}

QImage solid(QColor colour, int size = 512) {
  QImage image(size, size, QImage::Format_RGBA8888);
  image.fill(colour);
  return image;
}

// Runs the reference script with the same run and build and parses what it prints. Output that is
// not JSON makes the parse throw, so the calling test fails instead of comparing against nothing.
nlohmann::json pythonReference(const std::string& run, const std::string& build) {
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/maintenance/runtime/marker_reference.py";
  return nlohmann::json::parse(output("python3 " + quote(script) + " " + quote(run) + " " + quote(build)));
}

TEST(SystemIconRuntimeRenderTest, MarkerPixelsAndSignatureMatchThePythonReference) {
  for (const auto& [run, build] : std::vector<std::pair<std::string, std::string>>{
           {kRun, "23A344"}, {"aaaaaaaa-0000-4000-8000-000000000001", "unknown"}}) {
    const nlohmann::json reference = pythonReference(run, build);
    const platform::Bytes pixels = R::markerPixels(run, build);
    EXPECT_EQ(platform::sha256Hex(pixels), reference["rgbaSHA256"].get<std::string>()) << run;
    EXPECT_EQ(R::colorSignature(pixels.data(), 2048, 512, 512),
              reference["signature"].get<std::vector<std::int64_t>>());
    // The PNG holds exactly these pixels, every alpha 255.
    const platform::Bytes png = R::makeMarkerImage(run, build);
    QImage decoded;
    // This has to be an ASSERT: a failed load leaves a null image without the scan lines that are
    // read below.
    ASSERT_TRUE(decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(decoded.width(), 512);
    platform::Bytes decodedPixels;
    // QImage hands out pixels by scan line, so the rows are joined one at a time. 512 rows of 512
    // x 4 = 2048 bytes rebuild the layout in which markerPixels was hashed above.
    for (int y = 0; y < 512; ++y)
      decodedPixels.insert(decodedPixels.end(), decoded.constScanLine(y), decoded.constScanLine(y) + 2048);
    EXPECT_EQ(platform::sha256Hex(decodedPixels), reference["rgbaSHA256"].get<std::string>());
    // The top-left cell of the centre grid follows the lowest bit of the first digest byte.
    EXPECT_EQ(pixels[(128 * 512 + 128) * 4] == 255, reference["topLeftCellWhite"].get<bool>());
    // Rendered at 256, the signature windows lie in the quadrant colours.
    const R::RenderedImage rendering = R::renderIconImage(decoded);
    EXPECT_EQ(rendering.colorSignature, reference["signature"].get<std::vector<std::int64_t>>());
  }
  EXPECT_NE(R::markerPixels(kRun, "23A344"), R::markerPixels(kRun, "23A345"));
}

TEST(SystemIconRuntimeRenderTest, RenderingOfTransparentAndSolidImages) {
  const R::RenderedImage clear = R::renderIconImage(solid(Qt::transparent, 300));
  EXPECT_EQ(clear.colorSignature, std::vector<std::int64_t>(12, 0));
  // 256 x 256 pixels of 4 bytes make 262,144 zero bytes. A surface holding leftover data under the
  // transparent image would change this digest.
  EXPECT_EQ(clear.rgbaSHA256, platform::sha256Hex(platform::Bytes(262144, 0)));
  EXPECT_EQ(clear.width, 256);
  const R::RenderedImage red = R::renderIconImage(solid(QColor(200, 10, 30)));
  // The 12 numbers are four windows of red, green and blue, so a flat colour repeats its triple
  // four times. Alpha is not part of the signature.
  EXPECT_EQ(red.colorSignature, (std::vector<std::int64_t>{200, 10, 30, 200, 10, 30, 200, 10, 30, 200, 10, 30}));
  QImage png;
  ASSERT_TRUE(png.loadFromData(red.pngData.data(), static_cast<int>(red.pngData.size()), "PNG"));
  EXPECT_EQ(png.size(), QSize(256, 256));
  // A null image is refused with an exception; it must not turn into the all-zero rendering that a
  // transparent icon gives above.
  EXPECT_EQ(failureOf([] { R::renderIconImage(QImage()); }), "Quillet could not allocate an icon render surface.");
}

// The expected values fit 1 minus the mean absolute difference over 255: zeros against 51 give 1 -
// 51/255 = 0.8. Two empty signatures score 0 although they are equal, and so do lists of different
// length, so absent or truncated evidence does not count as a match.
TEST(SystemIconRuntimeRenderTest, SignatureSimilarity) {
  const std::vector<std::int64_t> zeros(12, 0), full(12, 255), some{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_DOUBLE_EQ(R::signatureSimilarity(some, some), 1.0);
  EXPECT_DOUBLE_EQ(R::signatureSimilarity(zeros, full), 0.0);
  EXPECT_DOUBLE_EQ(R::signatureSimilarity({}, {}), 0.0);
  EXPECT_DOUBLE_EQ(R::signatureSimilarity(some, std::vector<std::int64_t>(some.begin(), some.end() - 1)), 0.0);
  EXPECT_NEAR(R::signatureSimilarity(zeros, std::vector<std::int64_t>(12, 51)), 0.8, 1e-12);
  // Small surfaces use radius 2: a 16 x 16 image has windows of 4 x 4 around (3, 3) ... (13, 13).
  std::vector<std::uint8_t> small(16 * 16 * 4, 0);
  // The sixteen pixels set here fill the first window exactly: x and y run from 3 - 2 = 1 up to
  // but excluding 3 + 2 = 5. A window of 5 x 5 would average 16 x 100 / 25 = 64 instead of 100.
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 5; ++x) small[(y * 16 + x) * 4] = 100;
  EXPECT_EQ(R::colorSignature(small.data(), 64, 16, 16),
            (std::vector<std::int64_t>{100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// One bridge serves the whole test and each case swaps only the answer it gives. The order of the
// cases matters, because calls and sleeps are running totals that are reset only in places.
TEST(SystemIconRuntimeRenderTest, MarkerPreparationChecksTheReplacementSetAndRetriesChangeRaces) {
  testsupport::ScopedTempDir dir("runtime-marker");
  const R::RuntimeHost host = fakeHost(dir.path());
  const R::Storage storage = R::Storage::make(host.paths);
  R::secureEvidenceDirectory(storage);
  // Builds a map of count well-formed UUID keys, each with one byte of data. For count 64 the
  // first key made starts with 00000040 and the last with 00000001. Passing false writes the same
  // UUIDs in lower case.
  auto uuids = [](int count, bool upper = true) {
    std::map<std::string, platform::Bytes> units;
    for (int k = count; k > 0; --k) {
      char text[40];
      std::snprintf(text, sizeof text, upper ? "%08X-AAAA-4BBB-8CCC-DDDDDDDDDDDD" : "%08x-aaaa-4bbb-8ccc-dddddddddddd",
                    k);
      units[text] = platform::Bytes{1};
    }
    return units;
  };
  int calls = 0;
  int sleeps = 0;
  std::function<std::map<std::string, platform::Bytes>()> answer;
  R::MarkerBridge bridge;
  bridge.isAvailable = [] { return true; };
  bridge.storeDirectoryPath = [] { return std::optional<std::string>("/Library/Caches/com.apple.iconservices.store"); };
  // The call is counted before the answer runs, so an answer that throws is still counted and can
  // tell which attempt it serves.
  bridge.replacementStoreUnits = [&](const QImage& image, const std::string& path, const std::string& bundle) {
    ++calls;
    EXPECT_EQ(image.size(), QSize(512, 512));
    EXPECT_EQ(path, host.targetURL().string());
    EXPECT_EQ(bundle, "com.apple.ActivityMonitor");
    return answer();
  };
  bridge.sleep = [&](std::chrono::milliseconds duration) {
    EXPECT_EQ(duration.count(), 300);
    ++sleeps;
  };

  answer = [&] { return uuids(64); };
  const R::PreparedReplacement prepared = R::prepareMarker(kRun, storage, host, bridge);
  ASSERT_EQ(prepared.expectedEntryUUIDs.size(), 64u);
  EXPECT_TRUE(std::is_sorted(prepared.expectedEntryUUIDs.begin(), prepared.expectedEntryUUIDs.end()));
  EXPECT_EQ(prepared.markerRender.colorSignature,
            (std::vector<std::int64_t>{0, 214, 255, 255, 0, 170, 255, 226, 0, 28, 32, 38}));
  EXPECT_EQ(output("cat " + quote(storage.markerImageURL.string())),
            platform::stringFromBytes(R::makeMarkerImage(kRun, "23A344")));

  const std::string invalid = "IconServices generated an invalid runtime replacement set.";
  // Each refused set breaks one rule: more than 64 units, none at all, lower-case UUIDs, and a
  // well-formed UUID without data.
  answer = [&] { return uuids(65); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), invalid);
  answer = [&] { return uuids(0); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), invalid);
  answer = [&] { return uuids(2, false); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), invalid);
  answer = [&] { return std::map<std::string, platform::Bytes>{{"AAAAAAAA-AAAA-4BBB-8CCC-DDDDDDDDDDDD", {}}}; };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), invalid);
  // None of the refused sets led to a pause, so a bad set is final and is not treated as a race.
  EXPECT_EQ(sleeps, 0);

  // This domain with code 1 is the error that is retried. Thrown every time, it gives three
  // attempts with a pause between each two, and then its description reaches the caller.
  platform::Error race{"orvex.Quillet.IconServices", 1, {}, "Activity Monitor changed while Quillet rendered it."};
  calls = 0;
  answer = [&]() -> std::map<std::string, platform::Bytes> { throw platform::ErrorException(race); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), race.description);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, 2);
  calls = 0;
  answer = [&]() -> std::map<std::string, platform::Bytes> {
    // The bridge has already counted the call, so calls is 1 on the first attempt, which throws,
    // and 2 on the second, which returns one unit.
    if (++sleeps, calls < 2) throw platform::ErrorException(race);
    return uuids(1);
  };
  EXPECT_EQ(R::prepareMarker(kRun, storage, host, bridge).expectedEntryUUIDs.size(), 1u);
  // Another bridge error is not retried.
  calls = 0;
  // Domain and text stay those of the race and only the code differs, so the single call shows
  // that the code matters for the retry.
  platform::Error other = race;
  other.code = 2;
  answer = [&]() -> std::map<std::string, platform::Bytes> { throw platform::ErrorException(other); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }), other.description);
  EXPECT_EQ(calls, 1);

  // The answer still throws the other error, so getting the store message shows that the store
  // path is checked before any units are requested.
  bridge.storeDirectoryPath = [] { return std::optional<std::string>("/Library/Caches/other"); };
  EXPECT_EQ(failureOf([&] { R::prepareMarker(kRun, storage, host, bridge); }),
            "This macOS runtime does not expose the expected IconServices store.");
}

// The mode reports through its output and exit status: 0 with a render record, or 70 with a
// failure report. The third argument replaces the preconditions; leaving it out runs the real
// ones.
TEST(SystemIconRuntimeRenderTest, RenderProbeModePrintsARecordOrAFailureReport) {
  testsupport::ScopedTempDir dir("runtime-probe-mode");
  R::RuntimeHost host = fakeHost(dir.path());
  const auto red = [](const R::RuntimeHost&) { return solid(QColor(255, 0, 0)); };
  const R::ModeOutput success = R::renderProbeMode(host, red, [](const R::RuntimeHost&) {});
  EXPECT_EQ(success.status, 0);
  ASSERT_EQ(success.standardOutput.back(), '\n');
  const R::RenderedImage image = R::validatedRenderedImage(R::decodeRenderProbe(success.standardOutput));
  EXPECT_EQ(image.colorSignature, (std::vector<std::int64_t>{255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}));

  // The real preconditions on an empty system root: the first check refuses; no token, so no token key.
  const R::ModeOutput failure = R::renderProbeMode(host, red);
  EXPECT_EQ(failure.status, 70);
  const R::Report report = R::decodeReport(failure.standardOutput);
  EXPECT_EQ(report.mode, "renderProbe");
  EXPECT_EQ(report.outcome, "failure");
  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->description, "The runtime lab directory is not a trusted root:wheel directory.");
  EXPECT_EQ(report.failure->code, 1);
  EXPECT_FALSE(report.runtimeTokenIdentifier.has_value());
  // An empty optional alone would not tell whether the key is absent or null, so the raw text is
  // searched for its name.
  EXPECT_EQ(failure.standardOutput.find("runtimeTokenIdentifier"), std::string::npos);
  EXPECT_EQ(report.operatingSystemBuild, "23A344");
  EXPECT_EQ(report.architecture, "arm64");
  EXPECT_EQ(report.statePath, R::Storage::make(host.paths).stateURL.string());
  EXPECT_FALSE(fs::exists(R::Storage::make(host.paths).directoryURL));  // nothing is created
  // The variable is reported raw, unchecked.
  host.environmentVariable = [](const char*) { return std::optional<std::string>("NOT-A-UUID"); };
  EXPECT_EQ(R::decodeReport(R::renderProbeMode(host, red).standardOutput).runtimeTokenIdentifier, "NOT-A-UUID");
}

// Runs freshRenderProbe against a shell script in place of the application. A test calls child()
// to set the executable and then checks the returned rendering or the failure message. Scripts and
// records lie in dir_ itself, while the probe's output goes to the directory T below it, so an
// empty T shows that no output file was left.
class FreshProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temporary_ = dir_.path() / "T";
    fs::create_directories(temporary_);
    options_.temporaryDirectory = temporary_;
    options_.deadline = std::chrono::milliseconds(15000);
    options_.terminationGrace = std::chrono::milliseconds(2000);
  }
  // A child program: a shell script with this body.
  void child(const std::string& body) {
    const fs::path script = dir_.path() / ("child-" + std::to_string(++scripts_) + ".sh");
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    options_.executable = script;
  }
  // Writes the encoded probe to one fixed file and returns its path. A later call replaces the
  // contents, and a child reads the file only when it runs, so it prints the record written last.
  std::string record(const R::RenderProbe& probe) {
    const fs::path file = dir_.path() / "record.json";
    std::ofstream(file, std::ios::binary) << R::encode(probe) << "\n";
    return file.string();
  }
  std::string failure() {
    return failureOf([&] { R::freshRenderProbe(options_); });
  }

  testsupport::ScopedTempDir dir_{"runtime-fresh-probe"};
  fs::path temporary_;
  R::ProbeOptions options_;
  int scripts_ = 0;
};

TEST_F(FreshProbeTest, AValidRecordComesBackAndTheOutputFileIsGone) {
  const R::RenderedImage rendering = R::renderIconImage(solid(QColor(10, 20, 30)));
  // The script first checks that it got exactly one argument, the probe flag. Any other command
  // line exits with 3, so the test also pins how the child is started.
  child("[ \"$1\" = --runtime-icon-render-probe ] && [ $# -eq 1 ] || exit 3\ncat " +
        quote(record(R::makeRenderProbe(rendering))));
  EXPECT_EQ(R::freshRenderProbe(options_), rendering);
  EXPECT_TRUE(fs::is_empty(temporary_));
}

TEST_F(FreshProbeTest, FailuresOfTheChildAreTabulated) {
  const R::RenderedImage rendering = R::renderIconImage(solid(QColor(10, 20, 30)));
  R::RenderProbe wrong = R::makeRenderProbe(rendering);
  // The record still decodes, but a rendering is 256 pixels wide, so validation and not the
  // decoder has to refuse it.
  wrong.pixelWidth = 255;
  struct Case {
    std::string body;
    std::string message;
  };
  // The rows go through the checks in turn: exit status, size, decoding, validation. The first
  // child prints output and still fails by its status. The limit is 2 MiB, so 2,097,153 bytes is
  // one too many.
  const std::vector<Case> cases = {
      {"cat " + quote(record(R::makeRenderProbe(rendering))) + "; exit 70",
       "A fresh icon render probe failed with status 70."},
      {"exit 0", "A fresh icon render probe returned oversized or empty evidence."},
      {"head -c 2097153 /dev/zero", "A fresh icon render probe returned oversized or empty evidence."},
      // Exactly 2 MiB passes the size test and fails in the decoder.
      {"head -c 2097152 /dev/zero", "The data couldn’t be read because it isn’t in the correct format."},
      {"echo '{}'", "The data couldn’t be read because it isn’t in the correct format."},
      {"cat " + quote(record(wrong)), "A fresh icon render probe returned malformed evidence."},
  };
  for (const Case& c : cases) {
    child(c.body);
    EXPECT_EQ(failure(), c.message) << c.body;
  }
  options_.executable.clear();
  EXPECT_EQ(failure(), "Quillet could not locate its signed executable.");
  // A runnable child is set again, so that the missing directory is the only thing left to fail.
  child("exit 0");
  options_.temporaryDirectory = dir_.path() / "missing";
  EXPECT_EQ(failure(), "Could not create a render probe output file at " + (dir_.path() / "missing").string() +
                           "/: " + std::strerror(ENOENT));
  EXPECT_TRUE(fs::is_empty(temporary_));
}

TEST_F(FreshProbeTest, AChildPastTheDeadlineIsTerminatedThenKilled) {
  const fs::path pidFile = dir_.path() / "child.pid";
  // The child must have reached its hang (written its pid) before the deadline passes; a deadline that passed
  // while a loaded machine was still starting the child proves nothing, so it is tried again with twice the
  // deadline. Nothing is timed: the child never ends on its own within the deadlines tried.
  auto pastTheDeadline = [&]() -> pid_t {
    pid_t pid = 0;
    // The deadlines tried are 500 ms, 1 s, 2 s and so on up to 64 s; the next doubling, 128 s,
    // exceeds the two-minute limit. Each stays well below the child's sleep of 600 seconds.
    for (std::chrono::milliseconds deadline(500); pid <= 0 && deadline <= std::chrono::minutes(2); deadline *= 2) {
      // A pid left by an earlier attempt would end the loop without proof that the current child
      // had started.
      fs::remove(pidFile);
      options_.deadline = deadline;
      EXPECT_EQ(failure(), "A fresh icon render probe exceeded its 15-second deadline.")
          << "deadline " << deadline.count() << " ms";
      std::ifstream(pidFile) >> pid;
    }
    return pid;
  };

  // Ends on SIGTERM: the deadline message, well before its sleep would end.
  options_.terminationGrace = std::chrono::milliseconds(5000);
  // exec replaces the shell with sleep under the same process id, so the pid written is that of
  // the process that gets SIGTERM, and no separate sleep is left behind.
  child("echo $$ > " + quote(pidFile.string()) + "\nexec sleep 600");
  const pid_t first = pastTheDeadline();
  ASSERT_GT(first, 0) << "the child never started within the deadline";
  // Signal 0 delivers nothing and only tests whether the process exists. A dead child that nobody
  // waited for would still be found, so the failure of kill shows that it was reaped.
  EXPECT_NE(::kill(first, 0), 0);  // reaped, not left running

  // Ignores SIGTERM (and says so through its pid) and would print a valid record later: killed after the
  // grace, still the deadline message.
  const R::RenderedImage rendering = R::renderIconImage(solid(QColor(1, 2, 3)));
  options_.terminationGrace = std::chrono::milliseconds(300);
  // The signal is ignored before the pid is written, so a pid in the file proves that SIGTERM can
  // no longer end this child. The JSON dump turns each path into a quoted, escaped literal for the
  // Python source.
  child("exec python3 -c " +
        quote("import os, signal, time, sys; signal.signal(signal.SIGTERM, signal.SIG_IGN); open(" +
              nlohmann::json(pidFile.string()).dump() + ", 'w').write(str(os.getpid())); time.sleep(600); "
              "sys.stdout.write(open(" +
              nlohmann::json(record(R::makeRenderProbe(rendering))).dump() + ").read())"));
  const pid_t second = pastTheDeadline();
  ASSERT_GT(second, 0) << "the child never ignored SIGTERM within the deadline";
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_TRUE(fs::is_empty(temporary_));
}

}  // namespace
}  // namespace quillet::maintenance
