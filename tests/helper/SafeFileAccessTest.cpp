/*
 * Exercises file access for the icon cache helper against real files in a temporary tree: walking
 * a protected path to a descriptor, reading under a byte cap, listing a directory and publishing
 * by name. The descriptor tests take a directory from the tree, pass names relative to it, and
 * check the result or the refusal's code and often its text. A shared read hook lets a test alter
 * a file partway through a read and count reads that reach the file. The digest memo is shared
 * too, so the order in which scopes, loans and suspensions open and close decides where answers
 * come from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "HelperTestSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "platform/Crypto.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper::test {
namespace {

// Returns once the file's last modification and status change are a second old (the memo's "settled"), by the
// file's own timestamps: the wait ends with the event, whatever the machine's load.
void waitUntilSettled(const std::filesystem::path& path) {
  // An ASSERT inside a helper returns from the helper, which is why this one must return void.
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
  const auto stamp = [](const struct timespec& time) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  };
  // The later of the two stamps counts: a file modified at 10.2 s whose status changed at 10.5 s
  // is settled at 11.5 s. The loop looks at the clock again after each sleep, so an early wake-up
  // or a clock set back does not end the wait too soon.
  const auto settled = std::max(stamp(status.st_mtim), stamp(status.st_ctim)) + std::chrono::seconds(1);
  while (std::chrono::system_clock::now() < settled) std::this_thread::sleep_until(settled);
}

// Builds the expected text independently of the failure class, with the error text taken from
// strerror so that no platform wording is fixed here. On Linux posixMessage("x", EACCES) ends in
// "(errno 13).".
std::string posixMessage(const std::string& operation, int errorNumber) {
  return "Could not " + operation + ": " + std::strerror(errorNumber) + " (errno " + std::to_string(errorNumber) + ").";
}

TEST(IconCacheStoreFailure, PosixFailureNamesTheOperationTheErrnoTextAndItsNumber) {
  auto failure = IconCacheStoreFailure::posixFailure(56, "open an icon cache file", ENOENT);
  EXPECT_EQ(failure.code(), 56);
  EXPECT_EQ(failure.message(), std::string("Could not open an icon cache file: ") + std::strerror(ENOENT) + " (errno 2).");
  // With no error number passed, the failure takes the current errno. It is therefore set directly
  // before the call, as any library call in between could change it.
  errno = EACCES;
  EXPECT_EQ(IconCacheStoreFailure::posixFailure(1, "x").message(), posixMessage("x", EACCES));
}

TEST(IconCacheStoreFailure, BridgesToTheStoreDomainWithTheMessageReplacingAnyDescriptionKey) {
  // The user info brings a description of its own, "old", which must lose to the failure's
  // message, while the overlap list must come through untouched.
  IconCacheStoreFailure failure(98, "Overlap.", {{"NSLocalizedDescription", "old"}, {kOverlappingEntryUUIDsKey, {kUUID1}}});
  platform::Error error = failure.toError();
  EXPECT_EQ(error.domain, "orvex.Quillet.IconCacheStore");
  EXPECT_EQ(error.code, 98);
  EXPECT_EQ(error.description, "Overlap.");
  EXPECT_EQ(error.userInfo["NSLocalizedDescription"], "Overlap.");
  // The key is spelled out here although the constant was used to store it, so changing the
  // constant's value fails the test.
  EXPECT_EQ(error.userInfo["QuilletOverlappingEntryUUIDs"], nlohmann::json::array({kUUID1}));
}

TEST(SafeFilename, RejectsEmptyDotsSlashesAndNul) {
  // The explicit length 3 keeps the NUL inside the view. Built from the pointer alone, the view
  // would end at the NUL and the name tested would be "a".
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) EXPECT_FALSE(isSafeFilename(name)) << name;
  // Only the exact names "." and ".." are special: three dots, a leading dot and non-ASCII letters
  // are all accepted.
  for (std::string_view name : {std::string_view("..."), std::string_view(".hidden"), std::string_view("ü.isdata")}) EXPECT_TRUE(isSafeFilename(name)) << name;
}

// Gives each test a new tree, since the framework constructs the fixture afresh for each one. Root
// is required because the tests give files to user 65534 and expect user 0 to own the rest.
class ProtectedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
  TemporaryTree tree;
};

TEST_F(ProtectedDirectoryTest, WalksCleanDoubledAndTrailingSlashesToTheSameDirectory) {
  struct stat expected {};
  ASSERT_EQ(::stat(tree.applicationSupport().c_str(), &expected), 0);
  // The second form starts with three slashes and ends with two, so empty components at either end
  // must be skipped without changing which directory is reached.
  for (std::string path : {tree.applicationSupport().string(), "//" + tree.applicationSupport().string() + "//"}) {
    UniqueFd fd = openProtectedDirectory(path, 0);
    struct stat actual {};
    ASSERT_EQ(::fstat(fd.get(), &actual), 0);
    EXPECT_EQ(actual.st_ino, expected.st_ino) << path;
  }
  // The root path has no components to walk, so the starting directory itself must come back.
  UniqueFd root = openProtectedDirectory("/", 0);
  struct stat rootStatus {};
  ::fstat(root.get(), &rootStatus);
  struct stat realRoot {};
  ::stat("/", &realRoot);
  EXPECT_EQ(rootStatus.st_ino, realRoot.st_ino);
}

TEST_F(ProtectedDirectoryTest, RefusesRelativePathsSymlinksAndUnsafeComponents) {
  EXPECT_STORE_FAILURE(openProtectedDirectory("tmp", 0), 39, "A protected directory path must be absolute.");
  // A symbolic link on the walk, to whatever it points at, is never followed and is reported as such (ELOOP,
  // although Linux's own open says ENOTDIR); a plain file in the way is not a directory.
  ASSERT_EQ(::symlink(tree.applicationSupport().c_str(), (tree.root() / "link").c_str()), 0);
  // The target does not exist, yet ELOOP is expected below and not ENOENT: the link itself is
  // judged, before anything it points at is looked up.
  ASSERT_EQ(::symlink("nowhere", (tree.root() / "dangling").c_str()), 0);
  { std::ofstream((tree.root() / "file").string()) << "x"; }
  ASSERT_EQ(::symlink((tree.root() / "file").c_str(), (tree.root() / "fileLink").c_str()), 0);
  // The error belongs to the component that stops the walk. A link to a plain file counts as a
  // link (ELOOP), and the plain file itself as a non-directory (ENOTDIR).
  const struct {
    const char* name;
    int error;
  } walks[] = {{"link", ELOOP}, {"dangling", ELOOP}, {"fileLink", ELOOP}, {"file", ENOTDIR}};
  // Each name is tried as the last component and again with "inner" below it. Both messages must
  // name the component that stopped the walk, so "inner" never appears in them.
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.name);
    EXPECT_STORE_FAILURE(openProtectedDirectory((tree.root() / walk.name).string(), 0), 41,
                         posixMessage(std::string("open the protected directory ") + walk.name, walk.error));
    EXPECT_STORE_FAILURE(openProtectedDirectory((tree.root() / walk.name / "inner").string(), 0), 41,
                         posixMessage(std::string("open the protected directory ") + walk.name, walk.error));
  }
  EXPECT_STORE_FAILURE(openProtectedDirectory((tree.root() / "absent").string(), 0), 41,
                       posixMessage("open the protected directory absent", ENOENT));

  const std::string unsafe = "A protected path component has unsafe ownership or permissions.";
  // A world-writable directory with the sticky bit may be passed through on the way to another, as
  // /tmp is, but is refused as the destination itself. Without that bit, the directory "open"
  // below is refused even on the way.
  auto sticky = tree.makeDirectory("sticky", 01777);
  tree.makeDirectory("sticky/inner", 0755);
  EXPECT_NO_THROW(openProtectedDirectory((sticky / "inner").string(), 0));
  EXPECT_STORE_FAILURE(openProtectedDirectory(sticky.string(), 0), 43, unsafe);
  auto worldWritable = tree.makeDirectory("open", 0777);
  tree.makeDirectory("open/inner", 0755);
  EXPECT_STORE_FAILURE(openProtectedDirectory((worldWritable / "inner").string(), 0), 43, unsafe);
  // Group write alone is accepted: mode 0775 passes as the destination where 01777 did not.
  auto groupWritable = tree.makeDirectory("group", 0775);
  EXPECT_NO_THROW(openProtectedDirectory(groupWritable.string(), 0));
  auto foreign = tree.makeDirectory("foreign", 0755);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_STORE_FAILURE(openProtectedDirectory(foreign.string(), 0), 43, unsafe);
  EXPECT_NO_THROW(openProtectedDirectory(foreign.string(), 65534));  // the final owner may differ
  // The leeway for another owner covers the destination only as the caller names it: with owner 0
  // expected, a directory of user 65534 on the way to "inner" stops the walk.
  tree.makeDirectory("foreign/inner", 0755);
  EXPECT_STORE_FAILURE(openProtectedDirectory((foreign / "inner").string(), 0), 43, unsafe);
  writeFile(tree.root() / "file", "x");
  EXPECT_STORE_FAILURE_CODE(openProtectedDirectory((tree.root() / "file").string(), 0), 41);  // ENOTDIR
}

class BoundedReadTest : public ProtectedDirectoryTest {
 protected:
  // The hook outlives a test, but the context it points to is a local of the test body. Clearing
  // it here also covers a body that an ASSERT left early.
  void TearDown() override { testing::setBoundedReadHook(nullptr, nullptr); }
};

// A read judged by a status taken moments before (an ownership scan's stamp) answers as a read that inspects the name
// itself, refusal for refusal; a file replaced since is refused as changed, and a name removed since reads as absent.
TEST_F(BoundedReadTest, AReadJudgedByAGivenStatusAnswersAsAnInspectingRead) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "f", "bytes");
  // At 200 bytes this is over the cap of 100 used below, whereas "f" with its 5 bytes is well
  // under it.
  writeFile(dir / "big", std::string(200, 'b'));
  writeFile(dir / "foreign", platform::byteView("x"), 0600, 65534, 65534);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Folds the three possible results (bytes, absence, refusal) into one string, so that two reads
  // can be compared whole, including the wording of a refusal.
  const auto outcome = [&](auto&& read) {
    try {
      const auto result = read();
      return result ? "read " + platform::stringFromBytes(result->bytes) : std::string("absent");
    } catch (const IconCacheStoreFailure& failure) {
      return std::to_string(failure.code()) + " " + failure.message();
    }
  };
  for (const char* name : {"f", "big", "foreign", "link", "fifo"}) {
    // The flag says whether root must own the file. "foreign" is refused with it and read without
    // it, so both answers are compared for that name.
    for (const bool root : {true, false}) {
      struct stat status {};
      // Without AT_SYMLINK_NOFOLLOW the status for "link" would be that of "f", and the given
      // status would no longer describe the name being read.
      ASSERT_EQ(::fstatat(fd.get(), name, &status, AT_SYMLINK_NOFOLLOW), 0) << name;
      EXPECT_EQ(outcome([&] { return readBoundedIconCacheFileOnce(name, fd.get(), 100, root, status); }),
                outcome([&] { return readBoundedIconCacheFileOnce(name, fd.get(), 100, root); }))
          << name << " root " << root;
    }
  }
  struct stat status {};
  ASSERT_EQ(::fstatat(fd.get(), "f", &status, AT_SYMLINK_NOFOLLOW), 0);
  // The new file is made while the old one still exists, so the two cannot share an inode number.
  // Both hold 5 bytes ("bytes" and "other"), so the size cannot give the change away.
  writeFile(dir / "f.new", "other");
  ASSERT_EQ(::rename((dir / "f.new").c_str(), (dir / "f").c_str()), 0);
  EXPECT_STORE_FAILURE(readBoundedIconCacheFileOnce("f", fd.get(), 100, true, status), 58,
                       "An icon cache file changed while it was being opened.");
  ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
  // The stale status does not turn a missing name into a "changed" refusal: absence is reported as
  // an empty result.
  EXPECT_FALSE(readBoundedIconCacheFileOnce("f", fd.get(), 100, true, status));
}

TEST_F(BoundedReadTest, ReadsExactlyTheCapAndRefusesOneByteMoreBeforeOpening) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "f", std::string(100, 'x'));
  writeFile(dir / "empty", "");
  EXPECT_EQ(readBoundedIconCacheFile("f", fd.get(), 100, true)->size(), 100u);
  // An empty file gives a value holding no bytes, an absent one no value at all. Callers can tell
  // them apart only by testing the optional before its contents.
  EXPECT_TRUE(readBoundedIconCacheFile("empty", fd.get(), 100, true)->empty());
  EXPECT_FALSE(readBoundedIconCacheFile("absent", fd.get(), 100, true).has_value());
  const std::string unsafe = "An icon cache file has unsafe ownership, type, or size.";
  // Each refusal names the file and what is wrong with it.
  auto named = [&](const char* name, const std::string& detail) {
    return unsafe + " " + (dir / name).string() + detail;
  };
  // The cap is inclusive: the same 100 bytes that were read under a cap of 100 are refused under
  // 99.
  EXPECT_STORE_FAILURE(readBoundedIconCacheFile("f", fd.get(), 99, true), 55,
                       named("f", " holds 100 bytes, more than the 99 it may hold; it was left in place."));
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  EXPECT_STORE_FAILURE(readBoundedIconCacheFile("link", fd.get(), 100, true), 55,
                       named("link", " is a symbolic link, not a regular file; it was left in place."));
  // Though "." names an existing directory, the answer is the filename refusal, code 53, and not
  // the wrong-type refusal, code 55, that "sub" gets below.
  EXPECT_STORE_FAILURE(readBoundedIconCacheFile(".", fd.get(), 100, true), 53, "An unsafe icon cache filename was rejected.");
  tree.makeDirectory("d/sub");
  EXPECT_STORE_FAILURE(readBoundedIconCacheFile("sub", fd.get(), 100, true), 55,
                       named("sub", " is a directory, not a regular file; it was left in place."));
  writeFile(dir / "foreign", platform::byteView("x"), 0600, 65534, 65534);
  EXPECT_STORE_FAILURE(readBoundedIconCacheFile("foreign", fd.get(), 100, true), 55,
                       named("foreign", " is owned by user 65534, not by root; it was left in place."));
  // Dropping the root requirement lifts the owner check, and the file that was just refused is
  // read.
  EXPECT_EQ(readBoundedIconCacheFile("foreign", fd.get(), 100, false)->size(), 1u);
}

// A buffer reused from read to read holds exactly the bytes of the file read last: nothing of a longer file read
// before it, nothing after a name that is absent, and a refusal in between leaves the next read exact.
TEST_F(BoundedReadTest, AReadIntoAReusedBufferHoldsExactlyTheFileReadLast) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "long", std::string(3000, 'a'));
  writeFile(dir / "short", "bc");
  writeFile(dir / "empty", "");
  writeFile(dir / "longer", std::string(5000, 'z'));
  ASSERT_EQ(::symlink("long", (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> expected;  // absent: the name reads as absent
    std::int64_t code = 0;                // a refusal's code instead
  };
  // The order is the test: 3000 bytes then 2 shows a leftover tail, "absent" must clear what
  // "short" left, and the 5000 bytes of "longer" exceed the buffer's first 4000. The refused link
  // comes directly before "short" to show that the next read is exact.
  const std::vector<Case> cases = {
      {"long", std::string(3000, 'a')}, {"short", "bc"},   {"absent", std::nullopt},
      {"long", std::string(3000, 'a')}, {"empty", ""},     {"longer", std::string(5000, 'z')},
      {"link", std::nullopt, 55},       {"short", "bc"},   {"long", std::string(3000, 'a')},
  };
  // Starts with more bytes than the first file holds, so the very first read already has to drop
  // 1000 of them.
  platform::Bytes buffer(4000, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code != 0) {
      EXPECT_STORE_FAILURE(readBoundedIconCacheFileInto(c.name, fd.get(), 10000, true, buffer), c.code,
                           "An icon cache file has unsafe ownership, type, or size. " + (dir / c.name).string() +
                               " is a symbolic link, not a regular file; it was left in place.");
      // The buffer's contents after a refusal are left unchecked, so no caller should rely on
      // them; the next case checks that they do no harm.
      continue;
    }
    const bool read = readBoundedIconCacheFileInto(c.name, fd.get(), 10000, true, buffer);
    EXPECT_EQ(read, c.expected.has_value());
    // For an absent name the expected text is empty, so the function must return false and also
    // empty the buffer.
    EXPECT_EQ(platform::stringFromBytes(buffer), c.expected.value_or(""));
  }
}

// Files larger than one read chunk come back byte for byte, read fresh and read into a reused buffer of every
// kind: one holding fewer bytes than the file (read over, then grown), one holding more (cut to the file's size),
// one with room to spare but few bytes, and one already holding the same file.
TEST_F(BoundedReadTest, FilesOfManyChunksReadBackExactlyIntoFreshAndReusedBuffers) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  const auto patterned = [](std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The factor 131 alone repeats every 256 bytes, so a chunk put at the wrong offset could go
    // unnoticed. The i / 251 term prevents that: with seed 1, byte 0 is 1, while byte 65536 is (0
    // + 261 + 1) & 0xFF = 6. The seed makes the files differ from one another.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
    return bytes;
  };
  // One byte below, exactly at and one byte above 65536, then several times that with an odd
  // remainder (196625 and 2097149 bytes), so that last pieces of different lengths are covered.
  const std::vector<std::size_t> sizes = {65535, 65536, 65537, 3 * 65536 + 17, 2 * 1024 * 1024 - 3};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(patterned(sizes[i], static_cast<unsigned>(i) + 1));
    writeFile(dir / ("f" + std::to_string(i)), contents.back());
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string name = "f" + std::to_string(i);
    auto once = readBoundedIconCacheFileOnce(name, fd.get(), 4 * 1024 * 1024, true);
    ASSERT_TRUE(once);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 2 MiB each, on
    // a mismatch.
    EXPECT_TRUE(platform::stringFromBytes(once->bytes) == contents[i]) << "read fresh";
    struct Start {
      const char* what;
      platform::Bytes buffer;
    };
    std::vector<Start> starts;
    // The 0xEE filler stands for old contents. For the 65535-byte file this buffer holds 21845
    // bytes, so the read must go on past its end.
    starts.push_back({"fewer bytes", platform::Bytes(sizes[i] / 3, 0xEE)});
    starts.push_back({"more bytes", platform::Bytes(sizes[i] + 70000, 0xEE)});
    platform::Bytes roomy(100, 0xEE);
    // Reserving raises the capacity and leaves the size at 100, so the whole file fits without a
    // new allocation although few bytes are in place. Moving the vector keeps that capacity.
    roomy.reserve(sizes[i] * 2);
    starts.push_back({"room to spare", std::move(roomy)});
    starts.push_back({"the same file", platform::bytesFromString(contents[i])});
    for (Start& start : starts) {
      ASSERT_TRUE(readBoundedIconCacheFileInto(name, fd.get(), 4 * 1024 * 1024, false, start.buffer)) << start.what;
      EXPECT_TRUE(platform::stringFromBytes(start.buffer) == contents[i]) << start.what;
    }
  }
}

// What one installed hook does and has seen: the action runs at the given stage, and calls counts
// inspections whatever that stage is. An empty action makes the hook a mere counter.
struct HookContext {
  testing::BoundedReadStage stage;
  std::function<void()> action;
  int calls = 0;
};

void runHookAction(testing::BoundedReadStage stage, void* context) {
  auto* hook = static_cast<HookContext*>(context);
  // A read answered from the memo does not reach this stage, so the count tells served reads from
  // those that went to the file.
  if (stage == testing::BoundedReadStage::afterInspection) ++hook->calls;
  if (stage == hook->stage && hook->action) {
    hook->action();
    // Cleared so that the change happens once, even if the stage is reported again during the same
    // read or a repeated attempt.
    hook->action = nullptr;
  }
}

TEST_F(BoundedReadTest, DetectsAFileThatChangesBetweenTheChecks) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  // One change made under a running read: the file's starting size, the stage at which the change
  // is made, and the refusal code it must lead to.
  struct Case {
    testing::BoundedReadStage stage;
    std::size_t initialSize;
    std::function<void()> change;
    std::int64_t code;
  };
  const std::filesystem::path file = dir / "f";
  // The changes capture file and dir by reference, so both must outlive this list. In the last two
  // cases the cap of 100000 decides the code: 70000 + 70000 = 140000 bytes exceeds it and gives
  // 60, while 70001 stays within it and gives 76.
  const std::vector<Case> cases = {
      // grows past the cap between inspection and open
      {testing::BoundedReadStage::afterInspection, 10, [&] { writeFile(file, std::string(200, 'y')); }, 58},
      // replaced by rename between inspection and open
      {testing::BoundedReadStage::afterInspection, 10,
       [&] {
         writeFile(dir / "other", std::string(10, 'z'));
         std::filesystem::rename(dir / "other", file);
       },
       58},
      // a FIFO swapped in between inspection and open: refused at once, never waited on
      {testing::BoundedReadStage::afterInspection, 10,
       [&] {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       58},
      // grows past the cap while it is read
      {testing::BoundedReadStage::afterFirstChunk, 70000,
       [&] {
         std::ofstream(file, std::ios::app) << std::string(70000, 'g');
       },
       60},
      // grows within the cap while it is read
      {testing::BoundedReadStage::afterFirstChunk, 70000,
       [&] { std::ofstream(file, std::ios::app) << "g"; }, 76},
  };
  for (const Case& c : cases) {
    // The case before may have left a FIFO or a grown file under this name. Removing it first
    // gives each case a new regular file; on the first round there is nothing to remove, which is
    // no error.
    std::filesystem::remove(file);
    writeFile(file, std::string(c.initialSize, 'x'));
    // The hook holds its own copy of the change, so clearing the action after it has run leaves
    // the case list intact.
    HookContext hook{c.stage, c.change};
    testing::setBoundedReadHook(runHookAction, &hook);
    EXPECT_STORE_FAILURE_CODE(readBoundedIconCacheFile("f", fd.get(), 100000, true), c.code);
    // The context ends with this loop round, so the hook must let go of it before then.
    testing::setBoundedReadHook(nullptr, nullptr);
  }
}

TEST_F(BoundedReadTest, ServesRepeatedReadsFromTheMemoOnlyInsideAScopeAndOnlyForAnUnchangedFile) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "f", "first");
  // The memo trusts only files that have not changed for a second (a same-size rewrite within one timestamp
  // tick would keep the identity).
  waitUntilSettled(dir / "f");
  // No action is given: the hook only counts the reads that reach the file.
  HookContext hook{testing::BoundedReadStage::afterOpen, nullptr};
  testing::setBoundedReadHook(runHookAction, &hook);
  readBoundedIconCacheFile("f", fd.get(), 100, true);
  readBoundedIconCacheFile("f", fd.get(), 100, true);
  EXPECT_EQ(hook.calls, 2) << "without a scope every read opens the file";
  {
    // The two reads before this scope left nothing behind, so the first read inside it still goes
    // to the file and raises the count from 2 to 3; the second leaves it at 3.
    DigestMemoScope outer;
    readBoundedIconCacheFile("f", fd.get(), 100, true);
    readBoundedIconCacheFile("f", fd.get(), 100, true);
    EXPECT_EQ(hook.calls, 3) << "the second read inside a scope is served from the memo";
    {
      DigestMemoScope inner;
    }
    EXPECT_EQ(digestMemoStatistics().fileReadEntries, 1u) << "closing an inner scope keeps the memo";
    // The text grows from 5 bytes to 6, so the file no longer matches what was remembered and the
    // next read must go to the file, for a count of 4.
    writeFile(dir / "f", "second");
    EXPECT_EQ(platform::stringFromBytes(*readBoundedIconCacheFile("f", fd.get(), 100, true)), "second");
    EXPECT_EQ(hook.calls, 4);
    {
      DigestMemoSuspension suspension;
      readBoundedIconCacheFile("f", fd.get(), 100, true);
      EXPECT_EQ(hook.calls, 5) << "a suspension bypasses the memo";
    }
  }
  EXPECT_EQ(digestMemoStatistics().fileReadEntries, 0u);
  EXPECT_EQ(digestMemoStatistics().scopeDepth, 0);
}

TEST_F(BoundedReadTest, ALoanServesEqualBytesWithoutCopyingThemAndTakesItsEntriesWithItWhenItEnds) {
  const platform::Bytes lent = platform::bytesFromString("lent unit");
  // Not the bytes' SHA-256: a digest answered from the loan shows that the loan served it.
  const std::string lentDigest(64, 'f');
  const std::string realDigest = platform::sha256HexString(platform::sha256(lent));
  {
    // The loan takes the buffer's address, so the lent bytes are declared before the loan and
    // outlive it.
    DigestMemoLoan inactive({{&lent, lentDigest}});
    EXPECT_EQ(memoizedSHA256Hex(lent), realDigest) << "nothing is lent while no scope is open";
  }
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "f", "lent unit");
  waitUntilSettled(dir / "f");  // so that the read is remembered
  HookContext hook{testing::BoundedReadStage::afterOpen, nullptr};
  testing::setBoundedReadHook(runHookAction, &hook);
  DigestMemoScope scope;
  {
    DigestMemoLoan loan({{&lent, lentDigest}});
    // A separate buffer with the same contents gets the lent digest, which shows that the match is
    // by value and not by address.
    EXPECT_EQ(memoizedSHA256Hex(platform::bytesFromString("lent unit")), lentDigest);
    EXPECT_EQ(readBoundedIconCacheFile("f", fd.get(), 100, true), std::optional(lent));
    EXPECT_EQ(readBoundedIconCacheFile("f", fd.get(), 100, true), std::optional(lent));
    // The first of the two reads went to the file and was remembered, the second was served: one
    // inspection for both.
    EXPECT_EQ(hook.calls, 1) << "the remembered read of the lent bytes is served";
    EXPECT_EQ(digestMemoStatistics().digestEntries, 1u);
    EXPECT_EQ(digestMemoStatistics().fileReadEntries, 1u);
  }
  EXPECT_EQ(digestMemoStatistics().digestEntries, 0u) << "the loan's digest leaves with it";
  EXPECT_EQ(digestMemoStatistics().fileReadEntries, 0u) << "so does the read that used the lent buffer";
  // The scope is still open here, so the true digest shows that ending the loan alone took the
  // false one away.
  EXPECT_EQ(memoizedSHA256Hex(lent), realDigest);
  EXPECT_EQ(readBoundedIconCacheFile("f", fd.get(), 100, true), std::optional(lent));
  // With the remembered read gone, the file had to be read again.
  EXPECT_EQ(hook.calls, 2);
  testing::setBoundedReadHook(nullptr, nullptr);
}

TEST_F(BoundedReadTest, TheMemosBufferOfEqualBytesIsSharedOnlyWhileTheMemoHoldsIt) {
  const platform::Bytes hashed = platform::bytesFromString("a live entry");
  const platform::Bytes lent = platform::bytesFromString("a lent unit");
  EXPECT_EQ(memoisedBytes(hashed), nullptr) << "no scope: nothing is remembered";
  memoizedSHA256Hex(hashed);
  EXPECT_EQ(memoisedBytes(hashed), nullptr);
  // Declared outside the scope's block so that it is still held after the memo has been emptied.
  std::shared_ptr<const platform::Bytes> kept;
  {
    DigestMemoScope scope;
    DigestMemoLoan loan({{&lent, std::string(64, 'f')}});
    EXPECT_EQ(memoisedBytes(hashed), nullptr) << "not hashed in this scope yet";
    // Hashing is what puts the bytes into the memo; the lookup itself adds nothing, as the null
    // result just before shows.
    memoizedSHA256Hex(hashed);
    kept = memoisedBytes(platform::bytesFromString("a live entry"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, hashed);
    EXPECT_NE(kept->data(), hashed.data()) << "the memo's own copy, not the caller's buffer";
    // Same length, with only the last letter in another case, so a match by size alone would show
    // up here.
    EXPECT_EQ(memoisedBytes(platform::bytesFromString("a live entrY")), nullptr) << "equal bytes only";
    EXPECT_EQ(memoisedBytes(lent), nullptr) << "lent bytes are the lender's";
    {
      DigestMemoSuspension suspension;
      EXPECT_EQ(memoisedBytes(hashed), nullptr) << "a suspension bypasses the memo";
    }
  }
  EXPECT_EQ(memoisedBytes(hashed), nullptr) << "the memo was emptied when its scope closed";
  EXPECT_EQ(*kept, hashed) << "a shared buffer outlives the memo";
}

TEST_F(ProtectedDirectoryTest, RequireRegularOwnedFileReportsAbsenceAndRefusesLinksAndForeignFiles) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "f", "x");
  writeFile(dir / "foreign", platform::byteView("x"), 0600, 65534, 65534);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  EXPECT_TRUE(requireRegularOwnedFile("f", fd.get(), true));
  EXPECT_FALSE(requireRegularOwnedFile("absent", fd.get(), true));
  const std::string rejected = "A non-regular or incorrectly owned icon cache file was rejected.";
  EXPECT_STORE_FAILURE(requireRegularOwnedFile("link", fd.get(), true), 51,
                       rejected + " " + (dir / "link").string() +
                           " is a symbolic link, not a regular file; it was left in place.");
  EXPECT_STORE_FAILURE(requireRegularOwnedFile("foreign", fd.get(), true), 51,
                       rejected + " " + (dir / "foreign").string() + " is owned by user 65534, not by root; it was left in place.");
  EXPECT_TRUE(requireRegularOwnedFile("foreign", fd.get(), false));

  // Judged by a status taken moments before (as an ownership scan's stamp gives it), every name gets the same
  // answer and the same refusal, word for word.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"f", "foreign", "link", "fifo"}) {
    for (const bool root : {true, false}) {
      struct stat status {};
      ASSERT_EQ(::fstatat(fd.get(), name, &status, AT_SYMLINK_NOFOLLOW), 0) << name;
      // If a call throws, its answer stays false, the same as for an absent name. The text kept
      // beside it separates the two: it is empty unless there was a refusal.
      std::string inspected, given;
      bool inspectedAnswer = false, givenAnswer = false;
      try {
        inspectedAnswer = requireRegularOwnedFile(name, fd.get(), root);
      } catch (const IconCacheStoreFailure& failure) {
        inspected = std::to_string(failure.code()) + " " + failure.message();
      }
      try {
        givenAnswer = requireRegularOwnedFile(name, fd.get(), root, status);
      } catch (const IconCacheStoreFailure& failure) {
        given = std::to_string(failure.code()) + " " + failure.message();
      }
      EXPECT_EQ(givenAnswer, inspectedAnswer) << name << " root " << root;
      EXPECT_EQ(given, inspected) << name << " root " << root;
    }
  }
}

TEST_F(ProtectedDirectoryTest, ListingSkipsDotsAndRefusesInvalidUTF8) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  writeFile(dir / "a", "");
  writeFile(dir / "b", "");
  auto names = listBackupDirectoryEntries(fd.get());
  // The order in which a directory yields its entries is unspecified, so the names are sorted
  // before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A second listing through the same descriptor must again find both names, so the first may
  // neither close it nor leave its read position at the end.
  EXPECT_EQ(listBackupDirectoryEntries(fd.get()).size(), 2u) << "the caller's descriptor stays usable";
  // The byte 0xFF never occurs in UTF-8. One such name makes the whole listing fail, where
  // skipping it would hide a file from the caller.
  writeFile(dir / "bad\xff", "");
  EXPECT_STORE_FAILURE(listBackupDirectoryEntries(fd.get()), 72, "An icon backup filename is not valid UTF-8.");
}

TEST_F(ProtectedDirectoryTest, PublicationSetsOwnerAndModeBeforeTheNameAppears) {
  auto dir = tree.makeDirectory("d");
  UniqueFd fd = tree.open("d");
  publishIconCacheFileAtomically({}, "empty", fd.get(), 0, 0, 0600, false, false);
  publishIconCacheFileAtomically(platform::byteView("abc"), "unit", fd.get(), 65534, 65534, 0644, false, false);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "empty").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "unit").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  // The first flag after the mode permits replacing an existing name. With it the new contents
  // take over "unit"; without it, the next call fails with EEXIST and leaves "new" in place.
  publishIconCacheFileAtomically(platform::byteView("new"), "unit", fd.get(), 0, 0, 0600, true, false);
  EXPECT_EQ(platform::stringFromBytes(readFile(dir / "unit")), "new");
  EXPECT_STORE_FAILURE(publishIconCacheFileAtomically(platform::byteView("x"), "unit", fd.get(), 0, 0, 0600, false, false),
                       68, posixMessage("publish an icon cache file", EEXIST));
  EXPECT_EQ(platform::stringFromBytes(readFile(dir / "unit")), "new");
  // Replacement is permitted here, so nothing but the name itself can be the cause. The text
  // matches the reader's refusal, but the code is 61 where the reader gives 53.
  for (std::string_view name : {"", ".", "..", "a/b"})
    EXPECT_STORE_FAILURE(publishIconCacheFileAtomically(platform::byteView("x"), name, fd.get(), 0, 0, 0600, true, false),
                         61, "An unsafe icon cache filename was rejected.");
  EXPECT_EQ(directoryNames(dir), (std::vector<std::string>{"empty", "unit"})) << "no temporary file is left behind";
}

TEST_F(ProtectedDirectoryTest, PublicationByAnUnprivilegedProcessFailsAtOwnershipAndRemovesItsTemporaryFile) {
  // Open to everyone so that the unprivileged process can create its temporary file; the attempt
  // then gets as far as setting the owner, which is the step under test.
  auto dir = tree.makeDirectory("d", 0777);
  // The exit status carries the verdict: 0 for the expected refusal, 1 if publication succeeded, 2
  // for a different failure. Giving a file to user 0 needs privilege, hence EPERM.
  const int status = runAsNobody([&]() -> int {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
      publishIconCacheFileAtomically(platform::byteView("x"), "f", fd.get(), 0, 0, 0600, false, false);
    } catch (const IconCacheStoreFailure& failure) {
      return failure.code() == 65 && failure.message() == posixMessage("set icon cache file ownership", EPERM) ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  // An empty directory shows both that "f" was never published and that the temporary file went
  // away with the failure.
  EXPECT_TRUE(directoryNames(dir).empty());
}

}  // namespace
}  // namespace quillet::helper::test
