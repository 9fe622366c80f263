/*
 * Makes and checks the image evidence of the self-test. An icon is drawn at one fixed size and
 * reduced to a pixel digest, a colour signature and a PNG; prepareMarker does this for a generated
 * marker and learns from the bridge which store entries would replace the target's icon.
 * freshRenderProbe runs this executable again as a child, which passes through runRenderProbe and
 * prints one record to standard output. The parent collects it from an unlinked file, checks the
 * exit status first and then validates the record. A failing child prints a report instead and
 * exits with 70.
 */
#include "maintenance/SystemIconRuntimeRender.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QPainter>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "finder/IconManager.h"
#include "iconservices/ApplicationIconLookup.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Crypto.h"
#include "platform/UniqueFd.h"

// Handed to posix_spawn, so the probe child sees the same variables as this process, including the
// runtime token if it is set.
extern char** environ;

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace fs = std::filesystem;

namespace {

// Returns none for every failure, including an empty result, so that each caller can throw a
// message naming its own image.
std::optional<platform::Bytes> encodePNG(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
  return platform::Bytes(bytes.begin(), bytes.end());
}

void writeStandardOutput(const std::string& text) {
  // write may accept only part of the text, so the loop continues from the count already written.
  // An interrupted call is repeated. A return of 0 sets no errno, so EIO stands in for it;
  // otherwise the loop could spin without progress.
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) platform::throwPosixFileError("/dev/stdout", n == 0 ? EIO : errno);
    written += static_cast<std::size_t>(n);
  }
}

platform::Error errorOf(const std::exception& failure) {
  // A carried platform error keeps its domain and code for the report. Any other exception has
  // only its text and becomes a runtime error with code 1.
  if (const auto* carried = dynamic_cast<const platform::ErrorException*>(&failure)) return carried->error();
  return runtimeError(failure.what());
}

