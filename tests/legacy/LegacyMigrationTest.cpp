// The application custom-icon migration in process: manifest records and their JSON form (python's json as the
// peer reader), the recovery store's checks, bundle validation, candidates, and the per-application state
// machine with its seams (the FinderInfo writer for EPERM, the hook before each compare-and-swap).
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "legacy/LegacyFinderCustomIconMigration.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "support/TempDir.h"

namespace quillet::legacy {
namespace {

namespace fs = std::filesystem;
using Migration = LegacyFinderCustomIconMigration;
using Status = Migration::EntryStatus;
using Kind = MigrationError::Kind;
using platform::Bytes;

// The extended attribute the migration edits, under its Linux name in the user namespace. The
// tests set and read it on real directories, so the temporary directory must lie on a file system
// that supports user attributes.
const char* kAttribute = "user.com.apple.FinderInfo";

// Builds a 32-byte FinderInfo value in which byte 8 carries the flags under test. The marks in
// byte 0 and byte 31 make sure a write that loses the head or the tail is noticed, and they keep
// info(0x00) from being all zero, a case that has its own test.
Bytes info(std::uint8_t byte8, std::uint8_t first = 'A') {
  Bytes bytes(32, 0);
  bytes[0] = first;
  bytes[8] = byte8;
  bytes[31] = 0x7f;
  return bytes;
}

// Reads the attribute without following a symbolic link. The buffer is larger than 32 bytes, so a
// value of the wrong length comes back at its real length and fails the comparison instead of
// being cut. Every failure of the call gives nullopt, not just an absent attribute.
std::optional<Bytes> readAttribute(const fs::path& path) {
  Bytes buffer(256);
  const ssize_t count = ::lgetxattr(path.c_str(), kAttribute, buffer.data(), buffer.size());
  if (count < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(count));
  return buffer;
}

// A failed ASSERT here records the failure but leaves only this helper, not the calling test.
// gtest also demands a void return type for it.
void setAttribute(const fs::path& path, const Bytes& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0), 0) << path;
}

// A command without a result becomes empty text, so the caller's comparison with the expected
// output fails rather than the helper.
std::string run(const std::string& command) { return testing::runCommand(command).value_or(""); }

// Turns a thrown MigrationError into a value, so that a test can compare its message. Nullopt
// means the body returned normally; an exception of another type passes through and fails the test
// in gtest.
template <class F>
std::optional<MigrationError> migrationError(F&& body) {
  try {
    body();
  } catch (const MigrationError& error) {
    return error;
  }
  return std::nullopt;
}

// Gives each test a private pair of application folders, a recovery directory and fake defaults
// domains, wired into a real Migration object. Tests then replace single seams of migration_
// (writer, hook, persister, approved paths) and leave the rest as it is set up here.
class LegacyMigration : public ::testing::Test {
 protected:
  // The recovery directory is deliberately not created here, because the store has to make it on
  // the first persist. The domain lookup captures this and searches domains_ at each call, so a
  // test may fill or replace domains_ after SetUp.
  void SetUp() override {
    fs::create_directories(apps());
    fs::create_directories(userApps());
    migration_ = Migration::withStandardOperations(platform::Paths(dir_.path() / "sys", dir_.path() / "Library"),
                                                   recovery(), ::geteuid(), [this](const std::string& domain) {
                                                     const auto it = domains_.find(domain);
                                                     return it == domains_.end() ? std::nullopt
                                                                                 : std::optional(it->second);
                                                   });
    // The standard roots are replaced by folders below the temporary directory. Validation
    // compares paths with these strings, so the user folder has to be written the same way in
    // applicationsRoots and in userApplicationsRootURL.
    migration_.applicationsRoots = {apps().string(), userApps().string()};
    migration_.userApplicationsRootURL = userApps().string();
    migration_.defaultsDomains = {"orvex.Kavro", "orvex.Kavro.Local", "orvex.Quillet.Local"};
    migration_.contentsLinkParents = {apps().string(), (dir_.path() / "sys" / "System" / "Applications").string()};
    migration_.now = [] { return MigrationDate{1740821400}; };  // 2025-03-01T09:30:00Z
  }
  fs::path apps() const { return dir_.path() / "Applications"; }
  fs::path userApps() const { return dir_.path() / "home" / "Applications"; }
  fs::path recovery() const { return dir_.path() / "Recovery"; }

