#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string_view>

#include "platform/Error.h"
#include "support/ScopedEnvironment.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr const char* kDomain = "orvex.Quillet";

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned permissions(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Counts how often the domain file is written: every write renames a temporary sibling ".<name>.XXXXXX" into
// place. The temporary names differ, so the kernel never merges two of these events into one (it would merge
// identical events for the final name).
class FileReplacements final {
 public:
  FileReplacements(const fs::path& directory, const std::string& name) : prefix_("." + name + ".") {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, directory.c_str(), IN_MOVED_FROM);
  }
  ~FileReplacements() {
    if (fd_ >= 0) close(fd_);
  }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;
  bool valid() const { return fd_ >= 0; }

  // Replacements of the file since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[16384];
    while (true) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0 && std::string_view(event->name).starts_with(prefix_)) ++count;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  std::string prefix_;
  int fd_ = -1;
};

// Runs python3 with a script and arguments; the exit status, or -1 when python3 could not be started.
int runPython(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"python3", "-c", script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "defaults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    preferences_ = root_ / "Library" / "Preferences";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path preferences_;
};

TEST_F(UserDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
  const plist::Array array = {1, "two", plist::Array{}};
  const plist::Dictionary dictionary = {{"nested", plist::Dictionary{{"flag", false}}}};
  const Bytes data = {0, 1, 2, 0xFF};
  {
    UserDefaults defaults(kDomain, preferences_);
    defaults.set("bool", true);
    defaults.set("integer", std::numeric_limits<std::int64_t>::min());
    defaults.set("real", -0.25);
    defaults.set("string", "Quillet ’×—…");
    defaults.set("data", data);
    defaults.set("date", plist::Date{7.5e8 + 0.5});
    defaults.set("array", array);
    defaults.set("dictionary", dictionary);
  }
  const UserDefaults reread(kDomain, preferences_);
  EXPECT_EQ(reread.boolean("bool"), true);
  EXPECT_EQ(reread.integer("integer"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reread.real("real"), -0.25);
  EXPECT_EQ(reread.string("string"), "Quillet ’×—…");
  EXPECT_EQ(reread.data("data"), data);
  EXPECT_EQ(reread.object("date"), plist::Value(plist::Date{7.5e8 + 0.5}));
  EXPECT_EQ(reread.array("array"), array);
  EXPECT_EQ(reread.dictionary("dictionary"), dictionary);
  EXPECT_EQ(reread.dictionaryRepresentation().size(), 8u);

  // Typed getters do not convert between types.
  EXPECT_EQ(reread.boolean("integer"), std::nullopt);
  EXPECT_EQ(reread.integer("real"), std::nullopt);
  EXPECT_EQ(reread.string("data"), std::nullopt);
  EXPECT_EQ(reread.object("absent"), std::nullopt);
}

TEST_F(UserDefaultsTest, FileIsOnePropertyListPerDomainAndWritesLeaveNoTemporaryFile) {
  UserDefaults first(kDomain, preferences_);
  UserDefaults second("orvex.Quillet.Other", preferences_);
  EXPECT_EQ(first.filePath(), preferences_ / "orvex.Quillet.plist");
  EXPECT_FALSE(fs::exists(preferences_));  // nothing is created before the first change

  first.set("a", 1);
  first.set("a", 2);
  second.set("b", "x");
  first.remove("a");
  first.set("c", true);
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.Other.plist", "orvex.Quillet.plist"));
  EXPECT_EQ(permissions(preferences_), 0700u);
  EXPECT_EQ(permissions(root_ / "Library"), 0700u);
  EXPECT_EQ(permissions(first.filePath()), 0600u);
  EXPECT_EQ(plist::parse(readFile(first.filePath())), plist::Value(plist::Dictionary{{"c", true}}));
}

TEST_F(UserDefaultsTest, AFolderHeldPastTheBoundGivesTheTimedOutErrorNamingItAndNothingChanges) {
  UserDefaults defaults(kDomain, preferences_);
  defaults.set("kept", plist::Value(std::string("before")));
  // Another holder of the folder's lock (its own open file description, as another process has) keeps it.
  const int held = ::open(preferences_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  try {
    defaults.set("kept", plist::Value(std::string("after")));
    ADD_FAILURE() << "the change did not wait for the folder's lock";
  } catch (const ErrorException& error) {
    EXPECT_TRUE(isPosixError(error.error(), ETIMEDOUT)) << error.what();
    EXPECT_EQ(error.error().userInfo.value(kFilePathErrorKey, std::string()), preferences_.string());
  }
  ::close(held);
  UserDefaults reader(kDomain, preferences_);
  EXPECT_EQ(reader.string("kept"), "before");
  defaults.set("kept", plist::Value(std::string("after")));
  reader.synchronize();
  EXPECT_EQ(reader.string("kept"), "after");
}

TEST_F(UserDefaultsTest, TheNextChangeRemovesTheTemporariesOfInterruptedWritesAndNothingElse) {
  fs::create_directories(preferences_);
  // What a write killed before its rename leaves: ".<domain>.plist." and mkostemp's six letters or digits.
  const std::vector<std::string> leftovers = {".orvex.Quillet.plist.Ab3xYz", ".orvex.Quillet.plist.000000"};
  for (const std::string& name : leftovers) writeFile(preferences_ / name, bytesFromString("cut short"));
  // Not temporaries of this domain's file, or nothing a write made: left alone.
  const std::vector<std::string> others = {".orvex.Quillet.Other.plist.Ab3xYz", ".orvex.Quillet.plist.Ab3xY",
                                           ".orvex.Quillet.plist.Ab3x-z", "orvex.Quillet.plist.Ab3xYz"};
  for (const std::string& name : others) writeFile(preferences_ / name, bytesFromString("someone else's"));
  fs::create_directories(preferences_ / ".orvex.Quillet.plist.Dir123" / "inside");
  fs::create_symlink(root_ / "elsewhere", preferences_ / ".orvex.Quillet.plist.Lnk123");

  UserDefaults defaults(kDomain, preferences_);
  defaults.remove("absent");
  for (const std::string& name : leftovers) EXPECT_TRUE(fs::exists(preferences_ / name)) << "a change that writes nothing";
  defaults.set("key", 1);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(preferences_ / name)) << name;
  for (const std::string& name : others) EXPECT_EQ(readFile(preferences_ / name), bytesFromString("someone else's")) << name;
  EXPECT_TRUE(fs::exists(preferences_ / ".orvex.Quillet.plist.Dir123" / "inside"));
  EXPECT_TRUE(fs::is_symlink(preferences_ / ".orvex.Quillet.plist.Lnk123"));
  EXPECT_EQ(UserDefaults(kDomain, preferences_).integer("key"), 1);
}

TEST_F(UserDefaultsTest, TwoInstancesSeeEachOthersWritesAfterSynchronize) {
  UserDefaults one(kDomain, preferences_);
  UserDefaults two(kDomain, preferences_);
  one.set("fromOne", 1);
  EXPECT_EQ(two.integer("fromOne"), std::nullopt);  // cached until synchronize
  EXPECT_TRUE(two.synchronize());
  EXPECT_EQ(two.integer("fromOne"), 1);

  two.set("fromTwo", 2);
  one.remove("absent");  // no change, no write
  EXPECT_TRUE(one.synchronize());
  EXPECT_EQ(one.integer("fromTwo"), 2);
  EXPECT_EQ(one.integer("fromOne"), 1);
}

TEST_F(UserDefaultsTest, AChangeNeverDropsKeysAnotherInstanceWrote) {
  UserDefaults one(kDomain, preferences_);
  UserDefaults two(kDomain, preferences_);
  one.set("a", 1);
  two.set("b", 2);  // two never synchronized, yet keeps "a"
  one.remove("missing");
  const UserDefaults third(kDomain, preferences_);
  EXPECT_EQ(third.dictionaryRepresentation(), (plist::Dictionary{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(two.integer("a"), 1);  // a change refreshes the cache as well
}

TEST_F(UserDefaultsTest, TheFileReadsBackAsWrittenThroughLibplistAndPythonForEveryWidthAndType) {
  // The file is written straight from the values where they are of the common types, and by the general writer
  // otherwise; both must read back exactly, through this platform's reader and through Python's plistlib, at
  // every width the binary form chooses (counts from 15 on, more than 255 objects, integers of one to eight bytes,
  // negative integers) and with the types that go to the general writer mixed in.
  plist::Array many;
  for (int i = 0; i < 300; ++i) many.emplace_back(i * 1000);
  plist::Array integers;
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256},
                               std::int64_t{65535}, std::int64_t{65536}, std::int64_t{4294967295},
                               std::int64_t{4294967296}, std::numeric_limits<std::int64_t>::max(), std::int64_t{-1},
                               std::int64_t{-256}, std::numeric_limits<std::int64_t>::min()}) {
    integers.emplace_back(n);
  }
  const plist::Dictionary common = {
      {"flags", plist::Array{true, false}},
      {"integers", integers},
      {"reals", plist::Array{0.0, -0.0, 0.1, -2.5, 1e300, 5e-324}},
      {"texts", plist::Array{"", "short", std::string(14, 'x'), std::string(15, 'y'), std::string(70000, 'z')}},
      {"data", plist::Array{Bytes{}, Bytes(14, 1), Bytes(15, 2), Bytes(300000, 0xff)}},
      {"many", many},
      {"nested", plist::Dictionary{{"inner", plist::Dictionary{{"list", plist::Array{plist::Array{}, plist::Dictionary{}}}}}}},
      {std::string(20, 'k'), 1},
  };
  const std::vector<std::pair<const char*, plist::Dictionary>> cases = {
      {"common types only", common},
      {"with a date", [&] {
         plist::Dictionary values = common;
         values.emplace("when", plist::Date{12345.5});
         return values;
       }()},
      {"with text beyond ASCII", [&] {
         plist::Dictionary values = common;
         values.emplace("caf\u00e9", "na\u00efve \u2014 \U0001F600");
         return values;
       }()},
      {"with an unsigned integer", [&] {
         plist::Dictionary values = common;
         values.emplace("big", plist::Value(std::numeric_limits<std::uint64_t>::max()));
         return values;
       }()},
  };
  const bool python = runPython("import plistlib", {}) == 0;
  for (const auto& [label, values] : cases) {
    SCOPED_TRACE(label);
    fs::remove_all(preferences_);
    UserDefaults defaults(kDomain, preferences_);
    defaults.setValues(values);
    const Bytes file = readFile(defaults.filePath());
    ASSERT_TRUE(std::string(file.begin(), file.begin() + 8) == "bplist00");
    EXPECT_EQ(plist::parse(file, kMaximumDomainFileBytes), plist::Value(values));
    EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), values);
    if (python) {
      // plistlib reads the file and checks a few values of each kind.
      EXPECT_EQ(runPython("import plistlib, sys\n"
                          "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                          "assert d['integers'][8] == 2**63 - 1 and d['integers'][11] == -2**63, d['integers']\n"
                          "assert d['integers'][3] == 256 and d['integers'][10] == -256\n"
                          "assert d['texts'][4] == 'z' * 70000 and d['data'][3] == b'\\xff' * 300000\n"
                          "assert d['many'][299] == 299000 and d['reals'][4] == 1e300\n"
                          "assert d['nested']['inner']['list'] == [[], {}] and d['k' * 20] == 1\n",
                          {defaults.filePath().string()}),
                0);
    }
    // libplist's own command-line tool reads it too (XML keeps reals only as text, so its values are checked
    // where they are exact).
    if (std::system("command -v plistutil >/dev/null 2>&1") == 0) {
      const fs::path xml = root_ / "converted.plist";
      const std::string command = "plistutil -i '" + defaults.filePath().string() + "' -o '" + xml.string() + "' -f xml";
      ASSERT_EQ(std::system(command.c_str()), 0);
      const plist::Value converted = plist::parse(readFile(xml), kMaximumDomainFileBytes);
      for (const char* key : {"integers", "texts", "data", "many", "nested", "flags"}) {
        EXPECT_EQ(*converted.get(key), values.at(key)) << key;
      }
    }
  }
}

