// One fresh render probe, as the self-test takes it for every judgement: an unlinked output file, a child of
// this same program in render-probe mode (it renders a 512 x 512 icon at 256 x 256 and prints the probe record;
// the laboratory checks are left out), the wait, the read-back, decode and validation. The two alternate,
// --rounds=20 (the default) rounds of each.
//
// The floor does, in the plainest way, the work that no render probe can leave out, and nothing else:
//  - the parent makes the output file as the probe does (mkstemp in the temporary directory, unlinked at once):
//    the record must come back through a file the parent alone holds;
//  - it spawns this same program with the file as standard output and waits for it: every rendering the runs
//    judge must come from a fresh child of our own executable;
//  - the child makes the same 512 x 512 image as the op's icon source and scales it to 256 x 256 with smooth
//    scaling, the quality the rendering draws with (for this icon the pixels, and so the PNG bytes, are the ones
//    the probe prints);
//  - it takes the SHA-256 of the 256 rows of pixels (the record's RGBA digest) and the 12-value colour signature
//    of its four 16 x 16 windows (a plain loop);
//  - it encodes the 256 x 256 pixels as PNG with Qt's encoder and default settings (the record carries the
//    rendering as PNG, made with an empty property set; the architecture puts every PNG encoding behind Qt's
//    image classes, and Qt's writer instantiates the image-format plugins on its first use in a process);
//  - it takes the SHA-256 of the PNG bytes, base64-encodes them (the record's form for binary data) and writes one
//    line with the two digests, the signature and the base64 text to standard output in one write;
//  - the parent reads the file back from offset 0, base64-decodes the PNG and checks its SHA-256 against the
//    digest the child printed (the one check of the record that costs work). It does not decode the PNG: the
//    probe's validation does not either.
// The line carries what the probe record carries; the JSON form of the record (sorted keys, typed fields), its field
// checks, the mode's host set-up and the deadline machinery of the wait are the probe's own cost.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "maintenance/SystemIconRuntimeRender.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace R = quillet::maintenance::QuilletSystemIconRuntime;

constexpr const char* kFloorFlag = "--floor-render";

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

std::string digestOf(const QByteArray& bytes) {
  return quillet::platform::sha256Hex(quillet::platform::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
}

QImage sourceIcon() {
  QImage icon(512, 512, QImage::Format_RGBA8888);
  icon.fill(QColor(40, 120, 200));
  return icon;
}

void renderProbeOnce(const R::ProbeOptions& options) {
  const R::RenderedImage image = R::freshRenderProbe(options);
  benchmark::DoNotOptimize(image.rgbaSHA256.data());
}

// The floor's child: scale, hash, sign, encode, print.
int floorChild() {
  const QImage surface = sourceIcon().scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const auto* pixels = surface.constBits();
  const auto rowBytes = static_cast<std::size_t>(surface.bytesPerLine());
  std::string line = quillet::platform::sha256Hex(quillet::platform::ByteView(pixels, rowBytes * 256));
  for (const int cy : {48, 208}) {
    for (const int cx : {48, 208}) {
      unsigned sums[3] = {0, 0, 0};
      for (int y = cy - 8; y < cy + 8; ++y)
        for (int x = cx - 8; x < cx + 8; ++x)
          for (int c = 0; c < 3; ++c) sums[c] += pixels[static_cast<std::size_t>(y) * rowBytes + 4 * x + c];
      for (const unsigned sum : sums) line += " " + std::to_string(sum / 256);
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !surface.save(&buffer, "PNG") || png.isEmpty()) return 70;
  line += " " + digestOf(png);
  line += " " + png.toBase64().toStdString() + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 70;
}

// The floor's parent: the unlinked file, the child, the wait, the read-back and the PNG digest check.
void floorRenderAndCheck(const fs::path& temporaryDirectory) {
  std::string path = (temporaryDirectory / "quillet-render-floor.XXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0 || ::unlink(path.c_str()) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  std::string program = self().string();
  std::string flag = kFloorFlag;
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) std::abort();
  std::string evidence(static_cast<std::size_t>(size), '\0');
  if (::pread(fd, evidence.data(), evidence.size(), 0) != size) std::abort();
  ::close(fd);
  // "<rgba digest> <12 signature values> <png digest> <base64 png>\n"
  const std::size_t base64At = evidence.rfind(' ') + 1;
  const std::string pngDigest = evidence.substr(base64At - 65, 64);
  const QByteArray png = QByteArray::fromBase64(
      QByteArray::fromRawData(evidence.data() + base64At, static_cast<qsizetype>(evidence.size() - base64At - 1)));
  if (png.isEmpty() || digestOf(png) != pngDigest) std::abort();
  benchmark::DoNotOptimize(evidence.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kFloorFlag) == 0) return floorChild();
  if (argc == 2 && std::strcmp(argv[1], R::kRenderProbeFlag) == 0) {
    R::RuntimeHost host(quillet::platform::Paths(fs::temp_directory_path(), fs::temp_directory_path()));
    host.environmentVariable = [](const char*) { return std::optional<std::string>(); };
    host.sysctlText = [](std::string_view) { return std::optional<std::string>(); };
    const R::ModeOutput output =
        R::renderProbeMode(host, [](const R::RuntimeHost&) { return sourceIcon(); }, [](const R::RuntimeHost&) {});
    if (::write(STDOUT_FILENO, output.standardOutput.data(), output.standardOutput.size()) < 0) return 70;
    return output.status;
  }
  // The probe has no size of its own: the command line gives the number of rounds (--rounds=20, the default).
  const auto rounds = quillet::bench::takeSizes(argc, argv, "rounds", {20}).front();
  R::ProbeOptions options;
  options.executable = self();
  options.temporaryDirectory = fs::temp_directory_path();
  const fs::path temporaryDirectory = options.temporaryDirectory;
  quillet::bench::runInterleaved(static_cast<int>(rounds), "fresh render probe", 1,
                                 [&] { renderProbeOnce(options); }, [&] { floorRenderAndCheck(temporaryDirectory); });
  quillet::bench::printSummary();
  return 0;
}