  // Makes a minimal bundle and returns its path. The plist argument is only the inner dictionary,
  // as the XML frame is added here. With finderInfo nullopt the attribute stays absent, which is a
  // different case from 32 zero bytes. The temporary stream closes at the end of its statement, so
  // the file is complete before anything reads it.
  std::string bundle(const fs::path& parent, const std::string& name, std::optional<Bytes> finderInfo,
                     const std::string& plist = "<dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict>") {
    const fs::path path = parent / name;
    fs::create_directories(path / "Contents");
    std::ofstream(path / "Contents" / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\">" << plist << "</plist>";
    if (finderInfo) setAttribute(path, *finderInfo);
    return path.string();
  }
  // Goes straight to the state machine without collecting candidates. The fixed source name "test"
  // is what later has to appear as the manifest's sourceDefaultsDomains.
  Migration::EntryResult migrate(const std::string& path) const { return migration_.migrateApplication(path, {"test"}); }
  // Works out the manifest path the migration will use, from the path, the device and the inode.
  // The bundle has to exist when this is called, and the result no longer fits once another
  // directory has taken its place.
  std::string manifestPathFor(const std::string& path) const {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return (recovery() / recoveryManifestFileName(path, widenDeviceNumber(status.st_dev), status.st_ino)).string();
  }

  // Declared first and therefore destroyed last, so the directory outlives the migration object
  // that holds paths into it.
  testsupport::ScopedTempDir dir_{"legacy-migration"};
  Migration migration_;
  std::map<std::string, platform::plist::Dictionary> domains_;
};

TEST(LegacyMigrationRecords, FileNamesHashThePathAndNameTheIdentity) {
  // These are the published FNV-1a test values; the empty text gives the offset basis unchanged.
  // File names on disk contain this hash, so a change to the function would leave existing
  // manifests unfound.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(recoveryManifestFileName("", 0x2a, 0xbeef), "legacy-finder-icon-cbf29ce484222325-2a-beef.json");
  // The same path with another inode or another device gives another file name. A bundle that was
  // replaced at its old path therefore does not pick up the record of its predecessor.
  EXPECT_NE(recoveryManifestFileName("/Applications/A.app", 1, 2), recoveryManifestFileName("/Applications/A.app", 1, 3));
  EXPECT_NE(recoveryManifestFileName("/Applications/A.app", 1, 2), recoveryManifestFileName("/Applications/A.app", 4, 2));
  for (int i = 0; i < 2000; ++i) {  // some of these hashes have leading zero digits: still 16 of them
    const std::string name = recoveryManifestFileName("/Applications/" + std::to_string(i) + ".app", 1, 1);
    // The prefix "legacy-finder-icon-" is 19 characters long and the hash fills positions 19 to
    // 34, so the next dash has to be at 35. A hash printed without leading zeros would move that
    // dash to the left.
    EXPECT_EQ(name.find('-', 19), 35u) << name;
  }
  // A number that fits in 32 bits is widened as a signed one: 0x7fffffff stays, while 0x80000000
  // has its top bit set and becomes 0xffffffff80000000. A value that already needs more than 32
  // bits, such as 0x100000000, is returned unchanged.
  EXPECT_EQ(widenDeviceNumber(0x7fffffffULL), 0x7fffffffULL);
  EXPECT_EQ(widenDeviceNumber(0x80000000ULL), 0xffffffff80000000ULL);
  EXPECT_EQ(widenDeviceNumber(0xfe00ULL), 0xfe00ULL);
  EXPECT_EQ(widenDeviceNumber(0x100000000ULL), 0x100000000ULL);
  // A name must be one plain path component, since it is joined to the recovery directory: a slash
  // or a dot entry could lead out of it. The length limit is inclusive, with 255 characters
  // accepted and 256 refused.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string(256, 'x')}) {
    EXPECT_FALSE(isValidRecoveryManifestFileName(bad)) << bad;
  }
  EXPECT_TRUE(isValidRecoveryManifestFileName(std::string(255, 'x')));
}

TEST(LegacyMigrationRecords, TheManifestIsSortedPrettyEscapedAndReadBackByAPeer) {
  RecoveryManifest manifest;
  manifest.applicationPath = "/Applications/Some App.app";
  manifest.bundleIdentifier = "com.example.app";
  manifest.sourceDefaultsDomains = {"orvex.Kavro", "backup:x-before-legacy-defaults-prune-1.plist"};
  // The first member is the device, here a widened one above the signed 64-bit range. It has to
  // appear in the JSON as the positive number 18446744071562067969, which the Python reader below
  // confirms.
  manifest.identity = {0xffffffff80000001ULL, 77, 1700000000, 123456789, 501, 16384};
  manifest.originalFinderInfo = info(0x04);
  manifest.maskedFinderInfo = info(0x00);
  manifest.createdAt = 1740821400;
  const std::string text = encodeRecoveryManifest(manifest);
  // The exact text matters here, not only its meaning: slashes are escaped and the colon has a
  // space on both sides. A JSON parser would accept other spellings too, so only a text search can
  // notice a change of format.
  EXPECT_NE(text.find("\"applicationPath\" : \"\\/Applications\\/Some App.app\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"createdAt\" : \"2025-03-01T09:30:00Z\""), std::string::npos) << text;
  // An unset completion date is left out of the object altogether rather than written as null.
  EXPECT_EQ(text.find("completedAt"), std::string::npos);
  EXPECT_EQ(decodeRecoveryManifest(text), manifest);

  testsupport::ScopedTempDir dir("manifest-peer");
  std::ofstream(dir.path() / "m.json") << text;
  // Python dictionaries keep the order of the file, so list(d) shows that the keys were written
  // sorted, at the top level and inside identity. The Base64 text has to decode to the full 32
  // bytes.
  EXPECT_EQ(run("python3 -c 'import json,sys,base64; d=json.load(open(sys.argv[1])); "
                "print(list(d), list(d[\"identity\"]), d[\"identity\"][\"device\"], len(base64.b64decode(d[\"maskedFinderInfo\"])), d[\"state\"])' " +
                (dir.path() / "m.json").string()),
            "['applicationPath', 'bundleIdentifier', 'createdAt', 'identity', 'maskedFinderInfo', 'originalFinderInfo', "
            "'schemaVersion', 'sourceDefaultsDomains', 'state'] ['birthTimeNanoseconds', 'birthTimeSeconds', 'device', "
            "'fileType', 'inode', 'owner'] 18446744071562067969 32 prepared\n");

  // Completed, with an unknown key and a fractional date (truncated to the second) from another writer.
  const std::string other = run(
      "python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); d[\"state\"]=\"completed\"; "
      "d[\"completedAt\"]=\"2025-03-01T09:31:07.900Z\"; d[\"extra\"]=[1]; print(json.dumps(d))' <<'EOF'\n" + text + "\nEOF");
  // From 09:30:00 to 09:31:07 is 67 seconds, so 1740821400 becomes 1740821467. Rounding the .900
  // up would give 1740821468 and fail the check below.
  const RecoveryManifest completed = decodeRecoveryManifest(other);
  EXPECT_EQ(completed.state, RecoveryState::completed);
  EXPECT_EQ(completed.completedAt, std::optional<MigrationDate>(1740821467));
  // An object without the required keys, a top level that is no object and text that is not JSON
  // at all share one exception type, so callers need not know the JSON library's own exceptions.
  for (const std::string& bad : {std::string("{\"state\":\"done\"}"), std::string("[]"), std::string("{")}) {
    EXPECT_THROW(decodeRecoveryManifest(bad), ManifestDecodingError) << bad;
  }
  std::string wrongState = text;
  // The ten characters replaced are the eight letters of the word and its two quotes. Everything
  // else stays valid, so the state alone causes the error.
  wrongState.replace(wrongState.find("\"prepared\""), 10, "\"finished\"");
  EXPECT_THROW(decodeRecoveryManifest(wrongState), ManifestDecodingError);
}