// Bytes this thread has read through read(2) and pread(2) so far.
std::uint64_t bytesReadByThisThread() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

TEST_F(UserDefaultsTest, AChangeReadsTheFileWholeOnlyWhenAnotherWriterReplacedIt) {
  // A large value makes the file large; each change is a read-modify-write of it. While the file is the one this
  // instance wrote, a change reads at most its last 64 KiB (to see that nobody rewrote it); after another
  // instance's write it reads the file whole again, and keeps that instance's key.
  const Bytes large(4 * 1024 * 1024, 0x5a);
  UserDefaults one(kDomain, preferences_);
  one.set("large", large);
  const std::uint64_t fileSize = fs::file_size(one.filePath());
  ASSERT_GT(fileSize, large.size());
  for (int change = 0; change < 3; ++change) {
    const std::uint64_t before = bytesReadByThisThread();
    one.set("small", change);
    EXPECT_LE(bytesReadByThisThread() - before, 65536u + 4096u) << "change " << change;
  }
  UserDefaults two(kDomain, preferences_);
  two.set("other", 7);
  const std::uint64_t before = bytesReadByThisThread();
  one.set("small", 9);
  EXPECT_GE(bytesReadByThisThread() - before, fileSize);
  EXPECT_EQ(one.integer("other"), 7);
  const UserDefaults third(kDomain, preferences_);
  EXPECT_EQ(third.integer("other"), 7);
  EXPECT_EQ(third.integer("small"), 9);
  EXPECT_EQ(third.data("large"), large);
}

