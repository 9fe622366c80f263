/*
 * Builds the disk state and the child process that helper tests run against. TemporaryTree makes a
 * fresh directory under /tmp and deletes it on destruction, so paths taken from it are valid only
 * while it lives. writeFile and readFile move raw bytes, and runAsNobody runs a callback in a
 * forked child without root's ids.
 */
#include "HelperTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace quillet::helper::test {

// Puts n into the first eight hex digits: 1 gives 00000001-0000-4000-8000-000000000000, 36
// characters plus the terminator.
std::string uuidNumber(unsigned n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", n);
  return text;
}

std::string hexDigest(char fill) { return std::string(64, fill); }

TemporaryTree::TemporaryTree() {
  char pattern[] = "/tmp/quillet-helper-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  ::chmod(root_.c_str(), 0755);
  makeDirectory("Library/Application Support", 0755);
}

TemporaryTree::~TemporaryTree() {
  std::error_code error;
  std::filesystem::remove_all(root_, error);
}

// Errors from mkdir are ignored, so levels that already exist are kept. The mode goes to the last
// level alone, by chmod, which the umask can't narrow.
std::filesystem::path TemporaryTree::makeDirectory(const std::filesystem::path& relative, mode_t mode) const {
  std::filesystem::path path = root_;
  for (const auto& part : relative) {
    path /= part;
    ::mkdir(path.c_str(), 0755);
  }
  ::chmod(path.c_str(), mode);
  return path;
}

UniqueFd TemporaryTree::open(const std::filesystem::path& relative) const {
  return UniqueFd(::open((root_ / relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void writeFile(const std::filesystem::path& path, platform::ByteView bytes, mode_t mode, uid_t owner, gid_t group) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write");
  // Without root a failed owner change is tolerated. The mode is set afterwards because chown can
  // clear set-id bits and the umask narrows the mode given to open.
  if (::fchown(fd, owner, group) != 0 && ::geteuid() == 0) throw std::runtime_error("fchown failed");
  ::fchmod(fd, mode);
  ::close(fd);
}

void writeFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  writeFile(path, platform::byteView(text), mode);
}

platform::Bytes readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(stream), {});
}

std::vector<std::string> directoryNames(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

platform::Bytes validUnit(std::uint8_t fill) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = 1;
  image.logicalHeight = 1;
  image.scale = 1;
  image.pixels = platform::Bytes{fill, fill, fill, 0xFF};
  return platform::storeunit::makeTabulatedUnit(0, 1, image);
}

// The result travels as an exit status, so its low 8 bits return: 256 reads as 0. 121 means the
// ids could not be dropped, 123 that body threw, 124 that a signal ended the child.
int runAsNobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // Group first: once the uid is given up, the process may no longer change its gid.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(121);
    int status = 122;
    try {
      status = body();
    } catch (...) {
      status = 123;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
}

void waitUntilSettled(const std::filesystem::path& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const auto since = [](const timespec& time) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  };
  // ctime counts too, since chmod or chown moves it without touching mtime. A last change at
  // 10.500 s is waited out until 11.510 s.
  std::this_thread::sleep_until(std::max(since(status.st_mtim), since(status.st_ctim)) +
                                std::chrono::milliseconds(1010));
}

}  // namespace quillet::helper::test