// Every fault of a field is a ManifestDecodingError that names the kind, the path of the value and why; an
// integral real and a null optional are no faults.
TEST(LegacyMigrationRecords, EveryFieldFaultIsAManifestDecodingErrorNamingItsPath) {
  RecoveryManifest manifest;
  manifest.applicationPath = "/Applications/Some App.app";
  manifest.bundleIdentifier = "com.example.app";
  manifest.sourceDefaultsDomains = {"orvex.Kavro"};
  manifest.identity = {5, 77, 1700000000, 123456789, 501, 16384};
  manifest.originalFinderInfo = info(0x04);
  manifest.maskedFinderInfo = info(0x00);
  manifest.createdAt = 1740821400;
  // The cases start from what the encoder really writes. Each one changes a fresh copy in a single
  // place, so the message can be put down to that change.
  const nlohmann::json good = nlohmann::json::parse(encodeRecoveryManifest(manifest));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* message;  // nullptr: decodes to the manifest
  };
  // The numbers sit just outside what is allowed: 4294967296 is one more than an unsigned 32-bit
  // owner can hold, and -1 does not fit an unsigned device. A real is judged by its value, so 0.5
  // is refused but 1.0 is read as 1. "AAA" fails because Base64 comes in groups of four
  // characters.
  const std::vector<Case> cases = {
      {"nested key missing", [](nlohmann::json& j) { j["identity"].erase("owner"); },
       "keyNotFound at identity.owner: No value associated with key \"owner\"."},
      {"required null", [](nlohmann::json& j) { j["bundleIdentifier"] = nullptr; },
       "valueNotFound at bundleIdentifier: Expected a value but found null instead."},
      {"owner above 32 bits", [](nlohmann::json& j) { j["identity"]["owner"] = 4294967296LL; },
       "dataCorrupted at identity.owner: Number does not fit."},
      {"negative device", [](nlohmann::json& j) { j["identity"]["device"] = -1; },
       "dataCorrupted at identity.device: Number does not fit."},
      {"birth time with a fraction", [](nlohmann::json& j) { j["identity"]["birthTimeSeconds"] = 0.5; },
       "dataCorrupted at identity.birthTimeSeconds: Number is not an integer."},
      {"identity no object", [](nlohmann::json& j) { j["identity"] = "x"; },
       "typeMismatch at identity: Expected to decode Dictionary."},
      {"domain no text", [](nlohmann::json& j) { j["sourceDefaultsDomains"] = {1}; },
       "typeMismatch at sourceDefaultsDomains[0]: Expected to decode String."},
      {"not Base64", [](nlohmann::json& j) { j["maskedFinderInfo"] = "AAA"; },
       "dataCorrupted at maskedFinderInfo: Encountered Data is not valid Base64."},
      {"no date", [](nlohmann::json& j) { j["createdAt"] = "yesterday"; },
       "dataCorrupted at createdAt: Expected date string to be ISO8601-formatted."},
      {"optional of the wrong type", [](nlohmann::json& j) { j["completedAt"] = 5; },
       "typeMismatch at completedAt: Expected to decode String."},
      {"unknown state", [](nlohmann::json& j) { j["state"] = "done"; },
       "dataCorrupted at state: Cannot initialize RecoveryState from invalid String value done"},
      {"top level no object", [](nlohmann::json& j) { j = nlohmann::json::array(); },
       "typeMismatch: Expected to decode Dictionary."},
      {"integral real", [](nlohmann::json& j) { j["schemaVersion"] = 1.0; }, nullptr},
      {"null optional", [](nlohmann::json& j) { j["completedAt"] = nullptr; }, nullptr},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    c.change(changed);
    // Both outcomes are checked against the table. A case that decodes must have no message and
    // must equal the manifest; a case that throws must have a message and match it word for word,
    // including the path of the value.
    try {
      EXPECT_EQ(decodeRecoveryManifest(changed.dump()), manifest) << c.name;
      EXPECT_EQ(c.message, nullptr) << c.name << " was decoded";
    } catch (const ManifestDecodingError& error) {
      ASSERT_NE(c.message, nullptr) << c.name << ": " << error.what();
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(LegacyMigrationRecords, TheStoreChecksItsDirectoryAndEveryManifestItReads) {
  testsupport::ScopedTempDir dir("migration-store");
  // Neither of the last two path components exists yet, so the first persist has to create both of
  // them with private permissions.
  const fs::path directory = dir.path() / "Quillet" / "LegacyRecovery";
  const AtomicRecoveryStore store(directory, ::geteuid());
  RecoveryManifest manifest;
  manifest.applicationPath = "/Applications/A.app";
  manifest.originalFinderInfo = info(4);
  manifest.maskedFinderInfo = info(0);
  // A missing directory: absent, and nothing is created by a load.
  EXPECT_EQ(store.loadManifest("m.json"), std::nullopt);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_EQ(store.persistManifest(manifest, "m.json"), directory / "m.json");
  struct stat status {};
  ASSERT_EQ(::stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(directory.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);  // the missing parent too, whatever the umask
  EXPECT_EQ(store.loadManifest("m.json")->first, manifest);
  EXPECT_EQ(run("ls -A " + directory.string()), "m.json\n");  // no temporary file left

  // Names refused before any file access.
  for (const std::string& bad : std::vector<std::string>{"", "..", "a/b", std::string(256, 'n')}) {
    // Loading and persisting apply the same name check. The message carries the name as it was
    // given, not a joined path.
    const auto error = migrationError([&] { store.loadManifest(bad); });
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->message(), "The legacy Finder icon recovery record is invalid: " + bad);
    EXPECT_TRUE(migrationError([&] { store.persistManifest(manifest, bad); }));
  }
  // Unsafe files: 0644, empty, over 1 MiB. Exactly 1 MiB is read.
  const auto writeRaw = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    std::ofstream(directory / name, std::ios::binary) << bytes;
    ::chmod((directory / name).c_str(), mode);
  };
  // Trailing spaces are legal after a JSON document, so the padded text still decodes at exactly
  // 1,048,576 bytes. One more space makes big.json, where the size is then the only thing wrong.
  std::string padded = encodeRecoveryManifest(manifest);
  padded.append(1024 * 1024 - padded.size(), ' ');
  writeRaw("exact.json", padded, 0600);
  EXPECT_EQ(store.loadManifest("exact.json")->first, manifest);
  writeRaw("wide.json", encodeRecoveryManifest(manifest), 0644);
  writeRaw("empty.json", "", 0600);
  writeRaw("big.json", padded + " ", 0600);
  // The contents of wide.json and big.json would decode, so they are refused for their permissions
  // and their size. All three faults give the same message with the file name.
  for (const std::string name : {"wide.json", "empty.json", "big.json"}) {
    const auto error = migrationError([&] { store.loadManifest(name); });
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->message(), "The legacy Finder icon recovery record is invalid: " + name);
  }
  // The link points to a good manifest, so only the link itself can be the reason. The open does
  // not follow it and fails with ELOOP, which is 40 on Linux.
  fs::create_symlink(directory / "m.json", directory / "link.json");
  const auto linked = migrationError([&] { store.loadManifest("link.json"); });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->message(), "open recovery manifest failed for link.json with POSIX error 40.");

  // An existing directory others may write in is made private again (others could rename or delete manifests).
  ::chmod(directory.c_str(), 0777);
  store.persistManifest(manifest, "m.json");
  ASSERT_EQ(::stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // A directory that is a symbolic link, or that belongs to another user, is refused by both operations.
  const fs::path link = dir.path() / "linked";
  fs::create_symlink(directory, link);
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  // Giving a directory to another user needs root or the matching capability. Without it this
  // assertion ends the test, so the suite has to run with those rights.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // The target of the link is the directory that has just worked, so the refusal comes from the
  // link and not from what lies behind it. Here the message names the directory, not the manifest
  // file.
  for (const fs::path& bad : {link, foreign}) {
    const AtomicRecoveryStore refused(bad, ::geteuid());
    const auto load = migrationError([&] { refused.loadManifest("m.json"); });
    const auto persist = migrationError([&] { refused.persistManifest(manifest, "n.json"); });
    ASSERT_TRUE(load && persist) << bad;
    EXPECT_EQ(load->message(), "The legacy Finder icon recovery record is invalid: " + bad.string());
    EXPECT_EQ(persist->message(), load->message());
  }
  EXPECT_FALSE(fs::exists(foreign / "n.json"));
}