TEST_F(UserDefaultsTest, ADamagedFileReadsAsEmptyAndIsKeptUntilTheNextChange) {
  fs::create_directories(preferences_);
  const fs::path file = preferences_ / "orvex.Quillet.plist";
  const std::vector<Bytes> damaged = {
      bytesFromString("not a property list"),
      Bytes{},
      plist::serialize(plist::Value(plist::Array{1, 2}), plist::Format::binary),  // root is no dictionary
  };
  for (const Bytes& bytes : damaged) {
    writeFile(file, bytes);
    UserDefaults defaults(kDomain, preferences_);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_FALSE(defaults.synchronize());
    defaults.remove("absent");
    EXPECT_EQ(readFile(file), bytes);

    defaults.set("fresh", true);
    EXPECT_EQ(plist::parse(readFile(file)), plist::Value(plist::Dictionary{{"fresh", true}}));
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.boolean("fresh"), true);
  }
}

TEST_F(UserDefaultsTest, SeveralKeysChangeInOneWriteThatKeepsAnotherInstancesKeys) {
  fs::create_directories(preferences_);
  FileReplacements replacements(preferences_, "orvex.Quillet.plist");
  ASSERT_TRUE(replacements.valid()) << "inotify is unavailable";
  UserDefaults one(kDomain, preferences_);
  UserDefaults two(kDomain, preferences_);
  one.set("stale", "x");
  one.set("kept", 1);
  two.set("fromTwo", 2);  // one never synchronized
  ASSERT_EQ(replacements.take(), 3) << "one write per set";

  one.setValues({{"data", Bytes(100000, 7)}, {"kept", 3}, {"list", plist::Array{"a", "b"}}}, {"stale", "absent"});
  EXPECT_EQ(replacements.take(), 1);
  const plist::Dictionary expected = {
      {"data", Bytes(100000, 7)}, {"fromTwo", 2}, {"kept", 3}, {"list", plist::Array{"a", "b"}}};
  EXPECT_EQ(plist::parse(readFile(one.filePath()), 1 << 20), plist::Value(expected));
  EXPECT_EQ(one.dictionaryRepresentation(), expected);
  EXPECT_TRUE(two.synchronize());
  EXPECT_EQ(two.dictionaryRepresentation(), expected);

  // Nothing to change, nothing written.
  one.setValues({}, {"stale", "absent"});
  one.setValues({});
  EXPECT_EQ(replacements.take(), 0);
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.plist"));
}

