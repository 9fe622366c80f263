// Moving a dropped item into a folder without replacing anything: on one file system (rename without
// replacing), across file systems (a tmpfs in /dev/shm against the test's temporary directory: copy, sync,
// publish without replacing, then remove the source), the refusals, and a kill and a power cut of both disks at
// every write, sync, rename and unlink of the cross-device road (tests/tools/crashprobe.sh) after which nothing is
// lost and the next move works, and a kill or a power cut at every point of the rename on one file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/SafeMove.h"
#include "support/ScopedEnvironment.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using Status = SafeMoveOutcome::Status;

fs::path makeTemporary(const fs::path& base, const char* stem) {
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

class Scratch {
 public:
  explicit Scratch(const fs::path& base) : path_(makeTemporary(base, "safe-move")) {}
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything under a folder as "relative path: kind or contents" lines, sorted (temporary leftovers included).
std::string describe(const fs::path& root) {
  std::vector<std::string> lines;
  if (!fs::exists(fs::symlink_status(root))) return "<absent>";
  if (!fs::is_directory(fs::symlink_status(root))) return read(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    const std::string relative = fs::relative(it->path(), root).string();
    if (fs::is_symlink(status)) {
      lines.push_back(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      lines.push_back(relative + "/");
    } else if (!fs::is_regular_file(status)) {
      lines.push_back(relative + " (special)");  // never opened: a FIFO would block the reader
    } else {
      lines.push_back(relative + ": " + read(it->path()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::ostringstream out;
  for (const std::string& line : lines) out << line << "\n";
  return out.str();
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

dev_t deviceOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) std::abort();
  return status.st_dev;
}

// A small tree: two files, a nested folder, a link, modes and a modification time to keep.
void makeTree(const fs::path& root) {
  fs::create_directories(root / "Nested");
  write(root / "one.txt", "first file");
  write(root / "Nested" / "two.bin", std::string("\0\1\2binary", 9));
  fs::create_symlink("one.txt", root / "link");
  fs::permissions(root / "one.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, (root / "one.txt").c_str(), times, 0);
}

// ---- one file system ----

TEST(SafeMove, RenamesOnOneFileSystemAndNeverReplaces) {
  Scratch scratch(::testing::TempDir());
  const fs::path source = scratch.path() / "From" / "report.txt";
  const fs::path folder = scratch.path() / "Into";
  fs::create_directories(source.parent_path());
  fs::create_directories(folder);
  write(source, "moved text");

  const SafeMoveOutcome moved = moveItemWithoutReplacing(source.string(), folder.string());
  EXPECT_EQ(moved.status, Status::moved);
  EXPECT_EQ(moved.target, (folder / "report.txt").string());
  EXPECT_EQ(read(folder / "report.txt"), "moved text");
  EXPECT_FALSE(fs::exists(source));

  // Onto an existing name: refused with EEXIST, both items intact (a file and a folder).
  write(source, "second");
  const SafeMoveOutcome refused = moveItemWithoutReplacing(source.string(), folder.string());
  EXPECT_EQ(refused.status, Status::alreadyExists);
  EXPECT_EQ(refused.error.code, EEXIST);
  EXPECT_EQ(read(source), "second");
  EXPECT_EQ(read(folder / "report.txt"), "moved text");

  fs::create_directories(scratch.path() / "From" / "Sub");
  fs::create_directories(folder / "Sub");
  write(folder / "Sub" / "kept", "kept");
  EXPECT_EQ(moveItemWithoutReplacing((scratch.path() / "From" / "Sub").string(), folder.string()).status,
            Status::alreadyExists);
  EXPECT_EQ(read(folder / "Sub" / "kept"), "kept");  // an empty folder never replaces a folder either
}

TEST(SafeMove, RefusesWhatCannotBeMoved) {
  Scratch scratch(::testing::TempDir());
  const fs::path folder = scratch.path() / "Folder";
  fs::create_directories(folder / "Inner");
  const struct {
    std::string source;
    std::string destination;
    int code;
  } cases[] = {
      {(scratch.path() / "missing").string(), folder.string(), ENOENT},
      {folder.string(), (folder / "Inner").string(), EINVAL},  // a folder into itself
      {folder.string(), folder.string(), EINVAL},
      {"relative.txt", folder.string(), EINVAL},
      {"/", folder.string(), EINVAL},
  };
  for (const auto& c : cases) {
    const SafeMoveOutcome outcome = moveItemWithoutReplacing(c.source, c.destination);
    EXPECT_EQ(outcome.status, Status::failed) << c.source;
    EXPECT_EQ(outcome.error.code, c.code) << c.source;
    EXPECT_EQ(outcome.error.description, std::string(std::strerror(c.code))) << c.source;
  }
  EXPECT_TRUE(fs::is_directory(folder / "Inner"));
}

// ---- across file systems ----

class SafeMoveAcrossDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(deviceOf("/dev/shm"), deviceOf(::testing::TempDir()))
        << "the cross-device cases need /dev/shm and the temporary directory on different file systems";
  }
  Scratch from_{"/dev/shm"};
  Scratch into_{::testing::TempDir()};
};

TEST_F(SafeMoveAcrossDevices, CopiesTheTreeWithItsMetadataThenRemovesTheSource) {
  const fs::path source = from_.path() / "Project";
  makeTree(source);
  const bool attributes = ::setxattr((source / "one.txt").c_str(), "user.com.apple.FinderInfo", "icon", 4, 0) == 0;
  const std::string before = describe(source);

  const SafeMoveOutcome outcome = moveItemWithoutReplacing(source.string(), into_.path().string());
  ASSERT_EQ(outcome.status, Status::moved) << outcome.error.description;
  const fs::path target = into_.path() / "Project";
  EXPECT_EQ(describe(target), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  EXPECT_EQ(entries(into_.path()), std::vector<std::string>{"Project"});  // no temporary left
  struct stat status {};
  ASSERT_EQ(::stat((target / "one.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_TRUE(fs::is_symlink(target / "link"));
  if (attributes) {
    char value[8] = {};
    EXPECT_EQ(::getxattr((target / "one.txt").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "icon");
  } else {
    // tmpfs of this kernel takes no user attributes; the copy of attributes is covered by the forced copy below.
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
}

TEST_F(SafeMoveAcrossDevices, RefusesAnExistingNameAndLeavesBothComplete) {
  write(from_.path() / "a.txt", "incoming");
  write(into_.path() / "a.txt", "already here");
  const SafeMoveOutcome outcome = moveItemWithoutReplacing((from_.path() / "a.txt").string(), into_.path().string());
  EXPECT_EQ(outcome.status, Status::alreadyExists);
  EXPECT_EQ(read(from_.path() / "a.txt"), "incoming");
  EXPECT_EQ(read(into_.path() / "a.txt"), "already here");
  EXPECT_EQ(entries(into_.path()), std::vector<std::string>{"a.txt"});
}

TEST_F(SafeMoveAcrossDevices, RefusesSpecialFilesBeforeWritingAnything) {
  const fs::path source = from_.path() / "WithPipe";
  makeTree(source);
  ASSERT_EQ(::mkfifo((source / "Nested" / "pipe").c_str(), 0600), 0);
  const std::string before = describe(source);
  const SafeMoveOutcome outcome = moveItemWithoutReplacing(source.string(), into_.path().string());
  EXPECT_EQ(outcome.status, Status::failed);
  EXPECT_EQ(outcome.error.code, ENOTSUP);
  EXPECT_EQ(describe(source), before);
  EXPECT_TRUE(entries(into_.path()).empty());
}

TEST(SafeMove, TheForcedCopyOnOneFileSystemKeepsAttributes) {
  Scratch scratch(::testing::TempDir());
  const fs::path source = scratch.path() / "From" / "Project";
  makeTree(source);
  ASSERT_EQ(::setxattr((source / "one.txt").c_str(), "user.com.apple.FinderInfo", "icon", 4, 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(::setxattr(source.c_str(), "user.com.apple.ResourceFork", "png", 3, 0), 0);
  const std::string before = describe(source);
  fs::create_directories(scratch.path() / "Into");
  const SafeMoveOutcome outcome =
      moveItemWithoutReplacing(source.string(), (scratch.path() / "Into").string(), SafeMoveOptions{true});
  ASSERT_EQ(outcome.status, Status::moved) << outcome.error.description;
  const fs::path target = scratch.path() / "Into" / "Project";
  EXPECT_EQ(describe(target), before);
  EXPECT_FALSE(fs::exists(source));
  char value[8] = {};
  EXPECT_EQ(::getxattr((target / "one.txt").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 4);
  EXPECT_EQ(::getxattr(target.c_str(), "user.com.apple.ResourceFork", value, sizeof value), 3);
}

// ---- kill at every point of the cross-device road ----

// QUILLET_SAFE_MOVE_DRIVER="<step>:<source folder>:<destination folder>" runs one step and exits with its answer:
// "move" moves <source>/Project; "check" passes when nothing is lost; "fresh" moves a new file across and must
// succeed.
constexpr char kExpectedTree[] = "Nested/\nNested/two.bin: \0\1\2binary\none.txt: first file\n";

// Whether every line of part is a line of whole (both "describe" listings).
bool isPartOf(const std::string& part, const std::string& whole) {
  std::istringstream lines(part);
  for (std::string line; std::getline(lines, line);) {
    if (("\n" + whole).find("\n" + line + "\n") == std::string::npos) return false;
  }
  return true;
}

// What a move may leave when it was stopped anywhere (killed, or the power of both disks cut): the copy goes under
// its name only whole and durable, and only then does the source go. So either nothing is published and the source
// is whole, or the published copy is whole and beside it is the whole source (its removal not begun, or undone by
// the cut), what a kill in its removal left of it, or nothing. Never neither, never a partial copy under the name.
int checkMove(const fs::path& from, const fs::path& into) {
  const std::string expected(kExpectedTree, sizeof kExpectedTree - 1);
  const bool published = fs::exists(fs::symlink_status(into / "Project"));
  const bool source = fs::exists(fs::symlink_status(from / "Project"));
  if (!published) return source && describe(from / "Project") == expected ? 0 : 3;
  if (describe(into / "Project") != expected) return 2;
  if (source && (!fs::is_directory(fs::symlink_status(from / "Project")) ||
                 !isPartOf(describe(from / "Project"), expected))) {
    return 5;
  }
  return 0;
}

int runDriverStep(const std::string& step, const fs::path& from, const fs::path& into) {
  if (step == "move") {
    const SafeMoveOutcome outcome = moveItemWithoutReplacing((from / "Project").string(), into.string());
    return outcome.status == Status::moved ? 0 : 1;
  }
  if (step == "check") return checkMove(from, into);
  if (step == "fresh") {
    write(from / "fresh.txt", "fresh");
    const SafeMoveOutcome outcome = moveItemWithoutReplacing((from / "fresh.txt").string(), into.string());
    return outcome.status == Status::moved && read(into / "fresh.txt") == "fresh" ? 0 : 4;
  }
  return 9;
}

// The sweep's check on each state a stopped move could leave, allowed or not (a suite of its own: the sweeps run
// this program with a filter on theirs).
TEST(SafeMoveSweepCheck, AcceptsExactlyWhatAStoppedMoveMayLeave) {
  enum class Item { absent, whole, emptyFolder, withoutNested, withoutOneFile, changed, aFile, withExtra };
  const auto make = [](const fs::path& at, Item item) {
    if (item == Item::absent) return;
    if (item == Item::aFile) return write(at, "first file");
    fs::create_directories(at);
    if (item == Item::emptyFolder) return;
    if (item != Item::withoutNested) {
      fs::create_directories(at / "Nested");
      write(at / "Nested" / "two.bin", std::string("\0\1\2binary", 9));
    }
    if (item != Item::withoutOneFile) write(at / "one.txt", item == Item::changed ? "other text" : "first file");
    if (item == Item::withExtra) write(at / "extra", "x");
  };
  const struct {
    const char* name;
    Item source;
    Item published;
    bool allowed;
  } rows[] = {
      {"nothing published, the source whole", Item::whole, Item::absent, true},
      {"neither", Item::absent, Item::absent, false},
      {"nothing published, the source partly removed", Item::withoutOneFile, Item::absent, false},
      {"both whole (the removal not begun, or undone by the cut)", Item::whole, Item::whole, true},
      {"the copy whole, the source partly removed", Item::withoutNested, Item::whole, true},
      {"the copy whole, the source's folder left empty", Item::emptyFolder, Item::whole, true},
      {"the copy whole, the source gone", Item::absent, Item::whole, true},
      {"a partial copy under the name", Item::whole, Item::withoutOneFile, false},
      {"a partial copy under the name, the source gone", Item::absent, Item::withoutNested, false},
      {"a copy with more than the source", Item::absent, Item::withExtra, false},
      {"a copy whose file differs", Item::absent, Item::changed, false},
      {"beside the copy a changed source", Item::changed, Item::whole, false},
      {"beside the copy a file where the source folder was", Item::aFile, Item::whole, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch(::testing::TempDir());
    fs::create_directories(scratch.path() / "From");
    fs::create_directories(scratch.path() / "Into");
    make(scratch.path() / "From" / "Project", row.source);
    make(scratch.path() / "Into" / "Project", row.published);
    EXPECT_EQ(checkMove(scratch.path() / "From", scratch.path() / "Into") == 0, row.allowed);
  }
}

// With QUILLET_SAFE_MOVE_DRIVER set, this program runs one driver step and exits before any test starts.
void runDriverStepWhenAsked() {
  if (const char* driver = std::getenv("QUILLET_SAFE_MOVE_DRIVER")) {
    const std::string text = driver;
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    std::_Exit(second == std::string::npos
                   ? 9
                   : runDriverStep(text.substr(0, first), text.substr(first + 1, second - first - 1),
                                   text.substr(second + 1)));
  }
}

// The sweep of moving <from>/Project into <into>, every point also a power cut of <cut> (folders separated by ":",
// each a disk of its own), and so is its end.
void sweepMove(const fs::path& from, const fs::path& into, const std::string& cut) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto step = [&](const std::string& name) {
    return "QUILLET_SAFE_MOVE_DRIVER='" + name + ":" + from.string() + ":" + into.string() + "' '" +
           self + "' --gtest_filter=SafeMoveCrash.* >/dev/null 2>&1";
  };
  const std::string setup = "rm -rf '" + from.string() + "'/* '" + into.string() + "'/* '" +
                            into.string() + "'/.quillet-move-* && mkdir -p '" + from.string() +
                            "/Project/Nested' && printf 'first file' > '" + from.string() +
                            "/Project/one.txt' && printf '\\000\\001\\002binary' > '" + from.string() +
                            "/Project/Nested/two.bin'";
  const std::string verify = step("check") + " && " + step("fresh");
  testsupport::ScopedEnvironment sweep;
  sweep.set("QUILLET_PROBE_SETUP", setup);
  sweep.set("QUILLET_PROBE_ACTION", step("move"));
  sweep.set("QUILLET_PROBE_VERIFY", verify);
  sweep.set("CRASHPROBE_POWER_CUT", cut);
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string command = "bash '" + probe +
                              "' \"$QUILLET_PROBE_SETUP\" \"$QUILLET_PROBE_ACTION\" \"$QUILLET_PROBE_VERIFY\" "
                              "write,fsync,mkdir,mkdirat,renameat2,unlinkat 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t count = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no point to kill at";
}

TEST(SafeMoveCrash, AKillOrAPowerCutOfBothDisksAtAnyPointOfTheCrossDeviceMoveLosesNothing) {
  runDriverStepWhenAsked();
  Scratch from("/dev/shm");
  Scratch into(::testing::TempDir());
  ASSERT_NE(deviceOf(from.path()), deviceOf(into.path()));
  // Every point is also a power cut of both disks at once, each losing what was not synced on it, and so is the end
  // of the move: the copy and the folder entries that publish it must be synced, and so must the source's removal.
  sweepMove(from.path(), into.path(), from.path().string() + ":" + into.path().string());
}

// The rename on one file system: a power cut covers both folders, and once the move has answered, the item is
// durable in the destination and gone from the source (both folders synced).
TEST(SafeMoveCrash, AKillOrAPowerCutAtAnyPointOfTheMoveOnOneFileSystemLosesNothing) {
  runDriverStepWhenAsked();
  Scratch scratch(::testing::TempDir());
  fs::create_directories(scratch.path() / "From");
  fs::create_directories(scratch.path() / "Into");
  sweepMove(scratch.path() / "From", scratch.path() / "Into", scratch.path().string());
}

}  // namespace
}  // namespace quillet::platform