TEST(LegacyMigrationRecords, OnlyExactly32BytesOfFinderInfoAreWritten) {
  testsupport::ScopedTempDir dir("finder-info-write");
  // The writer takes an open descriptor instead of a path, so the write reaches the directory that
  // was opened even if its name is given to something else in the meantime. Read-only access is
  // enough to set an attribute.
  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One byte short, one byte long and empty: the length is checked before the write, so after each
  // refusal the attribute is still absent.
  for (const std::size_t length : {31u, 33u, 0u}) {
    const Bytes bytes(length, 1);
    const auto error = migrationError([&] { writeFinderInfo(fd, platform::ByteView(bytes)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "The legacy application has malformed Finder metadata: descriptor " + std::to_string(fd));
    EXPECT_EQ(readAttribute(dir.path()), std::nullopt);
  }
  const Bytes good = info(0);
  writeFinderInfo(fd, platform::ByteView(good));
  ::close(fd);
  EXPECT_EQ(readAttribute(dir.path()), good);
  // getfattr, the outside tool, sees the same 32 bytes.
  EXPECT_EQ(run("getfattr --only-values -n user.com.apple.FinderInfo " + dir.str() + " | wc -c"), "32\n");
}

TEST_F(LegacyMigration, ValidationRefusesEverythingButADirectChildBundleOfARoot) {
  const std::string good = bundle(apps(), "Foo.app", std::nullopt);
  fs::create_directories(apps() / "Sub" / "Foo.app" / "Contents");
  fs::create_symlink(good, apps() / "Link.app");
  std::ofstream(apps() / "File.app") << "x";
  const std::string foreign = bundle(apps(), "Foreign.app", std::nullopt);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string shortInfo = bundle(apps(), "Short.app", std::nullopt);
  const Bytes sixteen(16, 0);
  ASSERT_EQ(::lsetxattr(shortInfo.c_str(), kAttribute, sixteen.data(), sixteen.size(), 0), 0);
  const std::string a = apps().string();
  struct Case {
    std::string path;
    std::string message;
  };
  // The allowed roots are checked on the text of the path first. A trailing slash or "/./" would
  // lead to the good bundle, yet both are refused as outside the roots, and so is a bare ".app".
  // Only paths that pass this reach the file checks: link, directory, owner, attribute size. The
  // link also points to the good bundle and is still refused. Error 2 is ENOENT.
  const Case cases[] = {
      {good + "/", "The legacy application path is outside the allowed application roots: " + good + "/"},
      {a + "/./Foo.app", "The legacy application path is outside the allowed application roots: " + a + "/./Foo.app"},
      {"Applications/Foo.app", "The legacy application path is outside the allowed application roots: Applications/Foo.app"},
      {a + "/Sub/Foo.app", "The legacy application path is outside the allowed application roots: " + a + "/Sub/Foo.app"},
      {a + "/.app", "The legacy application path is outside the allowed application roots: " + a + "/.app"},
      {a + "/Foo", "The legacy application path is outside the allowed application roots: " + a + "/Foo"},
      {a + "/Link.app", "The legacy application path is a symbolic link: " + a + "/Link.app"},
      {a + "/File.app", "The legacy application path is not a valid application bundle: " + a + "/File.app"},
      {foreign, "The legacy application path is not a valid application bundle: " + foreign},
      {shortInfo, "The legacy application has malformed Finder metadata: " + shortInfo},
      {a + "/Gone.app", "lstat application failed for " + a + "/Gone.app with POSIX error 2."},
  };
  for (const Case& c : cases) {
    const auto error = migrationError([&] { migration_.validateApplication(c.path); });
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->message(), c.message);
  }
  // An absent attribute is a normal state and not malformed metadata. No paths have been approved
  // in this test, so the legacy forms stay switched off.
  const auto validated = migration_.validateApplication(good);
  EXPECT_EQ(validated->bundleIdentifier, "com.example.app");
  EXPECT_EQ(validated->finderInfo, std::nullopt);
  EXPECT_EQ(validated->rootURL, a);
  EXPECT_FALSE(validated->allowsLegacyMetadata);
}

TEST_F(LegacyMigration, BundleMetadataAndTheTwoLegacyForms) {
  // An identifier needs at least two parts joined by dots, and no part may be empty or start with
  // a hyphen, though hyphens and underscores inside a part are fine. Bytes outside ASCII are
  // refused.
  const std::vector<std::string> good = {"ab.cd", "a-b.c_d", "A1.b2.C3"};
  const std::vector<std::string> bad = {"ab", ".ab.cd", "ab..cd", "ab.cd.", "ab.-cd", "ab.c d", "ab.cd\xc3\xa9",
                                        std::string(128, 'a') + "." + std::string(127, 'b')};
  for (const auto& text : good) EXPECT_TRUE(isValidBundleIdentifier(text)) << text;
  for (const auto& text : bad) EXPECT_FALSE(isValidBundleIdentifier(text)) << text;
  // 127 + 1 + 127 makes 255 bytes, which is accepted; the last bad example has 128 + 1 + 127 =
  // 256.
  EXPECT_TRUE(isValidBundleIdentifier(std::string(127, 'a') + "." + std::string(127, 'b')));

  const std::string legacyPlist =
      "<dict><key>CFBundlePackageType</key><string>APPL</string><key>CFBundleExecutable</key><string>Run</string></dict>";
  const std::string noIdentifier = bundle(userApps(), "NoId.app", std::nullopt, legacyPlist);
  // Differs from the legacy dictionary above only in the package type. Both bundles lie in the
  // user's folder and are approved later, so the type alone decides between them.
  const std::string framework = bundle(userApps(), "Fmwk.app", std::nullopt,
                                       "<dict><key>CFBundlePackageType</key><string>FMWK</string><key>CFBundleExecutable</key><string>Run</string></dict>");
  const std::string badIdentifier = bundle(apps(), "Bad.app", std::nullopt,
                                           "<dict><key>CFBundleIdentifier</key><string>ab..cd</string></dict>");
  const std::string empty = bundle(apps(), "Empty.app", std::nullopt);
  std::ofstream(fs::path(empty) / "Contents" / "Info.plist", std::ios::trunc).flush();
  const std::string huge = bundle(apps(), "Huge.app", std::nullopt);
  // One byte more than 4 MiB. Like the empty file, this is reported as an invalid bundle and not
  // as a bad identifier.
  std::ofstream(fs::path(huge) / "Contents" / "Info.plist", std::ios::trunc) << std::string(4 * 1024 * 1024 + 1, ' ');
  const std::string linkedInfo = bundle(apps(), "LinkedInfo.app", std::nullopt);
  fs::remove(fs::path(linkedInfo) / "Contents" / "Info.plist");
  fs::create_symlink(fs::path(empty) / "Contents" / "Info.plist", fs::path(linkedInfo) / "Contents" / "Info.plist");
  const std::string binary = bundle(apps(), "Binary.app", std::nullopt);
  // The reader has to accept the binary property list form as well as XML. The XML file that the
  // helper wrote is overwritten with the serialized bytes.
  platform::plist::Dictionary dictionary{{"CFBundleIdentifier", platform::plist::Value("com.example.binary")}};
  const Bytes encoded = platform::plist::serialize(platform::plist::Value(dictionary), platform::plist::Format::binary);
  std::ofstream(fs::path(binary) / "Contents" / "Info.plist", std::ios::trunc | std::ios::binary)
      .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));

  // Not approved: the legacy form is not allowed.
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(noIdentifier); })->message(),
            "The legacy application has an invalid bundle identifier: " + noIdentifier);
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(badIdentifier); })->message(),
            "The legacy application has an invalid bundle identifier: " + badIdentifier);
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(empty); })->message(),
            "The legacy application path is not a valid application bundle: " + empty);
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(huge); })->message(),
            "The legacy application path is not a valid application bundle: " + huge);
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(linkedInfo); })->message(),
            "openat Info.plist failed for " + linkedInfo + " with POSIX error 40.");
  EXPECT_EQ(migration_.validateApplication(binary)->bundleIdentifier, "com.example.binary");

  // Approval opens the legacy form for a bundle without an identifier. It then gets a synthetic
  // one: the prefix of 21 characters and a suffix of 64.
  migration_.approvedApplicationPaths = std::set<std::string>{noIdentifier, framework};
  const auto legacy = migration_.validateApplication(noIdentifier);
  EXPECT_TRUE(legacy->allowsLegacyMetadata);
  EXPECT_EQ(legacy->bundleIdentifier.rfind("orvex.Quillet.legacy.", 0), 0u);
  EXPECT_EQ(legacy->bundleIdentifier.size(), 21u + 64u);
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(framework); })->message(),
            "The legacy application has an invalid bundle identifier: " + framework);

  // A Contents link: accepted only to <Applications>/X.app/Contents, for an approved bundle of the user's folder.
  const std::string other = bundle(apps(), "Other.app", std::nullopt);
  // Makes a bundle directory whose only entry is a Contents link, so no Info.plist of its own
  // exists and the target of the link has to say what it is.
  const auto linkBundle = [&](const std::string& name, const fs::path& target) {
    const fs::path path = userApps() / name;
    fs::create_directories(path);
    fs::create_symlink(target, path / "Contents");
    return path.string();
  };
  const std::string linked = linkBundle("Linked.app", fs::path(other) / "Contents");
  const std::string linkedTwice = linkBundle("LinkedTwice.app", fs::path(other) / "Contents");
  const std::string toResources = linkBundle("Resources.app", fs::path(other) / "Resources");
  const std::string toElsewhere = linkBundle("Elsewhere.app", dir_.path() / "x" / "Other.app" / "Contents");
  EXPECT_EQ(migrationError([&] { migration_.validateApplication(linked); })->message(),
            "The legacy application path is not a valid application bundle: " + linked);
  migration_.approvedApplicationPaths = std::set<std::string>{linked, linkedTwice, toResources, toElsewhere};
  // The identifier is derived from the link's target and not from the bundle's own path.
  // Linked.app and LinkedTwice.app point to the same Contents and therefore share one identifier.
  const std::string identifier = migration_.validateApplication(linked)->bundleIdentifier;
  EXPECT_EQ(identifier, syntheticBundleIdentifier("contents-link", other + "/Contents"));
  EXPECT_EQ(migration_.validateApplication(linkedTwice)->bundleIdentifier, identifier);
  for (const std::string& refused : {toResources, toElsewhere}) {
    EXPECT_EQ(migrationError([&] { migration_.validateApplication(refused); })->message(),
              "The legacy application path is not a valid application bundle: " + refused);
  }
}