TEST_F(UserDefaultsTest, ARefusedMultiKeyChangeWritesNothingAndKeepsTheCache) {
  struct Case {
    const char* name;
    plist::Dictionary changes;
    std::vector<std::string> removals;
  };
  const std::vector<Case> cases = {
      {"a string holding NUL", {{"kept", 5}, {"bad", std::string("a\0b", 3)}}, {"other"}},
      {"malformed UTF-8", {{"kept", 5}, {"bad", std::string("\xC3\x28")}}, {}},
      {"a key both set and removed", {{"kept", 5}, {"other", 1}}, {"other"}},
  };
  UserDefaults defaults(kDomain, preferences_);
  defaults.setValues({{"kept", 1}, {"other", "o"}});
  const Bytes before = readFile(defaults.filePath());
  const plist::Dictionary cached = defaults.dictionaryRepresentation();
  for (const Case& c : cases) {
    EXPECT_THROW(defaults.setValues(c.changes, c.removals), std::invalid_argument) << c.name;
    EXPECT_EQ(readFile(defaults.filePath()), before) << c.name;
    EXPECT_EQ(defaults.dictionaryRepresentation(), cached) << c.name;
  }
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.plist"));
}

TEST_F(UserDefaultsTest, ADamagedFileIsReplacedByJustTheChangedKeys) {
  fs::create_directories(preferences_);
  writeFile(preferences_ / "orvex.Quillet.plist", bytesFromString("damaged"));
  UserDefaults defaults(kDomain, preferences_);
  defaults.setValues({{"a", 1}, {"b", true}}, {"c"});
  EXPECT_EQ(plist::parse(readFile(defaults.filePath())), plist::Value(plist::Dictionary{{"a", 1}, {"b", true}}));
}

