// One fresh render probe, as the self-test takes it for every judgement: an unlinked output file, a child of
// this same program in render-probe mode (it renders a 512 x 512 icon at 256 x 256 and prints the probe record;
// the laboratory checks are left out), the wait, the read-back, decode and validation. Printed beside its floor:
// spawning the same program with a mode that exits at once and waiting for it. The two alternate, --rounds=20
// (the default) rounds of each.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "maintenance/SystemIconRuntimeRender.h"
#include "platform/Paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace R = quillet::maintenance::QuilletSystemIconRuntime;

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

void renderProbeOnce(const R::ProbeOptions& options) {
  const R::RenderedImage image = R::freshRenderProbe(options);
  benchmark::DoNotOptimize(image.rgbaSHA256.data());
}

void floorSpawnAndWait() {
  std::string program = self().string();
  std::string flag = "--exit-at-once";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--exit-at-once") == 0) return 0;
  if (argc == 2 && std::strcmp(argv[1], R::kRenderProbeFlag) == 0) {
    R::RuntimeHost host(quillet::platform::Paths(fs::temp_directory_path(), fs::temp_directory_path()));
    host.environmentVariable = [](const char*) { return std::optional<std::string>(); };
    host.sysctlText = [](std::string_view) { return std::optional<std::string>(); };
    const R::ModeOutput output = R::renderProbeMode(
        host,
        [](const R::RuntimeHost&) {
          QImage icon(512, 512, QImage::Format_RGBA8888);
          icon.fill(QColor(40, 120, 200));
          return icon;
        },
        [](const R::RuntimeHost&) {});
    if (::write(STDOUT_FILENO, output.standardOutput.data(), output.standardOutput.size()) < 0) return 70;
    return output.status;
  }
  // The probe has no size of its own: the command line gives the number of rounds (--rounds=20, the default).
  const auto rounds = quillet::bench::takeSizes(argc, argv, "rounds", {20}).front();
  R::ProbeOptions options;
  options.executable = self();
  options.temporaryDirectory = fs::temp_directory_path();
  quillet::bench::runInterleaved(static_cast<int>(rounds), "fresh render probe", 1,
                                 [&] { renderProbeOnce(options); }, [] { floorSpawnAndWait(); });
  quillet::bench::printSummary();
  return 0;
}