TEST_F(LegacyMigration, ABundleReplacedAfterValidationIsNoticedByRevalidation) {
  const std::string path = bundle(apps(), "Foo.app", info(4));
  const auto validated = migration_.validateApplication(path);
  // The old bundle is renamed and not deleted. While it exists its inode stays in use, so the new
  // directory at the same path is certain to have another one. Path, plist and FinderInfo are all
  // equal, which leaves the identity as the only difference to notice.
  fs::rename(path, apps() / "Old.app");
  bundle(apps(), "Foo.app", info(4));
  EXPECT_EQ(migrationError([&] { migration_.revalidateApplication(*validated); })->message(),
            "The application changed after it was inspected: " + path);
}

TEST_F(LegacyMigration, CandidatesComeFromTheDomainsThenTheEvidenceEachOnceWithItsSources) {
  using platform::plist::Array;
  using platform::plist::Value;
  // Of these six entries only x and y survive: the number is no text, rel.app is not absolute,
  // "/A/./z.app" is not in plain form, and the second x is a duplicate that adds neither a
  // candidate nor a source.
  domains_["orvex.Kavro"] = {{"modifiedApps", Value(Array{Value("/A/x.app"), Value(7), Value("/A/y.app"), Value("rel.app"),
                                                          Value("/A/./z.app"), Value("/A/x.app")})}};
  domains_["orvex.Kavro.Local"] = {{"modifiedApps", Value("/A/x.app")}};  // a single string contributes nothing
  domains_["orvex.Quillet.Local"] = {{"modifiedApps", Value(Array{Value("/A/y.app"), Value("/A/x.app")})}};
  migration_.historicalOwnershipEvidence = {{"backup:e.plist", {"/A/x.app", "/A/w.app"}}};
  using Candidates = std::vector<Migration::Candidate>;
  // Without approved paths the evidence is ignored.
  EXPECT_EQ(migration_.collectCandidates(),
            (Candidates{{"/A/x.app", {"orvex.Kavro", "orvex.Quillet.Local"}}, {"/A/y.app", {"orvex.Kavro", "orvex.Quillet.Local"}}}));
  // Once paths are approved, the set works as a filter and the evidence counts too. y drops out
  // because it is not approved, w comes in from the evidence alone, and x gains the backup as its
  // third source.
  migration_.approvedApplicationPaths = std::set<std::string>{"/A/x.app", "/A/w.app"};
  EXPECT_EQ(migration_.collectCandidates(),
            (Candidates{{"/A/x.app", {"orvex.Kavro", "orvex.Quillet.Local", "backup:e.plist"}}, {"/A/w.app", {"backup:e.plist"}}}));
  // An empty set is not the same as no set: it approves nothing, so even the paths from the
  // domains disappear.
  migration_.approvedApplicationPaths = std::set<std::string>{};
  EXPECT_TRUE(migration_.collectCandidates().empty());

  // The 4,097th distinct path is dropped; further sources of listed paths are still recorded.
  migration_.approvedApplicationPaths.reset();
  Array many;
  // The paths run from 0 to 4096, so 4096.app is the one too many, and its second mention in the
  // other domain does not bring it in either. 0.app is already listed and still gains its second
  // source.
  for (int i = 0; i < 4097; ++i) many.push_back(Value("/A/" + std::to_string(i) + ".app"));
  domains_ = {{"orvex.Kavro", {{"modifiedApps", Value(many)}}},
              {"orvex.Quillet.Local", {{"modifiedApps", Value(Array{Value("/A/4096.app"), Value("/A/0.app")})}}}};
  const auto candidates = migration_.collectCandidates();
  ASSERT_EQ(candidates.size(), 4096u);
  EXPECT_EQ(candidates.back().path, "/A/4095.app");
  EXPECT_EQ(candidates.front().sourceDomains, (std::vector<std::string>{"orvex.Kavro", "orvex.Quillet.Local"}));
}