// The cache is reused only while the file holds the very bytes this instance last read or wrote; a change by
// another writer is seen even when the file keeps its size.
TEST_F(UserDefaultsTest, AnotherInstancesChangeOfTheSameSizeIsNeverMissed) {
  UserDefaults one(kDomain, preferences_);
  UserDefaults two(kDomain, preferences_);
  one.set("a", 1);
  const auto size = fs::file_size(one.filePath());
  two.set("a", 2);
  ASSERT_EQ(fs::file_size(one.filePath()), size);
  one.set("b", true);
  EXPECT_EQ(one.integer("a"), 2);
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), (plist::Dictionary{{"a", 2}, {"b", true}}));
}

// Python's plistlib rewrites the file in place (same inode, same size) and puts the old modification time back:
// nothing in the file's stamp changes, yet the next change must keep Python's value.
TEST_F(UserDefaultsTest, AnInPlaceRewriteThatKeepsTheFilesStampIsSeen) {
  fs::create_directories(preferences_);
  const fs::path file = preferences_ / "orvex.Quillet.plist";
  const std::string write = R"(
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"a": 1, "name": "x"}, f, fmt=plistlib.FMT_BINARY))";
  const std::string rewrite = R"(
import os, plistlib, sys
path = sys.argv[1]
before = os.stat(path)
data = plistlib.dumps({"a": 2, "name": "x"}, fmt=plistlib.FMT_BINARY)
if len(data) != before.st_size:
    sys.exit(3)
with open(path, "r+b") as f:
    f.write(data)
os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
after = os.stat(path)
if (after.st_ino, after.st_size, after.st_mtime_ns) != (before.st_ino, before.st_size, before.st_mtime_ns):
    sys.exit(4))";
  const int written = runPython(write, {file.string()});
  if (written == -1) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(written, 0) << "plistlib could not write the file";
  UserDefaults defaults(kDomain, preferences_);
  ASSERT_EQ(defaults.integer("a"), 1);
  ASSERT_EQ(runPython(rewrite, {file.string()}), 0);
  defaults.set("b", true);
  EXPECT_EQ(defaults.integer("a"), 2);
  EXPECT_EQ(plist::parse(readFile(file)), plist::Value(plist::Dictionary{{"a", 2}, {"b", true}, {"name", "x"}}));
}

TEST_F(UserDefaultsTest, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  fs::create_directories(preferences_);
  const fs::path elsewhere = root_ / "elsewhere.plist";
  const Bytes outside = plist::serialize(plist::Value(plist::Dictionary{{"outside", 1}}), plist::Format::xml);
  writeFile(elsewhere, outside);
  fs::create_symlink(elsewhere, preferences_ / "orvex.Quillet.plist");

  UserDefaults defaults(kDomain, preferences_);
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(defaults.integer("outside"), std::nullopt);
  defaults.set("inside", 2);
  EXPECT_EQ(readFile(elsewhere), outside);
  EXPECT_FALSE(fs::is_symlink(defaults.filePath()));
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), (plist::Dictionary{{"inside", 2}}));
}

