/*
 * Gives each test a scratch folder with a unique name, fills it with files, folders and repeatable
 * images, and removes it afterwards. The item makers build their paths on dir, so SetUp has to
 * come first. Commands and the forked child report back through their exit status.
 */
#include "FinderTestSupport.h"

#include <QBuffer>
#include <QByteArray>

#include <array>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/Xattr.h"

namespace quillet::finder::testing {

namespace fs = std::filesystem;

void XattrDirectoryTest::SetUp() {
  const fs::path base = fs::temp_directory_path() / ("quillet-finder-" + platform::makeUUIDString());
  fs::create_directories(base);
  // Others may enter (unprivileged children need to reach their own items).
  fs::permissions(base, fs::perms::all);
  // Set before the check below, so that TearDown also removes the folder of a skipped test.
  dir = base;
  if (!platform::xattr::isSupported(dir.string())) {
    GTEST_SKIP() << "The file system under " << dir << " does not support user extended attributes.";
  }
}

void XattrDirectoryTest::TearDown() {
  std::error_code ignored;
  if (!dir.empty()) fs::remove_all(dir, ignored);
}

std::string XattrDirectoryTest::makeFile(const std::string& name, const std::string& content) {
  const fs::path path = dir / name;
  std::ofstream(path) << content;
  return path.string();
}

std::string XattrDirectoryTest::makeFolder(const std::string& name) {
  const fs::path path = dir / name;
  fs::create_directories(path);
  return path.string();
}

QImage patternImage(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each channel wraps at 256, and the pixels depend only on position and seed. With seed 1,
      // pixel (5, 0) is red 35 + 31 = 66, green 17, blue 5 ^ 0 ^ 1 = 4.
      image.setPixel(x, y, qRgba((x * 7 + seed * 31) & 0xFF, (y * 13 + seed * 17) & 0xFF, (x ^ y ^ seed) & 0xFF, 255));
    }
  }
  return image;
}

platform::Bytes pngBytes(const QImage& image, int quality) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG", quality);
  return platform::Bytes(encoded.begin(), encoded.end());
}

std::string writePNGFile(const fs::path& path, const QImage& image) {
  const platform::Bytes png = pngBytes(image);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
  return path.string();
}

std::optional<std::string> runCommand(const std::string& command) {
  ::quillet::testsupport::ShellResult result = ::quillet::testsupport::runShell(command);
  if (result.status != 0) return std::nullopt;
  return std::move(result.output);
}

bool toolAvailable(const std::string& tool) {
  return runCommand("command -v " + tool + " >/dev/null 2>&1").has_value();
}

bool runAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The group is dropped before the user, because without root the group could no longer be
  // changed. A parent that is not root keeps its own user. _exit leaves without running the exit
  // handlers inherited from the test program.
  if (pid == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed, as does exit status 100 for a failed change of
  // user.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void pythonSetFinderInfo(const std::string& path, const platform::Bytes& bytes) {
  std::string hex = platform::hexString(platform::ByteView(bytes));
  // Path and bytes travel as arguments, not inside the Python text, so only shell quoting is
  // needed.
  const std::string command = "python3 -c \"import os,sys; os.setxattr(sys.argv[1], 'user.com.apple.FinderInfo', "
                              "bytes.fromhex(sys.argv[2]), follow_symlinks=False)\" " +
                              shellQuote(path) + " " + shellQuote(hex.empty() ? "" : hex);
  ASSERT_TRUE(runCommand(command).has_value()) << command;
}

}  // namespace quillet::finder::testing