// Byte 8 starts as 0x44 and has to end as 0x40. The neighbouring byte 9 is set to a value other
// than zero so that a mask applied to the wrong place or too widely would show.
TEST_F(LegacyMigration, EachStateOfManifestAndFinderInfoLeadsToItsResult) {
  Bytes original = info(0x04 | 0x40, 'T');  // the invisible flag and a type code stay
  original[9] = 0x21;
  Bytes masked = original;
  masked[8] = 0x40;
  const std::string path = bundle(apps(), "Foo.app", original);

  // New clean-up: only bit 0x04 of byte 8 changes; the manifest is completed.
  const auto cleaned = migrate(path);
  EXPECT_EQ(cleaned.status, Status::cleaned) << cleaned.detail.value_or("");
  EXPECT_EQ(cleaned.recoveryManifestURL, std::optional<fs::path>(manifestPathFor(path)));
  EXPECT_EQ(readAttribute(path), masked);
  const AtomicRecoveryStore store(recovery(), ::geteuid());
  const auto fileName = fs::path(manifestPathFor(path)).filename().string();
  // This copy is reused below. Set back to prepared and persisted again, it recreates on disk what
  // an interrupted run leaves behind, while the attribute is set by hand to the value of that
  // moment.
  RecoveryManifest manifest = store.loadManifest(fileName)->first;
  EXPECT_EQ(manifest.state, RecoveryState::completed);
  EXPECT_EQ(manifest.sourceDefaultsDomains, std::vector<std::string>{"test"});

  // A completed manifest: alreadyCompleted whatever the bundle holds now.
  setAttribute(path, original);
  EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::alreadyCompleted, cleaned.recoveryManifestURL, std::nullopt}));

  // Killed between the write and the completed manifest: the next run completes it.
  manifest.state = RecoveryState::prepared;
  manifest.completedAt.reset();
  store.persistManifest(manifest, fileName);
  setAttribute(path, masked);
  EXPECT_EQ(migrate(path).status, Status::completedInterruptedCleanup);
  EXPECT_EQ(store.loadManifest(fileName)->first.state, RecoveryState::completed);
  EXPECT_EQ(store.loadManifest(fileName)->first.createdAt, manifest.createdAt);

  // Killed before the write: compare-and-swap from the prepared manifest.
  store.persistManifest(manifest, fileName);
  setAttribute(path, original);
  EXPECT_EQ(migrate(path).status, Status::cleaned);
  EXPECT_EQ(readAttribute(path), masked);

  // Prepared, but the FinderInfo is something else: nothing written, manifest left prepared.
  store.persistManifest(manifest, fileName);
  // This value carries the 0x04 flag too, yet it must not be touched. With a prepared manifest the
  // whole 32 bytes have to equal the recorded original or the masked form; the flag alone is not
  // enough.
  const Bytes foreign = info(0x04, 'Z');
  setAttribute(path, foreign);
  EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::changedExternally, fs::path(manifestPathFor(path)),
                                                   "The application changed after it was inspected: " + path}));
  EXPECT_EQ(readAttribute(path), foreign);
  EXPECT_EQ(store.loadManifest(fileName)->first.state, RecoveryState::prepared);

  // A manifest that does not fit the bundle is rejected.
  RecoveryManifest otherBundle = manifest;
  otherBundle.bundleIdentifier = "com.example.other";
  store.persistManifest(otherBundle, fileName);
  EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::rejected, std::nullopt,
                                                   "The legacy Finder icon recovery record is invalid: " + path}));

  // No manifest and no flag: alreadyClean, nothing written.
  const std::string clean = bundle(apps(), "Clean.app", info(0x40));
  EXPECT_EQ(migrate(clean), (Migration::EntryResult{clean, Status::alreadyClean, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(manifestPathFor(clean)));
  // No attribute at all counts as clean too, just like a value without the flag.
  const std::string none = bundle(apps(), "None.app", std::nullopt);
  EXPECT_EQ(migrate(none).status, Status::alreadyClean);
}

TEST_F(LegacyMigration, AFlagAloneBecomesThirtyTwoZeroBytesAndAnAbsentReadBackStillMatches) {
  Bytes onlyFlag(32, 0);
  onlyFlag[8] = 0x04;
  const std::string path = bundle(apps(), "Zero.app", onlyFlag);
  EXPECT_EQ(migrate(path).status, Status::cleaned);
  // The cleared value is written as 32 zero bytes; the attribute is not removed.
  EXPECT_EQ(readAttribute(path), Bytes(32, 0));
  // A writer after which the attribute reads back absent (as a system that drops an all-zero FinderInfo does).
  const std::string dropped = bundle(apps(), "Dropped.app", onlyFlag);
  // Ignores the bytes it is given and removes the attribute. The check after the write has to
  // treat an absent attribute as equal to 32 zero bytes, or this application would never count as
  // cleaned.
  migration_.finderInfoWriter = [](int fd, platform::ByteView) { ::fremovexattr(fd, kAttribute); };
  EXPECT_EQ(migrate(dropped).status, Status::cleaned);
}

TEST_F(LegacyMigration, FailuresOfTheWriteAndChangesBeforeTheSwapEndTheApplicationSafely) {
  const Bytes original = info(0x04);
  const std::string path = bundle(apps(), "Foo.app", original);
  // A second bundle for the later step. By then the first one has a prepared manifest from the
  // refused writes, while this one starts with none.
  const std::string next = bundle(apps(), "Next.app", original);
  const std::string fileName = fs::path(manifestPathFor(path)).filename().string();
  const AtomicRecoveryStore store(recovery(), ::geteuid());

  // Refused with EPERM (or EACCES): App Management; the manifest stays prepared for the next run.
  for (const int code : {EPERM, EACCES}) {
    migration_.finderInfoWriter = [code](int fd, platform::ByteView) {
      throw MigrationError::filesystem("fsetxattr FinderInfo", "descriptor " + std::to_string(fd), code);
    };
    EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::requiresAppManagement, std::nullopt,
                                                     std::string(kRequiresAppManagementDetail)}));
    EXPECT_EQ(readAttribute(path), original);
    EXPECT_EQ(store.loadManifest(fileName)->first.state, RecoveryState::prepared);
  }
  // Only the two permission errors ask for App Management. Another code, here ENOSPC (28 on
  // Linux), ends as failed with the error's own text as the detail.
  migration_.finderInfoWriter = [](int, platform::ByteView) {
    throw MigrationError::filesystem("fsetxattr FinderInfo", "descriptor 9", ENOSPC);
  };
  EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::failed, std::nullopt,
                                                   "fsetxattr FinderInfo failed for descriptor 9 with POSIX error 28."}));

  // Another program changes the FinderInfo just before the swap: not written, prepared manifest named.
  migration_.finderInfoWriter = [](int fd, platform::ByteView bytes) { writeFinderInfo(fd, bytes); };
  int calls = 0;
  // The hook runs after the bundle has been inspected and before the value is compared again.
  // Changing byte 0 from A to Q there imitates another program that gets in between; its value has
  // to survive.
  migration_.beforeCompareAndSwap = [&](const std::string& url) {
    ++calls;
    setAttribute(url, info(0x04, 'Q'));
  };
  EXPECT_EQ(migrate(next), (Migration::EntryResult{next, Status::changedExternally, fs::path(manifestPathFor(next)),
                                                   "The application changed after it was inspected: " + next}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readAttribute(next), info(0x04, 'Q'));

  // A hook failure aborts that application only.
  migration_.beforeCompareAndSwap = [](const std::string&) { throw std::runtime_error("hook refused"); };
  setAttribute(path, original);
  EXPECT_EQ(migrate(path), (Migration::EntryResult{path, Status::failed, std::nullopt, "hook refused"}));
  EXPECT_EQ(readAttribute(path), original);

  // A manifest that cannot be published: nothing is written to the bundle.
  migration_.beforeCompareAndSwap = [](const std::string&) {};
  const std::string fresh = bundle(apps(), "Fresh.app", original);
  // The record of the original has to be on disk before the bundle is changed, as it is what a
  // later run resumes from. The real writer is in place here, so the untouched attribute shows
  // that the failed persist came first.
  migration_.manifestPersister = [](const RecoveryManifest&, const std::string& name) -> fs::path {
    throw MigrationError::filesystem("fsync recovery manifest", name, EIO);
  };
  EXPECT_EQ(migrate(fresh).status, Status::failed);
  EXPECT_EQ(readAttribute(fresh), original);
}