TEST_F(UserDefaultsTest, DomainsThatAreNoPlainFileNameAreRefused) {
  for (const std::string& domain : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("nul\0", 4)}) {
    EXPECT_THROW(UserDefaults(domain, preferences_), std::invalid_argument) << domain;
  }
}

TEST_F(UserDefaultsTest, AFailedWriteThrowsAndLeavesTheCacheAsItWas) {
  // The Preferences directory cannot be made below a regular file.
  writeFile(root_ / "file", bytesFromString("x"));
  UserDefaults blocked(kDomain, root_ / "file" / "Preferences");
  try {
    blocked.set("key", 1);
    ADD_FAILURE() << "the write succeeded";
  } catch (const ErrorException& exception) {
    EXPECT_TRUE(isPosixError(exception.error(), ENOTDIR));
  }
  EXPECT_EQ(blocked.object("key"), std::nullopt);
}

// A write that fails partway (the file-size limit met in the middle of the temporary file: EFBIG, as a full disk
// gives ENOSPC) throws naming the file, and keeps the file, the cache and the folder as they were.
TEST_F(UserDefaultsTest, AWriteThatFailsPartwayThrowsAndKeepsTheFileAndTheCache) {
  UserDefaults defaults(kDomain, preferences_);
  defaults.set("kept", 1);
  const auto before = readFile(defaults.filePath());
  ASSERT_LT(before.size(), 512u);
  {
    // This process's limit, for this block only; SIGXFSZ would end the process instead of failing the call.
    struct FileSizeLimit {
      rlimit saved{};
      void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
      FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = 512;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
      }
      ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, handler);
      }
    } limit;
    try {
      defaults.set("large", std::string(8192, 'x'));
      ADD_FAILURE() << "a write past the limit succeeded";
    } catch (const ErrorException& exception) {
      EXPECT_TRUE(isPosixError(exception.error(), EFBIG)) << exception.error().description;
      EXPECT_EQ(exception.error().userInfo.value(kFilePathErrorKey, std::string()), defaults.filePath().string());
    }
  }
  EXPECT_EQ(readFile(defaults.filePath()), before);
  EXPECT_EQ(defaults.dictionaryRepresentation(), (plist::Dictionary{{"kept", 1}}));
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.plist"));
  // The next write that fits goes through.
  defaults.set("after", true);
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(),
            (plist::Dictionary{{"kept", 1}, {"after", true}}));
}

TEST_F(UserDefaultsTest, AnUnprivilegedUserCannotWriteARootOwnedPreferencesDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "Needs root to drop to the user nobody (65534); not running as root.";
  fs::create_directories(preferences_);
  for (const fs::path& path : {root_, root_ / "Library", preferences_}) chmod(path.c_str(), 0755);
  const plist::Dictionary stored = {{"existing", 1}, {"other", "o"}};
  UserDefaults(kDomain, preferences_).setValues(stored);
  chmod((preferences_ / "orvex.Quillet.plist").c_str(), 0644);

  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    UserDefaults defaults(kDomain, preferences_);
    if (defaults.dictionaryRepresentation() != stored) _exit(11);
    // One key, then several keys at once: both refused, and the cache keeps every earlier value.
    const std::vector<std::function<void()>> changes = {
        [&] { defaults.set("existing", 2); },
        [&] { defaults.setValues({{"existing", 3}, {"new", 1}}, {"other"}); },
    };
    for (const auto& change : changes) {
      try {
        change();
        _exit(12);
      } catch (const ErrorException& exception) {
        if (!isPosixError(exception.error(), EACCES)) _exit(13);
      } catch (...) {
        _exit(14);
      }
      if (defaults.dictionaryRepresentation() != stored) _exit(15);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes in the child";
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), stored);
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.plist"));
}

// ---- one size limit, and an unreadable file kept aside ------------------------------------------------------