// Waits for the child up to the time point; true when it was reaped (status filled).
bool waitUntil(pid_t pid, int pidfd, std::chrono::steady_clock::time_point until, int& status) {
  for (;;) {
    // WNOHANG makes this a check without blocking. It comes before the time test, so a child that
    // has already ended is still collected when the time is up.
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return true;
    // A wait that cannot succeed, for example because there is no such child, ends the loop at
    // once and looks like a timeout to the caller.
    if (waited < 0 && errno != EINTR) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one millisecond left counts as
    // none.
    if (left <= 0) return false;
    // A pidfd becomes readable when the process ends, so poll wakes at once; the one-second cap
    // merely starts another round. Without a pidfd the loop falls back to checking every 10
    // milliseconds or sooner.
    if (pidfd >= 0) {
      struct pollfd entry {
        pidfd, POLLIN, 0
      };
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

}  // namespace

// ---- rendering ----

std::vector<std::int64_t> colorSignature(const std::uint8_t* pixels, std::size_t bytesPerRow, int width, int height) {
  std::vector<std::int64_t> signature;
  signature.reserve(12);
  // Half the side of each sample square. A width of 256 gives 8, hence squares of 16 by 16 pixels;
  // below 64 the value stays at 2, where the division would shrink it to 1 or 0.
  const int radius = width < 64 ? 2 : width / 32;
  // Sample centres lie at 3/16 and 13/16 of each side, in the order top left, top right, bottom
  // left, bottom right. For 256 pixels these are 48 and 208, which falls in the marker's coloured
  // quadrants, outside its border and its central bit field.
  const std::pair<int, int> centres[] = {{3 * width / 16, 3 * height / 16},
                                         {13 * width / 16, 3 * height / 16},
                                         {3 * width / 16, 13 * height / 16},
                                         {13 * width / 16, 13 * height / 16}};
  for (const auto& [cx, cy] : centres) {
    std::uint64_t red = 0, green = 0, blue = 0, count = 0;
    for (int y = std::max(0, cy - radius); y < std::min(cy + radius, height); ++y) {
      for (int x = std::max(0, cx - radius); x < std::min(cx + radius, width); ++x) {
        // Rows are stepped by bytesPerRow and not by width, so padded rows work too. Pixels must
        // be four bytes in the order red, green, blue, alpha; alpha is ignored.
        const std::uint8_t* pixel =
            pixels + static_cast<std::size_t>(y) * bytesPerRow + 4 * static_cast<std::size_t>(x);
        red += pixel[0];
        green += pixel[1];
        blue += pixel[2];
        ++count;
      }
    }
    // An empty image leaves no pixels to average. Zeros avoid the division and keep the signature
    // at twelve numbers.
    if (count == 0) {
      signature.insert(signature.end(), {0, 0, 0});
    } else {
      signature.push_back(static_cast<std::int64_t>(red / count));
      signature.push_back(static_cast<std::int64_t>(green / count));
      signature.push_back(static_cast<std::int64_t>(blue / count));
    }
  }
  return signature;
}

double signatureSimilarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  // Signatures of different length cannot be compared and count as wholly unlike, as do two empty
  // ones, which would otherwise divide by zero.
  if (a.empty() || a.size() != b.size()) return 0;
  double sum = 0;
  for (std::size_t index = 0; index < a.size(); ++index) sum += static_cast<double>(std::llabs(a[index] - b[index]));
  // 1 means equal and 0 means every channel is off by 255. For twelve numbers with a total
  // difference of 306 the result is 1 - 306 / 3060 = 0.9.
  return 1.0 - sum / (static_cast<double>(a.size()) * 255.0);
}

RenderedImage renderIconImage(const QImage& image) {
  constexpr const char* kAllocate = "Quillet could not allocate an icon render surface.";
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) throwRuntimeError(kAllocate);
  QImage surface(kRenderSize, kRenderSize, QImage::Format_RGBA8888_Premultiplied);
  // Requires rows without padding, so the digest below covers pixel bytes and nothing else.
  if (surface.isNull() || surface.bits() == nullptr || surface.bytesPerLine() != 4 * kRenderSize)
    throwRuntimeError(kAllocate);
  // A new QImage has undefined contents. Clearing it keeps leftover memory out of the digest,
  // which must be the same for the same picture.
  std::fill_n(surface.bits(), static_cast<std::size_t>(surface.bytesPerLine()) * kRenderSize, std::uint8_t{0});
  {
    // The inner block ends the painter before the surface is read and encoded below.
    QPainter painter(&surface);
    if (!painter.isActive()) throwRuntimeError(kAllocate);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Source mode replaces colour and alpha together instead of blending with the cleared surface,
    // so transparency in the icon reaches the evidence. The image is stretched to the full square
    // whatever its own proportions.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRectF(0, 0, kRenderSize, kRenderSize), image);
  }
  const std::size_t length = static_cast<std::size_t>(surface.bytesPerLine()) * kRenderSize;
  const platform::Bytes pixels(surface.constBits(), surface.constBits() + length);
  auto png = encodePNG(surface);
  if (!png) throwRuntimeError("Quillet could not encode icon render evidence.");
  RenderedImage rendering;
  rendering.width = kRenderSize;
  rendering.height = kRenderSize;
  rendering.rgbaSHA256 = sha256Hex(pixels);
  rendering.colorSignature =
      colorSignature(pixels.data(), static_cast<std::size_t>(surface.bytesPerLine()), kRenderSize, kRenderSize);
  rendering.pngData = std::move(*png);
  return rendering;
}

// ---- the marker ----