TEST_F(LegacyMigration, MigrateAllGivesOneResultPerCandidateInOrderAndNeverStops) {
  const std::string a = bundle(apps(), "A.app", info(4));
  const std::string gone = (apps() / "Gone.app").string();
  const std::string b = bundle(userApps(), "B.app", info(4));
  using platform::plist::Array;
  using platform::plist::Value;
  // One bundle in each root, one path that does not exist and one outside the roots. The last does
  // not exist either, but it is rejected and not reported missing, because the root check comes
  // before the file is looked up.
  domains_["orvex.Kavro"] = {{"modifiedApps", Value(Array{Value(a), Value(gone), Value(b), Value("/elsewhere/C.app")})}};
  const auto results = migration_.migrateAll();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].status, Status::cleaned);
  EXPECT_EQ(results[1], (Migration::EntryResult{gone, Status::missing, std::nullopt,
                                                "lstat application failed for " + gone + " with POSIX error 2."}));
  EXPECT_EQ(results[2].status, Status::cleaned);
  EXPECT_EQ(results[3].status, Status::rejected);
  // Counts results with the status cleaned, A and B here; the missing and the rejected entry add
  // nothing to either count.
  EXPECT_EQ(countCleanedApplicationEntries(results), 2u);
  EXPECT_EQ(countRequiresAppManagementEntries(results), 0u);
}

}  // namespace
}  // namespace quillet::legacy