std::vector<std::string> asideNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : entries(directory)) {
    if (name.starts_with("orvex.Quillet.plist.unreadable-")) names.push_back(name);
  }
  return names;
}

// A file over the former reading limit (8 MiB) but within what the writer accepts must read back whole: the
// next change would otherwise see an empty domain and replace every key with its own.
TEST_F(UserDefaultsTest, WhatIsWrittenIsReadBackAndAFileOverTheLimitIsNeverWritten) {
  UserDefaults defaults(kDomain, preferences_);
  defaults.set("other", "kept");
  const Bytes large(12 * 1024 * 1024, 0x5A);
  defaults.set("large", large);
  {
    UserDefaults reader(kDomain, preferences_);
    EXPECT_TRUE(reader.synchronize());
    EXPECT_EQ(reader.string("other"), "kept");
    reader.set("after", 1);
  }
  UserDefaults again(kDomain, preferences_);
  EXPECT_EQ(again.string("other"), "kept");
  EXPECT_EQ(again.integer("after"), 1);
  EXPECT_EQ(again.data("large"), large);

  // One byte more than the limit allows is refused before anything is written; file and cache stay as they were.
  const Bytes before = readFile(defaults.filePath());
  try {
    again.set("huge", Bytes(kMaximumDomainFileBytes, 0x11));
    ADD_FAILURE() << "a file over the limit was written";
  } catch (const ErrorException& exception) {
    EXPECT_TRUE(isPosixError(exception.error(), EFBIG));
    EXPECT_EQ(exception.error().userInfo.value(kFilePathErrorKey, ""), defaults.filePath().string());
  }
  EXPECT_EQ(readFile(defaults.filePath()), before);
  EXPECT_EQ(again.object("huge"), std::nullopt);
  EXPECT_EQ(again.string("other"), "kept");
  EXPECT_TRUE(asideNames(preferences_).empty());
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsKeptAsideBeforeAChangeReplacesIt) {
  fs::create_directories(preferences_);
  const fs::path file = preferences_ / "orvex.Quillet.plist";
  const Bytes damaged = bytesFromString("damaged \xff bytes");
  writeFile(file, damaged);
  UserDefaults defaults(kDomain, preferences_);
  EXPECT_FALSE(defaults.synchronize());
  defaults.remove("absent");
  EXPECT_TRUE(asideNames(preferences_).empty()) << "a change that writes nothing keeps nothing aside";

  defaults.set("fresh", true);
  EXPECT_EQ(plist::parse(readFile(file)), plist::Value(plist::Dictionary{{"fresh", true}}));
  std::vector<std::string> aside = asideNames(preferences_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(preferences_ / aside[0]), damaged);

  // A file over the limit is unreadable too, and is kept aside the same way (a second name, not a copy).
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    fs::resize_file(file, kMaximumDomainFileBytes + 1);
  }
  UserDefaults oversized(kDomain, preferences_);
  EXPECT_FALSE(oversized.synchronize());
  oversized.set("small", 1);
  aside = asideNames(preferences_);
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(fs::file_size(preferences_ / aside[1]), kMaximumDomainFileBytes + 1);
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), (plist::Dictionary{{"small", 1}}));

  // A directory at the name is moved aside whole, and the change goes through.
  fs::remove(file);
  fs::create_directories(file / "inside");
  UserDefaults unblocked(kDomain, preferences_);
  unblocked.set("key", 1);
  aside = asideNames(preferences_);
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(std::count_if(aside.begin(), aside.end(),
                          [&](const std::string& name) { return fs::is_directory(preferences_ / name / "inside"); }),
            1)
      << "the directory, moved aside whole";
  EXPECT_EQ(UserDefaults(kDomain, preferences_).dictionaryRepresentation(), (plist::Dictionary{{"key", 1}}));
}

