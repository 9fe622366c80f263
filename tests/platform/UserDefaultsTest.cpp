#include "platform/UserDefaults.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>

#include "platform/Error.h"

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

TEST_F(UserDefaultsTest, AnUnprivilegedUserCannotWriteARootOwnedPreferencesDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "Needs root to drop to the user nobody (65534); not running as root.";
  fs::create_directories(preferences_);
  for (const fs::path& path : {root_, root_ / "Library", preferences_}) chmod(path.c_str(), 0755);
  UserDefaults(kDomain, preferences_).set("existing", 1);
  chmod((preferences_ / "orvex.Quillet.plist").c_str(), 0644);

  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    UserDefaults defaults(kDomain, preferences_);
    if (defaults.integer("existing") != 1) _exit(11);
    try {
      defaults.set("existing", 2);
      _exit(12);
    } catch (const ErrorException& exception) {
      if (!isPosixError(exception.error(), EACCES)) _exit(13);
    } catch (...) {
      _exit(14);
    }
    _exit(defaults.integer("existing") == 1 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes in the child";
  EXPECT_EQ(UserDefaults(kDomain, preferences_).integer("existing"), 1);
  EXPECT_THAT(entries(preferences_), ElementsAre("orvex.Quillet.plist"));
}

}  // namespace
}  // namespace quillet::platform