platform::Bytes markerPixels(const std::string& runIdentifier, const std::string& operatingSystemBuild) {
  // The marker depends on nothing but the run identifier and the system build, so the same pair
  // always gives the same pixels, and another run gives another bit pattern in the centre.
  const platform::Sha256Digest digest =
      platform::sha256(std::string_view("quillet-runtime-v1|" + runIdentifier + "|" + operatingSystemBuild));
  platform::Bytes pixels(static_cast<std::size_t>(kMarkerSize) * kMarkerSize * 4);
  for (int y = 0; y < kMarkerSize; ++y) {
    for (int x = 0; x < kMarkerSize; ++x) {
      std::uint8_t rgb[3];
      // A white frame 14 pixels wide. The literal bounds here and below fit a side of 512 (512 -
      // 14 = 498) and have to change together with kMarkerSize.
      if (x < 14 || x >= 498 || y < 14 || y >= 498) {
        rgb[0] = rgb[1] = rgb[2] = 255;
      } else if (x < 128 || x > 383 || y < 128 || y > 383) {
        static constexpr std::uint8_t quadrants[4][3] = {{0, 214, 255}, {255, 0, 170}, {255, 226, 0}, {28, 32, 38}};
        // Right adds 1 and lower adds 2: the pixel x = 400, y = 100 gets index 1, the second
        // colour.
        const int quadrant = (y >= 256 ? 2 : 0) + (x >= 256 ? 1 : 0);
        std::copy_n(quadrants[quadrant], 3, rgb);
      } else {
        // The central 256 by 256 pixels hold 16 by 16 cells of 16 pixels, one for each of the 256
        // digest bits, row by row with the lowest bit of a byte first. Pixel x = 150, y = 170 is
        // in column 1 of row 2, so bit 33, which is bit 1 of digest byte 4.
        const int bit = 16 * ((y - 128) / 16) + (x - 128) / 16;
        const bool set = (digest[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
        rgb[0] = rgb[1] = rgb[2] = set ? 255 : 0;
      }
      std::uint8_t* pixel = pixels.data() + (static_cast<std::size_t>(y) * kMarkerSize + x) * 4;
      pixel[0] = rgb[0];
      pixel[1] = rgb[1];
      pixel[2] = rgb[2];
      pixel[3] = 255;
    }
  }
  return pixels;
}

platform::Bytes makeMarkerImage(const std::string& runIdentifier, const std::string& operatingSystemBuild) {
  const platform::Bytes pixels = markerPixels(runIdentifier, operatingSystemBuild);
  // The QImage borrows this memory without copying it, so pixels must outlive bitmap.
  const QImage bitmap(pixels.data(), kMarkerSize, kMarkerSize, 4 * kMarkerSize, QImage::Format_RGBA8888);
  if (bitmap.isNull()) throwRuntimeError("Quillet could not allocate the runtime marker.");
  auto png = encodePNG(bitmap);
  if (!png) throwRuntimeError("Quillet could not encode the runtime marker.");
  return std::move(*png);
}

MarkerBridge MarkerBridge::live() {
  MarkerBridge bridge;
  bridge.isAvailable = [] { return iconservices::KavroIconServicesBridge::isAvailable(); };
  bridge.storeDirectoryPath = [] { return iconservices::KavroIconServicesBridge::iconServicesStoreDirectoryPath(); };
  bridge.replacementStoreUnits = [](const QImage& image, const std::string& applicationPath,
                                    const std::string& bundleIdentifier) {
    const iconservices::BridgeImage bridgeImage(image);
    platform::Error error;
    // The bridge reports failure through an empty result and the error argument; this turns it
    // into an exception, which is the form prepareMarker's retry looks at. The copy into a
    // std::map puts the entries in identifier order.
    auto units = iconservices::KavroIconServicesBridge::replacementStoreUnitsForImage(
        &bridgeImage, iconservices::BridgeURL::file(applicationPath), bundleIdentifier, &error);
    if (!units) throw platform::ErrorException(error);
    return std::map<std::string, platform::Bytes>(units->begin(), units->end());
  };
  bridge.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return bridge;
}

bool isIconServicesChangeRace(const platform::Error& error) {
  // Recognised partly by its wording: if the bridge's message lost the words "changed while",
  // prepareMarker would stop retrying this case.
  return error.domain == iconservices::kIconServicesErrorDomain && error.code == 1 &&
         error.description.find("changed while") != std::string::npos;
}

PreparedReplacement prepareMarker(const std::string& runIdentifier, const Storage& storage, const RuntimeHost& host,
                                  const MarkerBridge& bridge) {
  const platform::Bytes png = makeMarkerImage(runIdentifier, host.sysctlTextOrUnknown("kern.osversion"));
  // The evidence is written before the bridge is asked, so the marker image is on disk even when
  // preparing the replacement fails.
  writeImageEvidence(png, storage.markerImageURL, storage.directoryURL);
  QImage decoded;
  // Decodes the very bytes that were saved, so the rendering and the replacement units both come
  // from the PNG kept as evidence.
  if (!decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG") || decoded.isNull())
    throwRuntimeError("The runtime marker image could not be decoded.");
  const QImage normalized = finder::IconManager::normalizedIconImage(decoded);
  RenderedImage markerRender = renderIconImage(normalized);
  for (int attempt = 1;; ++attempt) {
    try {
      // The store is looked up again on each attempt, and a path other than the expected one stops
      // the run before any units are generated.
      const auto store = bridge.isAvailable() ? bridge.storeDirectoryPath() : std::nullopt;
      if (!store || *store != kIconServicesStorePath)
        throwRuntimeError("This macOS runtime does not expose the expected IconServices store.");
      const auto units = bridge.replacementStoreUnits(normalized, host.targetURL().string(), kTargetBundleIdentifier);
      // The set must meet what validateState later demands of expectedEntryUUIDs: 1 to 64
      // upper-case identifiers, with map keys ruling out duplicates. Each entry must also hold
      // between 1 byte and 8 MiB (8388608 bytes).
      bool valid = !units.empty() && units.size() <= 64;
      for (const auto& [uuid, bytes] : units) {
        if (!isUppercaseCanonicalUUID(uuid) || bytes.empty() || bytes.size() > 8388608) valid = false;
      }
      if (!valid) throwRuntimeError("IconServices generated an invalid runtime replacement set.");
      PreparedReplacement prepared;
      for (const auto& [uuid, bytes] : units) prepared.expectedEntryUUIDs.push_back(uuid);  // map order: sorted
      // Moved only once nothing else can trigger a retry; a later attempt would otherwise find an
      // empty rendering.
      prepared.markerRender = std::move(markerRender);
      return prepared;
    } catch (const platform::ErrorException& failure) {
      // Only the change race is retried, at most twice with a 300 millisecond pause before each
      // new attempt. The two errors thrown above lack the race wording and leave at once.
      if (!isIconServicesChangeRace(failure.error()) || attempt >= 3) throw;
      bridge.sleep(std::chrono::milliseconds(300));
    }
  }
}

// ---- the render-probe mode ----

TargetIconSource liveTargetIconSource() {
  return [](const RuntimeHost& host) {
    return iconservices::lookUpApplicationIcon(host.paths, host.targetURL().string(), kMarkerSize).image;
  };
}

Report makeRunReport(const RuntimeHost& host, std::string_view mode, const std::string& startedAt, const State* state,
                     const std::string& outcome, const std::optional<platform::Error>& failure,
                     const std::optional<platform::Error>& recoveryFailure, bool cleanupProven) {
  // Format and schema version are not set below because Report's own initialisers supply them.
  const Storage storage = Storage::make(host.paths);
  Report report;
  report.mode = std::string(mode);
  report.outcome = outcome;
  if (state) {
    report.runIdentifier = state->runIdentifier;
    report.runtimeTokenIdentifier = state->runtimeTokenIdentifier;
    report.phase = std::string(rawText(state->phase));
    report.expectedEntryUUIDs = state->expectedEntryUUIDs;
    report.baselineRenderSHA256 = state->baselineRenderSHA256;
    report.appliedRenderSHA256 = state->appliedRenderSHA256;
    report.restoredRenderSHA256 = state->restoredRenderSHA256;
  } else {
    // Without a state the token is copied from the environment as it stands, with no check of its
    // form, so a report can still be tied to its run.
    report.runtimeTokenIdentifier = host.environmentVariable(kRuntimeTokenVariable);
  }
  report.startedAt = startedAt;
  report.finishedAt = timestamp();
  // Calling an empty std::function would throw, so a host without this provider yields an empty
  // version text instead.
  report.operatingSystem = host.operatingSystemVersion ? host.operatingSystemVersion() : std::string();
  report.operatingSystemBuild = host.sysctlTextOrUnknown("kern.osversion");
  report.architecture = host.sysctlTextOrUnknown("hw.machine");
  report.targetPath = kTargetPath;
  report.bundleIdentifier = kTargetBundleIdentifier;
  report.cleanupProven = cleanupProven;
  report.statePath = storage.stateURL.string();
  report.artifactsDirectory = storage.directoryURL.string();
  if (failure) report.failure = RuntimeFailure::from(*failure);
  if (recoveryFailure) report.recoveryFailure = RuntimeFailure::from(*recoveryFailure);
  return report;
}

Report stateLessFailureReport(const RuntimeHost& host, std::string_view mode, const std::string& startedAt,
                              const platform::Error& failure) {
  return makeRunReport(host, mode, startedAt, nullptr, "failure", failure, std::nullopt, false);
}

ModeOutput renderProbeMode(const RuntimeHost& host, const TargetIconSource& icon,
                           const std::function<void(const RuntimeHost&)>& preconditions) {
  // Preconditions run inside the try, so a refused laboratory check also ends as a printed report
  // with status 70 and not as an escaping exception.
  try {
    preconditions(host);
    const RenderedImage rendering = renderIconImage(icon(host));
    return ModeOutput{0, encode(makeRenderProbe(rendering)) + "\n", nullptr};
  } catch (const std::exception& failure) {
    // Taken only after the failure, so the report's start time marks the handling of the error and
    // not the beginning of the probe.
    const std::string startedAt = timestamp();
    return ModeOutput{70, encode(stateLessFailureReport(host, "renderProbe", startedAt, errorOf(failure))) + "\n",
                      nullptr};
  }
}

void runRenderProbe(const RuntimeHost& host, const TargetIconSource& icon) {
  const ModeOutput output = renderProbeMode(host, icon);
  int status = output.status;
  try {
    writeStandardOutput(output.standardOutput);
  } catch (const std::exception&) {
    if (status == 0) status = 70;  // a probe that could not be printed is a failed probe
  }
  // _Exit runs no destructors, exit handlers or stream flushing, so buffered stdio output has to
  // be flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(status);
}

// The encoded record contains no line feed, so the one added here ends it as a single line. JSON
// allows trailing white space, so the parent can parse the text as it is.
void printRenderProbe(const RenderProbe& probe) { writeStandardOutput(encode(probe) + "\n"); }
void printReport(const Report& report) { writeStandardOutput(encode(report) + "\n"); }

// ---- the fresh render probe ----

ProbeOptions ProbeOptions::live(const RuntimeHost& host) {
  ProbeOptions options;
  std::error_code error;
  // The error_code overload leaves the path empty on failure instead of throwing; freshRenderProbe
  // then refuses to start.
  options.executable = fs::read_symlink("/proc/self/exe", error);
  options.temporaryDirectory = host.paths.perUserTemporaryDirectory(::geteuid());
  return options;
}

RenderedImage freshRenderProbe(const ProbeOptions& options) {
  if (options.executable.empty()) throwRuntimeError("Quillet could not locate its signed executable.");

  // The output file: made from the template, unlinked at once, held only through its descriptor.
  std::string directory = options.temporaryDirectory.string();
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  std::string templatePath = directory + "quillet-render-probe.XXXXXX";
  // mkostemp replaces the X characters in place, so templatePath must be writable and afterwards
  // holds the real name. O_CLOEXEC keeps this descriptor itself out of the child.
  platform::UniqueFd output(::mkostemp(templatePath.data(), O_CLOEXEC));
  if (!output) throwPosixError("create a render probe output file", directory, errno);
  if (::unlink(templatePath.c_str()) != 0) {
    // Saved first, because closing the descriptor may change errno.
    const int code = errno;
    output.reset();
    throwPosixError("unlink the render probe output file", templatePath, code);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made as standard output does not inherit the close-on-exec flag, so it survives
  // into the program. It shares its file offset with the parent's descriptor.
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  std::string program = options.executable.string();
  std::string flag = kRenderProbeFlag;
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not report through errno.
  if (spawned != 0) platform::throwPosixFileError(program, spawned);

  // If the kernel call fails this holds -1, and waitUntil then checks at short intervals instead
  // of polling.
  const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // The child is stopped in two steps: SIGTERM with a grace period, then SIGKILL, which it cannot
  // ignore, followed by a blocking wait so that no zombie remains. The probe counts as failed even
  // if the child ends during the grace period.
  if (!waitUntil(pid, pidfd.get(), deadline, status)) {
    ::kill(pid, SIGTERM);
    if (!waitUntil(pid, pidfd.get(), std::chrono::steady_clock::now() + options.terminationGrace, status)) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    throwRuntimeError("A fresh icon render probe exceeded its 15-second deadline.");
  }
  // Tested before the output is read, because a failing child prints a report there and not a
  // probe record. Both an exit code and a signal number are shown as a plain number, such as 70 or
  // 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int shown = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    throwRuntimeError("A fresh icon render probe failed with status " + std::to_string(shown) + ".");
  }
  const off_t size = ::lseek(output.get(), 0, SEEK_END);
  if (size < 0) platform::throwPosixFileError(templatePath, errno);
  // Bounds the size before memory is reserved for it.
  if (size == 0 || static_cast<std::size_t>(size) > kMaximumProbeEvidenceBytes)
    throwRuntimeError("A fresh icon render probe returned oversized or empty evidence.");
  // The child's writes moved the shared offset to the end, as did the measurement above, so
  // reading must start with a rewind.
  if (::lseek(output.get(), 0, SEEK_SET) != 0) platform::throwPosixFileError(templatePath, errno);
  // The spare byte reveals growth: for a measured size of 1000 the buffer takes 1001, and filling
  // it gives a count unlike 1000. A file that shrank ends early and fails the same comparison.
  std::string evidence(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(output.get(), evidence.data() + filled, evidence.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::throwPosixFileError(templatePath, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == evidence.size()) break;  // more than the size measured: incomplete (it grew)
  }
  if (filled != static_cast<std::size_t>(size))
    throwRuntimeError("A fresh icon render probe returned incomplete evidence.");
  // Cuts off the spare zero byte, which would otherwise follow the JSON text and be parsed with
  // it.
  evidence.resize(filled);
  return validatedRenderedImage(decodeRenderProbe(evidence));
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