// The sweep kills a process at every write, sync, link, rename and unlink of a change that keeps an unreadable
// file aside (through the stores' shared keep-aside: its link and its directory sync are points), and checks each
// time that the unreadable bytes still exist under one of the two names, that the domain file is either those
// bytes or the complete new file, and that the next change goes through, removes the temporary an earlier
// interrupted write left and leaves the unreadable file under exactly one second name. The change is two writes
// of the file: the first removes the leftover, the second must make its own rename durable.
// This test program is its own driver and checker: QUILLET_DEFAULTS_DRIVER="<step>:<directory>" makes it run
// one step ("change", "check" or "changed") and exit with its answer.
constexpr const char* kDamaged = "damaged bytes";
// A temporary that an earlier write, killed before its rename, left beside the file.
constexpr const char* kLeftover = ".orvex.Quillet.plist.Cut123";

int runCrashStep(const std::string& step, const fs::path& directory) {
  if (step == "change") {
    try {
      // The second change has no leftover to remove: only its own directory sync makes its rename durable.
      UserDefaults defaults(kDomain, directory);
      defaults.set("driven", std::string("first value"));
      defaults.set("driven", std::string("new value"));
      return 0;
    } catch (...) {
      return 1;
    }
  }
  const Bytes damaged = bytesFromString(kDamaged);
  const Bytes current = readFile(directory / "orvex.Quillet.plist");
  auto holds = [&](const char* value) {
    try {
      return plist::parse(current) == plist::Value(plist::Dictionary{{"driven", std::string(value)}});
    } catch (const plist::ParseError&) {
      return false;
    }
  };
  auto isChanged = [&] { return holds("new value"); };
  if (step == "changed") {
    if (!isChanged()) return 2;
    if (fs::exists(directory / kLeftover)) return 5;  // the completed change removes what a cut write left
    // However often the keep-aside was cut short and run again, the unreadable file has one second name.
    std::size_t kept = 0;
    for (const std::string& name : entries(directory)) {
      if (name.starts_with("orvex.Quillet.plist.unreadable-")) ++kept;
    }
    return kept == 1 ? 0 : 6;
  }
  if (current == damaged) return 0;
  if (!isChanged() && !holds("first value")) return 3;  // neither the old file nor a complete new one
  for (const std::string& name : entries(directory)) {
    if (name.starts_with("orvex.Quillet.plist.unreadable-") && readFile(directory / name) == damaged) return 0;
  }
  return 4;  // the unreadable bytes are lost
}

TEST(UserDefaultsCrash, KeepingAnUnreadableFileAsideLosesNothingAtAnyPoint) {
  if (const char* driver = std::getenv("QUILLET_DEFAULTS_DRIVER")) {
    const std::string text = driver;
    const auto colon = text.find(':');
    std::_Exit(colon == std::string::npos ? 9 : runCrashStep(text.substr(0, colon), text.substr(colon + 1)));
  }
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  std::string pattern = (fs::path(::testing::TempDir()) / "defaults-crash-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const std::string directory = (root / "Preferences").string();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto step = [&](const std::string& name) {
    return "QUILLET_DEFAULTS_DRIVER='" + name + ":" + directory + "' '" + self +
           "' --gtest_filter=UserDefaultsCrash.* >/dev/null 2>&1";
  };
  const std::string setup = "rm -rf '" + directory + "' && mkdir -p '" + directory + "' && printf '" + kDamaged +
                            "' > '" + directory + "/orvex.Quillet.plist' && printf 'cut short' > '" + directory + "/" +
                            kLeftover + "'";
  const std::string verify = step("check") + " && " + step("change") + " && " + step("changed");
  testsupport::ScopedEnvironment sweep;
  sweep.set("QUILLET_PROBE_SETUP", setup);
  sweep.set("QUILLET_PROBE_ACTION", step("change"));
  sweep.set("QUILLET_PROBE_VERIFY", verify);
  // Every point is also a power cut, and so is the end of the change: the file, its temporary and the folder
  // entries must be synced in that order.
  sweep.set("CRASHPROBE_POWER_CUT", root.string());
  const std::string command = "bash '" + probe +
                              "' \"$QUILLET_PROBE_SETUP\" \"$QUILLET_PROBE_ACTION\" \"$QUILLET_PROBE_VERIFY\" "
                              "write,fsync,link,linkat,rename,renameat,renameat2,unlink,unlinkat 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t count = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  const int status = pclose(pipe);
  fs::remove_all(root);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no point to kill at";
}

}  // namespace
}  // namespace quillet::platform
