/*
 * Exercises three pieces of on-disk and in-defaults bookkeeping against real files in temporary
 * directories: the epoch string of the icon index, the crash markers that count interrupted
 * attempts, and the ledger of verified installs. Tests plant a state by hand or through the store,
 * call one operation, then check both the returned value and what is left on disk or in the
 * defaults. stat(1) and Python's hashlib serve as independent references, so a mistake in the C++
 * code is not repeated in the expected value. The marker and ledger fixtures start each test with
 * a fresh directory, so no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "platform/Json.h"
#include "support/CodecTables.h"
#include "support/NumberLiterals.h"
#include "support/TempDir.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "support/ShellCommand.h"
#include "systemicons/support/VerifiedInstallLedger.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

namespace fs = std::filesystem;
using Store = SystemIconReapplyMarkerStore;
using StoreError = Store::StoreError;
// Owner given to planted files and directories so that they belong to somebody other than the
// process. It must differ from the effective user id, which holds because the marker tests run as
// user 0 or are skipped.
constexpr uid_t kOtherUser = 65534;

// Truncates and rewrites in place, so an existing file keeps its inode, owner and mode and only
// its bytes change. The parent directory must already exist, because opening the stream creates no
// folders.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- IconServices index epoch ----

TEST(IndexEpoch, IsTheInodeAndBirthTimeOfTheIndexAsStatReportsThem) {
  testsupport::ScopedTempDir root("quillet-epoch");
  fs::create_directories(root.path() / "com.apple.iconservices");
  const fs::path index = root.path() / "com.apple.iconservices" / "store.index";
  writeFile(index, "index");
  const auto epoch = iconServicesIndexEpoch(root.path());
  ASSERT_TRUE(epoch);
  // stat(1) as the peer: "%i" is the inode, "%W" the birth seconds (0 where the file system keeps none).
  const ShellResult stat = runShell("stat -c '%i %W %Z' " + shellQuote(index.string()));
  ASSERT_EQ(stat.status, 0);
  unsigned long long inode = 0;
  long long birth = 0, change = 0;
  ASSERT_EQ(std::sscanf(stat.output.c_str(), "%llu %lld %lld", &inode, &birth, &change), 3);
  // With inode 42, birth second 1700000000 and some nanoseconds the epoch begins "42-1700000000.".
  // Where stat prints 0 for the birth time, the change time takes its place, and the expectation
  // has to follow the same fallback.
  const std::string expectedPrefix = std::to_string(inode) + "-" + std::to_string(birth != 0 ? birth : change) + ".";
  EXPECT_EQ(epoch->rfind(expectedPrefix, 0), 0u) << *epoch << " vs " << expectedPrefix;
  // What follows the dot is the nanosecond part as a plain decimal number: 5 ns is "5", not
  // "000000005", and a whole second is "0".
  const std::string nanoseconds = epoch->substr(expectedPrefix.size());
  ASSERT_FALSE(nanoseconds.empty());
  EXPECT_EQ(nanoseconds.find_first_not_of("0123456789"), std::string::npos) << *epoch;
  EXPECT_TRUE(nanoseconds == "0" || nanoseconds[0] != '0') << "no padding: " << *epoch;
  EXPECT_EQ(iconServicesIndexEpoch(root.path()), epoch) << "stable while the file stays";
}

TEST(IndexEpoch, ChangesWhenTheIndexIsRecreatedAndIsNoneWithoutARegularFile) {
  testsupport::ScopedTempDir root("quillet-epoch");
  const fs::path folder = root.path() / "com.apple.iconservices";
  fs::create_directories(folder);
  EXPECT_FALSE(iconServicesIndexEpoch(root.path())) << "missing file";
  EXPECT_FALSE(iconServicesIndexEpoch(std::nullopt)) << "no cache directory";
  writeFile(folder / "store.index", "a");
  const auto first = iconServicesIndexEpoch(root.path());
  ASSERT_TRUE(first);
  // Replaced the way IconServices resets it: a new file renamed over the old one (the old one kept open so the
  // inode cannot be reused at once).
  const int keep = ::open((folder / "store.index").c_str(), O_RDONLY | O_CLOEXEC);
  // Writing store.index again in place would keep its inode, so the new bytes go into a second
  // file and the rename puts that file under the old name. Both names are in one folder, so the
  // rename never crosses file systems.
  writeFile(folder / "fresh", "b");
  fs::rename(folder / "fresh", folder / "store.index");
  const auto second = iconServicesIndexEpoch(root.path());
  ::close(keep);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);

  writeFile(root.path() / "elsewhere", "c");
  fs::remove(folder / "store.index");
  // The link points at a regular file, so a check that followed links would return an epoch here.
  // Getting none shows that the entry itself is examined, not its target.
  fs::create_symlink(root.path() / "elsewhere", folder / "store.index");
  EXPECT_FALSE(iconServicesIndexEpoch(root.path())) << "a symbolic link counts as missing";
  fs::remove(folder / "store.index");
  fs::create_directory(folder / "store.index");
  EXPECT_FALSE(iconServicesIndexEpoch(root.path())) << "a directory is no index";
}

// ---- Reapply markers ----

class ReapplyMarkers : public ::testing::Test {
 protected:
  // Giving a file to another owner needs root, so without it the whole fixture is skipped, not
  // only the cases that call chown. The skip returns before the defaults are created, and the test
  // body does not run then.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the other-owner cases need root (CI runs as root)";
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root.path() / "prefs");
  }
  // Builds a store over the same directory, defaults and key prefix each time, so two stores of
  // one test work on the same markers. Only the size limit in bytes varies; tests lower it to
  // reach the limit with short texts.
  Store store(std::size_t maximum = 16384) const {
    return Store(root.path() / "Quillet" / "SystemIconReapplyMarkers", defaults, "systemIconReapplyInProgress.", maximum);
  }
  fs::path markerPath(const std::string& identifier) const {
    return root.path() / "Quillet" / "SystemIconReapplyMarkers" / Store::markerFilename(identifier);
  }
  // Reads the raw marker, including a count too low to be reported, and lets the store's
  // exceptions through. readMarker runs under the store's lock here, whereas the tests call
  // operations such as recordInterruptedAttempt without taking it.
  std::optional<Store::Marker> read(const Store& s, const std::string& identifier) const {
    std::lock_guard guard(s.lock());
    return s.readMarker(identifier);
  }
  // Plants a marker with a chosen count directly, skipping the step by step counting of
  // recordInterruptedAttempt. The lock is held as in read().
  void write(const Store& s, const std::string& identifier, const std::string& version, std::int64_t attempts) const {
    std::lock_guard guard(s.lock());
    s.writeMarker(identifier, version, attempts);
  }
  template <class F>
  static std::string errorText(F&& body) {
    try {
      body();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }

  // Declared before the defaults that keep their files inside it: members are destroyed in reverse
  // order, so the fixture lets go of the defaults before the directory object goes.
  testsupport::ScopedTempDir root{"quillet-markers"};
  std::shared_ptr<platform::UserDefaults> defaults;
};

TEST_F(ReapplyMarkers, FileNameIsTheDigestOfTheIdentifierAndLetterCaseMatters) {
  EXPECT_EQ(Store::markerFilename("com.example.Mail"), platform::sha256Hex(std::string("com.example.Mail")) + ".json");
  // Hashing keeps identifiers that differ only in letter case apart even on a file system that
  // ignores case, where plain names would collide.
  EXPECT_NE(Store::markerFilename("com.example.Mail"), Store::markerFilename("com.example.mail"));
  // Python's hashlib as the reference.
  const ShellResult python = runShell(
      "python3 -c 'import hashlib;print(hashlib.sha256(\"prewarm.caf\\u00e9\".encode()).hexdigest()+\".json\")'");
  ASSERT_EQ(python.status, 0);
  // The identifier is hashed as its UTF-8 bytes, c3 a9 for the accented letter, to match Python's
  // encode(). print() ends its output with a newline, hence the one added on the left.
  EXPECT_EQ(Store::markerFilename("prewarm.caf\xc3\xa9") + "\n", python.output);
}

TEST_F(ReapplyMarkers, TwoInterruptedAttemptsOnOneBuildMarkItUntilRemovedOrTheBuildChanges) {
  const Store s = store();
  EXPECT_FALSE(s.markedOperatingSystemVersion("prewarm.app"));
  // The count for B1 goes from nothing to 1, which is not reported, then to 2, which is. Recording
  // B2 afterwards does not continue to 3 but replaces the version and starts at 1.
  s.recordInterruptedAttempt("prewarm.app", "B1");
  EXPECT_FALSE(s.markedOperatingSystemVersion("prewarm.app")) << "one interruption does not count yet";
  s.recordInterruptedAttempt("prewarm.app", "B1");
  EXPECT_EQ(s.markedOperatingSystemVersion("prewarm.app"), std::optional<std::string>("B1"));
  s.recordInterruptedAttempt("prewarm.app", "B2");
  // The stored count is read directly because markedOperatingSystemVersion returns nothing both
  // for one attempt and for no marker at all.
  EXPECT_EQ(read(s, "prewarm.app")->interruptedAttempts, 1) << "a new build starts again at 1";
  s.removeMarker("prewarm.app");
  EXPECT_FALSE(s.markedOperatingSystemVersion("prewarm.app"));
  EXPECT_FALSE(fs::exists(markerPath("prewarm.app")));
  s.removeMarker("prewarm.app");  // removing an absent marker is no error

  // The test never creates this directory, so its mode is the store's doing, and it outlives the
  // removal of its last marker. The mask drops the file type bits and keeps the permission and
  // special bits.
  struct stat info {};
  ASSERT_EQ(::stat((root.path() / "Quillet" / "SystemIconReapplyMarkers").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ReapplyMarkers, AttemptCountsStopAtOneThousand) {
  const Store s = store();
  // From 999 the next attempt gives 1000, and from 1000 it stays there, so the count neither
  // passes the cap nor wraps back.
  for (std::int64_t start : {999, 1000}) {
    write(s, "id", "B1", start);
    s.recordInterruptedAttempt("id", "B1");
    EXPECT_EQ(read(s, "id")->interruptedAttempts, 1000) << "from " << start;
  }
}

TEST_F(ReapplyMarkers, AMarkerWithoutACountCountsAsOneAttempt) {
  const Store s = store();
  fs::create_directories(markerPath("id").parent_path());
  // Written by hand because writeMarker takes a count as an argument. The missing field reads as
  // 1, which is below the two attempts needed for a mark, and the next interruption on the same
  // build makes it 2.
  writeFile(markerPath("id"), R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B1"})");
  ::chmod(markerPath("id").c_str(), 0600);
  EXPECT_FALSE(s.markedOperatingSystemVersion("id"));
  s.recordInterruptedAttempt("id", "B1");
  EXPECT_EQ(read(s, "id")->interruptedAttempts, 2);
}

// The marker's integers follow the one number rule of every record: "schemaVersion":1.0 is schema 1 and
// "interruptedAttempts":2.0 is two attempts; a value beyond its type or with a fraction is an invalid marker.
TEST_F(ReapplyMarkers, MarkerIntegersTakeExactlyTheValueTheirLiteralDenotes) {
  const Store s = store();
  fs::create_directories(markerPath("id").parent_path());
  const std::string marker =
      R"({"bundleIdentifier":"id","interruptedAttempts":2,"operatingSystemVersion":"B1","schemaVersion":1})";
  // Returns a function that stores a given text as the marker and reads one integer back, or
  // nothing when the store refuses it with StoreError. The parser's DecodeError is not caught here
  // and reaches the caller. The field pointer is captured by value because the outer parameter is
  // gone when the returned function runs, and the local named read makes the explicit this->
  // necessary.
  const auto readField = [&](const char* field) {
    return [&, field](const std::string& text) -> std::optional<std::int64_t> {
      writeFile(markerPath("id"), text);
      try {
        const auto read = this->read(s, "id");
        if (!read) return std::nullopt;
        return std::string(field) == "schemaVersion" ? read->schemaVersion : read->interruptedAttempts;
      } catch (const StoreError&) {
        return std::nullopt;
      }
    };
  };
  // The helper's result is compared with an empty text, so a failure prints what it returned. The
  // last argument tells which integers a marker may hold: schema version 1 alone, but for the
  // attempts below any count from 1 upwards.
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(marker, "schemaVersion", readField("schemaVersion"),
                                                      [](std::int64_t v) { return v == 1; }),
            "");
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(marker, "interruptedAttempts", readField("interruptedAttempts"),
                                                      [](std::int64_t v) { return v >= 1; }),
            "");
  // And the duplicate-key table: a marker with a key repeated is refused as text that is no JSON document is (its
  // read throws the parser's error, which every caller takes as an unreadable marker).
  quillet::testing::runCodecTables({quillet::testing::CodecField::document(
      "reapply marker", marker, [&](const std::string& text) {
        try {
          return readField("schemaVersion")(text).has_value();
        } catch (const quillet::platform::json::DecodeError&) {
          return false;
        }
      })});
}

TEST_F(ReapplyMarkers, InvalidMarkersAreRefusedWithTheirSentences) {
  // The limit of 128 bytes leaves room for the content cases, which are all shorter and so fail on
  // what they say. The text of 129 spaces is one byte too long and gets the size sentence instead.
  const Store s = store(128);
  fs::create_directories(markerPath("id").parent_path());
  const std::string invalid = "The system icon crash marker is invalid.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", invalid},
      {"other identifier", R"({"schemaVersion":1,"bundleIdentifier":"other","operatingSystemVersion":"B1"})", invalid},
      {"schema 2", R"({"schemaVersion":2,"bundleIdentifier":"id","operatingSystemVersion":"B1"})", invalid},
      {"zero attempts", R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B","interruptedAttempts":0})",
       invalid},
      {"negative attempts", R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B","interruptedAttempts":-3})",
       invalid},
      {"empty version", R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":""})", invalid},
      {"one byte over", std::string(129, ' '), "The system icon crash marker exceeds its safety limit."},
  };
  for (const auto& c : cases) {
    writeFile(markerPath("id"), c.bytes);
    EXPECT_EQ(errorText([&] { read(s, "id"); }), c.expected) << c.name;
    // The direct read throws, but this query answers with a placeholder instead of nothing. An
    // unreadable marker therefore counts as marked, so damage to the file cannot pass for a clean
    // record.
    EXPECT_EQ(s.markedOperatingSystemVersion("id"), std::optional<std::string>(Store::kUnreadableMarkerPlaceholder))
        << c.name;
  }
  // Exactly at the limit is read (and then judged on its content).
  std::string atLimit = R"({"schemaVersion":1,"bundleIdentifier":"id","operatingSystemVersion":"B1"})";
  // The JSON text is 73 bytes long, so 55 spaces are appended to reach exactly 128. White space
  // after a JSON value is allowed, so the padded text still parses.
  atLimit.resize(128, ' ');
  writeFile(markerPath("id"), atLimit);
  EXPECT_EQ(read(s, "id")->operatingSystemVersion, "B1");
}

TEST_F(ReapplyMarkers, AnUnreadableMarkerIsReplacedWithThreeAttempts) {
  const Store s = store();
  write(s, "id", "B1", 1);
  // The bytes stay a valid marker and root can still read them, so the refusal that follows can
  // come only from the owner of the file.
  ASSERT_EQ(::chown(markerPath("id").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorText([&] { read(s, "id"); }), "The system icon crash marker is invalid.") << "owned by another user";
  EXPECT_EQ(s.markedOperatingSystemVersion("id"), std::optional<std::string>(Store::kUnreadableMarkerPlaceholder));
  const auto fileText = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string unreadable = fileText(markerPath("id"));
  s.recordInterruptedAttempt("id", "B9");
  // What could not be read is kept beside the new marker.
  std::vector<fs::path> kept;
  // The text after ".damaged-" is not fixed, so the copy is looked for by the marker's own file
  // name plus that prefix. Exactly one match is expected, holding the bytes that were refused.
  for (const auto& entry : fs::directory_iterator(markerPath("id").parent_path()))
    if (entry.path().filename().string().starts_with(markerPath("id").filename().string() + ".damaged-"))
      kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fileText(kept.front()), unreadable);
  const auto marker = read(s, "id");
  ASSERT_TRUE(marker);
  // Three is above the two attempts that mark a build, so the application stays marked after the
  // replacement. Starting again at 1 would have dropped the mark.
  EXPECT_EQ(marker->interruptedAttempts, 3);
  EXPECT_EQ(marker->operatingSystemVersion, "B9");
  struct stat info {};
  ASSERT_EQ(::stat(markerPath("id").c_str(), &info), 0);
  // Overwriting the old file in place would have kept the foreign owner, so this shows that a new
  // file took its name.
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ReapplyMarkers, LinkedOrForeignDirectoriesAreRefused) {
  const fs::path real = root.path() / "real";
  fs::create_directories(real);
  fs::create_directories(root.path() / "Quillet");
  fs::create_directory_symlink(real, root.path() / "Quillet" / "SystemIconReapplyMarkers");
  const Store s = store();
  // A plain try block is used instead of errorText because the domain, the code and the path in
  // the error are checked, not just its sentence.
  try {
    s.recordInterruptedAttempt("id", "B1");
    FAIL() << "a linked directory was followed";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().domain, platform::kPosixErrorDomain);
    // Linux answers a no-follow directory open of a link with ENOTDIR (macOS with ELOOP).
    EXPECT_TRUE(error.error().code == ENOTDIR || error.error().code == ELOOP) << error.error().code;
    EXPECT_EQ(error.error().userInfo.value(platform::kFilePathErrorKey, ""),
              (root.path() / "Quillet" / "SystemIconReapplyMarkers").string());
    EXPECT_EQ(error.error().description, std::string(std::strerror(static_cast<int>(error.error().code))) + " (" +
                                             (root.path() / "Quillet" / "SystemIconReapplyMarkers").string() + ")");
  }
  // The target of the link must stay empty: the refusal has to come before anything is written
  // through it.
  EXPECT_TRUE(fs::is_empty(real));

  // Removes the link itself and leaves its target alone. A real directory with a foreign owner
  // then takes the same name, which is refused with a sentence of its own and no longer with an
  // errno text.
  fs::remove(root.path() / "Quillet" / "SystemIconReapplyMarkers");
  fs::create_directory(root.path() / "Quillet" / "SystemIconReapplyMarkers");
  ASSERT_EQ(::chown((root.path() / "Quillet" / "SystemIconReapplyMarkers").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorText([&] { s.recordInterruptedAttempt("id", "B1"); }),
            "Quillet refused to use an unsafe crash-marker directory: " +
                (root.path() / "Quillet" / "SystemIconReapplyMarkers").string());
}

TEST_F(ReapplyMarkers, ALegacyDefaultsMarkerIsMigratedIntoAFileWithTwoAttempts) {
  const Store s = store();
  // The legacy form is one defaults key, the prefix followed by the identifier, holding the build
  // as a string. It carries no count, so migration writes 2, the lowest count that is still
  // reported as marked.
  defaults->set("systemIconReapplyInProgress.id", std::string("B7"));
  EXPECT_EQ(s.markedOperatingSystemVersion("id"), std::optional<std::string>("B7"));
  // The query alone has moved the marker: looking it up writes the file and clears the old key, so
  // the call is not free of side effects.
  EXPECT_FALSE(defaults->object("systemIconReapplyInProgress.id"));
  const auto marker = read(s, "id");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->interruptedAttempts, 2);
  EXPECT_EQ(marker->operatingSystemVersion, "B7");
  // A legacy key is also cleared whenever a marker of the identifier is recorded or removed.
  defaults->set("systemIconReapplyInProgress.other", std::string("B7"));
  s.removeMarker("other");
  EXPECT_FALSE(defaults->object("systemIconReapplyInProgress.other"));
}

TEST_F(ReapplyMarkers, WritingRefusesEmptyIdentifiersVersionsAndCounts) {
  const Store s = store();
  const std::string expected = "The system icon marker has an invalid application identifier or OS version.";
  EXPECT_EQ(errorText([&] { write(s, "", "B1", 1); }), expected);
  EXPECT_EQ(errorText([&] { write(s, "id", "", 1); }), expected);
  EXPECT_EQ(errorText([&] { write(s, "id", "B1", 0); }), expected);
  // Two of the key names alone, bundleIdentifier and operatingSystemVersion with their quotes,
  // take 42 bytes, so no marker fits into 40. The size limit thus holds for writing as well as for
  // reading.
  EXPECT_EQ(errorText([&] { write(store(40), "id", "B1", 1); }), "The system icon crash marker exceeds its safety limit.");
  // None of the four refused writes may leave a file behind, the oversized one included.
  EXPECT_FALSE(fs::exists(markerPath("id")));
}

TEST(ReapplyMarkerDirectory, IsNamedAfterTheVariantOfTheApplication) {
  // The second argument is the base folder. The ".Local" identifier gets a folder of its own, so
  // the two variants do not share markers, and a missing identifier falls back to the plain name.
  EXPECT_EQ(Store::defaultDirectoryURL(std::string("orvex.Quillet"), fs::path("/AS")),
            fs::path("/AS/Quillet/SystemIconReapplyMarkers"));
  EXPECT_EQ(Store::defaultDirectoryURL(std::string("orvex.Quillet.Local"), fs::path("/AS")),
            fs::path("/AS/Quillet Local/SystemIconReapplyMarkers"));
  EXPECT_EQ(Store::defaultDirectoryURL(std::nullopt, fs::path("/AS")), fs::path("/AS/Quillet/SystemIconReapplyMarkers"));
}

// ---- Verified-install ledger ----

class VerifiedInstallLedger : public ::testing::Test {
 protected:
  // The order of these members matters: the defaults are built from this directory and the ledger
  // from the defaults, and members are initialised in the order of their declaration.
  testsupport::ScopedTempDir root{"quillet-ledger"};
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", root.path() / "prefs");
  SystemIconVerifiedInstallLedger ledger{defaults, "systemIconVerifiedInstalls.v1"};
  using Entry = SystemIconVerifiedInstallLedger::Entry;
  // Makes an entry whose file name depends on the argument, so entries of different applications
  // never compare equal. The last value has the form of an index epoch: inode 42, second 7,
  // nanosecond 5.
  Entry entry(const std::string& name) const { return Entry{name + ".png", std::string(64, 'c'), "42-7.5"}; }
};

TEST_F(VerifiedInstallLedger, ValuesParseOnlyAsThreeNonEmptyLines) {
  const std::string digest(64, 'f');
  struct Case {
    std::string text;
    bool parses;
  };
  // An entry is a file name, a digest and an epoch, one to a line. A newline at the end is refused
  // too, since it begins a fourth, empty line.
  const Case cases[] = {
      {"a.png\n" + digest + "\n42-7.5", true},
      {"a.png\n" + digest, false},
      {"a.png\n\n42-7.5", false},
      {"\n" + digest + "\n42-7.5", false},
      {"a.png\n" + digest + "\n42-7.5\n", false},
      {"a.png\n" + digest + "\n42-7.5\nextra", false},
  };
  for (const auto& c : cases) {
    defaults->set("systemIconVerifiedInstalls.v1", platform::plist::Dictionary{{"app", c.text}});
    EXPECT_EQ(ledger.entry("app").has_value(), c.parses) << c.text;
  }
}

TEST_F(VerifiedInstallLedger, RecordingKeepsOtherEntriesAndNoneRemovesOnlyItsOwn) {
  ledger.record(entry("a"), "a");
  ledger.record(entry("b"), "b");
  EXPECT_EQ(ledger.entry("a"), entry("a"));
  ledger.record(std::nullopt, "a");
  EXPECT_FALSE(ledger.entry("a"));
  EXPECT_EQ(ledger.entry("b"), entry("b"));
  // Looks at the stored form itself: removal must take the key out, not leave an empty value, and
  // the remaining entry is its three fields joined by newlines.
  const auto stored = defaults->dictionary("systemIconVerifiedInstalls.v1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ(*stored->at("b").as<std::string>(), "b.png\n" + std::string(64, 'c') + "\n42-7.5");
}

// One value of another type (written by something else) names no entry but never costs the other
// applications theirs, neither when reading nor when the next entry is recorded.
TEST_F(VerifiedInstallLedger, AForeignValueIsSkippedAndCostsNoOtherEntry) {
  defaults->set("systemIconVerifiedInstalls.v1",
                platform::plist::Dictionary{{"a", SystemIconVerifiedInstallLedger::encode(entry("a"))},
                                            {"foreign", std::int64_t(7)}});
  EXPECT_EQ(ledger.entry("a"), entry("a"));
  EXPECT_FALSE(ledger.entry("foreign"));
  // Recording rewrites the shared dictionary, the moment at which a neighbour could get lost
  // because of the integer stored beside it.
  ledger.record(entry("b"), "b");
  EXPECT_EQ(ledger.entry("a"), entry("a"));
  EXPECT_EQ(ledger.entry("b"), entry("b"));
  ledger.record(entry("foreign"), "foreign");
  EXPECT_EQ(ledger.entry("foreign"), entry("foreign")) << "recording replaces the foreign value";
  // A key holding no dictionary at all is an empty ledger.
  defaults->set("systemIconVerifiedInstalls.v1", std::string("junk"));
  EXPECT_FALSE(ledger.entry("a"));
  ledger.record(entry("c"), "c");
  EXPECT_EQ(ledger.entry("c"), entry("c"));
}

TEST_F(VerifiedInstallLedger, CopiesShareOneLockAndSeeEachOthersEntries) {
  // All entries live in one dictionary under one key, so recording has to read it, change it and
  // write it back. If the copy had a lock of its own, two threads could start from the same
  // dictionary and the later write would drop the other's entry.
  const SystemIconVerifiedInstallLedger copy = ledger;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) copy.record(entry("x" + std::to_string(i)), "x" + std::to_string(i));
  });
  for (int i = 0; i < 50; ++i) ledger.record(entry("y" + std::to_string(i)), "y" + std::to_string(i));
  // Both loops must have ended before the check, which expects 100 entries, 50 from either thread.
  other.join();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(ledger.entry("x" + std::to_string(i))) << i;
    EXPECT_TRUE(ledger.entry("y" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace quillet::systemicons::testing
