/*
 * Runs the store-unit reader against a directory laid out under a temporary root, then checks the
 * decision functions around it with plain values. The reader cases write unit files, set owner and
 * mode explicitly, and compare either the bytes read or the error thrown. They change ownership,
 * so they are skipped unless the process is root. The later cases, from the digest check on, touch
 * no files and run under any account. Several of them are state tables, where a row gives the
 * inputs with the expected kind and generation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Crypto.h"
#include "support/TempDir.h"
#include "systemicons/support/LiveStoreUnitReader.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using Reader = SystemIconLiveStoreUnitReader;
using Error = Reader::ReaderError;
using State = contract::QuilletIconCacheTransactionState;
// Must differ from 0, because the refusal cases hand files to account 0 as the wrong owner.
constexpr uid_t kIconServicesUID = 65534;

// Both names are 36 characters of upper-case hex and dashes and differ in the first digit. Other
// cases derive their names from kA, replacing its first eight characters or spoiling its form, so
// its layout matters.
const std::string kA = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
const std::string kB = "1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// The store sits below the temporary root at the place the reader finds when given
// kIconServicesStoreDirectory. A case starts from an empty store with the right owner and mode, so
// a refusal comes from what the case itself changed.
class LiveStoreUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, and GoogleTest then does not run the test body, so the bodies
    // can rely on the store and the identity being in place.
    if (::geteuid() != 0) GTEST_SKIP() << "the store belongs to another account; needs root (CI runs as root)";
    store = root.path() / "Library" / "Caches" / "com.apple.iconservices.store";
    fs::create_directories(store);
    own(store, 0755);
    identity->iconServicesUID = kIconServicesUID;
  }
  // lchown changes a link itself rather than its target. chmod would follow the link, so links
  // keep their mode. A failed ASSERT here leaves this helper but does not stop the calling test.
  void own(const fs::path& path, mode_t mode, uid_t owner = kIconServicesUID) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    if (!fs::is_symlink(path)) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
  }
  // Writes a unit and returns the same bytes for use as the expected content. A second call with
  // the same name truncates and replaces the file.
  platform::Bytes unit(const std::string& uuid, std::size_t size, char fill = 'u') {
    platform::Bytes bytes(size, static_cast<std::uint8_t>(fill));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its owner changes and before a reader opens it.
    std::ofstream(store / (uuid + ".isdata"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The mode is set explicitly so that the umask of the test run has no influence.
    own(store / (uuid + ".isdata"), 0644);
    return bytes;
  }
  // Gives the reader's error, or nothing when the read succeeded; the bytes read are dropped.
  // Another type of exception is not caught and fails the test.
  std::optional<Error> failure(const std::map<std::string, platform::Bytes>& expected,
                               const std::optional<std::string>& path = std::string(kIconServicesStoreDirectory)) {
    try {
      reader().readUnits(expected, path);
      return std::nullopt;
    } catch (const Reader::Failure& error) {
      return error.error();
    }
  }
  // Builds a new reader for each call around the shared identity, so a case can change the account
  // between two calls.
  Reader reader() { return Reader(platform::Paths(root.path(), root.path() / "user"), identity); }

  testsupport::ScopedTempDir root{"quillet-store"};
  fs::path store;
  std::shared_ptr<platform::StaticSystemIdentity> identity = std::make_shared<platform::StaticSystemIdentity>();
};

// The bridge produces, and the daemon installs, units from 29 bytes up; such a unit reads back.
TEST_F(LiveStoreUnits, ReadsUnitsFromTwentyNineBytesUpExactly) {
  const auto small = unit(kA, 29, 's');
  const auto other = unit(kB, 4096, 'b');
  const auto read = reader().readUnits({{kA, small}, {kB, other}}, std::string(kIconServicesStoreDirectory));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at(kA), small);
  EXPECT_EQ(read.at(kB), other);
  // Replaces the 29-byte file of kA. File and expected bytes agree at 28, so the refusal comes
  // from the lower bound and not from a mismatch.
  const auto tiny = unit(kA, 28);
  EXPECT_EQ(failure({{kA, tiny}}), Error::invalidEntry);
}

// File and expected bytes agree in both steps: 8 MiB, or 8388608 bytes, is accepted and one byte
// more is refused.
TEST_F(LiveStoreUnits, SizeBoundsOfOneUnit) {
  const auto atLimit = unit(kA, 8 * 1024 * 1024);
  EXPECT_FALSE(failure({{kA, atLimit}}));
  const auto over = unit(kA, 8 * 1024 * 1024 + 1);
  EXPECT_EQ(failure({{kA, over}}), Error::invalidEntry);
}

TEST_F(LiveStoreUnits, SixteenFullUnitsFitTheTotalAndASeventeenthDoesNot) {
  std::map<std::string, platform::Bytes> expected;
  for (int i = 0; i < 17; ++i) {
    char prefix[9];
    // Eight hex digits and the terminating zero fill the nine characters. With i = 16 the name
    // starts with 00000010, followed by the rest of kA from its first dash.
    std::snprintf(prefix, sizeof prefix, "%08X", i);
    const std::string uuid = std::string(prefix) + kA.substr(8);
    // Sixteen units of 8 MiB make exactly 128 MiB. The seventeenth has the smallest accepted size,
    // 29 bytes, so it is refused for the total and not for its own size.
    expected[uuid] = unit(uuid, i < 16 ? 8 * 1024 * 1024 : 29);
    if (i == 15) {
      EXPECT_FALSE(failure(expected)) << "128 MiB in all";
    }
  }
  EXPECT_EQ(failure(expected), Error::invalidEntry);
}

// The steps build on one another: the account, owner and mode are put back before the next fault
// is set up, otherwise the earlier fault would already explain the refusal.
TEST_F(LiveStoreUnits, RefusesTheStoreItself) {
  const auto bytes = unit(kA, 64);
  EXPECT_EQ(failure({{kA, bytes}}, std::nullopt), Error::invalidStore);
  EXPECT_EQ(failure({{kA, bytes}}, std::string(kIconServicesStoreDirectory) + "/"), Error::invalidStore);
  EXPECT_EQ(failure({}), Error::invalidStore);
  // The keys "0" to "64" are not valid unit names either. Getting invalidStore instead of
  // invalidEntry shows that the count is judged before the names.
  std::map<std::string, platform::Bytes> tooMany;
  for (int i = 0; i < 65; ++i) tooMany[std::to_string(i)] = bytes;
  EXPECT_EQ(failure(tooMany), Error::invalidStore);
  identity->iconServicesUID.reset();
  EXPECT_EQ(failure({{kA, bytes}}), Error::invalidStore) << "no _iconservices account";
  identity->iconServicesUID = kIconServicesUID;
  own(store, 0775);
  EXPECT_EQ(failure({{kA, bytes}}), Error::invalidStore) << "group-writable";
  own(store, 0755, 0);
  EXPECT_EQ(failure({{kA, bytes}}), Error::invalidStore) << "owned by another account";
  own(store, 0755);
  // The real directory keeps its contents, owner and mode under the new name, so following the
  // link would lead to a usable store.
  fs::rename(store, store.string() + ".real");
  fs::create_directory_symlink(store.string() + ".real", store);
  EXPECT_EQ(failure({{kA, bytes}}), Error::invalidStore) << "a linked store is not followed";
}

TEST_F(LiveStoreUnits, RefusesMalformedNamesBeforeOpeningAnything) {
  const auto bytes = unit(kA, 64);
  std::string lower = kA;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A matching file exists under the lower-case name too, so the refusal cannot come from a
  // missing file.
  fs::copy_file(store / (kA + ".isdata"), store / (lower + ".isdata"));
  own(store / (lower + ".isdata"), 0644);
  // In order: lower-case letters, braces around the last 35 characters (37 in all), one character
  // short, and the right length of 36 but with no dashes or hex digits.
  for (const std::string& name : {lower, "{" + kA.substr(1) + "}", kA.substr(1), std::string(36, 'G')}) {
    EXPECT_EQ(failure({{name, bytes}}), Error::invalidEntry) << name;
  }
  EXPECT_EQ(failure({{kA, platform::Bytes(28, 'u')}}), Error::invalidEntry) << "expected size below the bound";
}

// Each case starts with a good 64-byte unit and spoils one property. The hard link leaves content,
// owner and mode alone and raises the link count to 2.
TEST_F(LiveStoreUnits, RefusesUnitsThatAreNotPlainFilesOfTheStoreOwner) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& unitPath) { fs::remove(unitPath); }},
      {"symbolic link", [&](const fs::path& unitPath) {
         // The target keeps the right owner, mode and bytes, and the link itself is given to the
         // store owner, so what remains to refuse is that the path is a link.
         fs::rename(unitPath, store / "elsewhere");
         fs::create_symlink(store / "elsewhere", unitPath);
         own(unitPath, 0644);
       }},
      {"hard link", [&](const fs::path& unitPath) { fs::create_hard_link(unitPath, store / "second"); }},
      {"other owner", [&](const fs::path& unitPath) { own(unitPath, 0644, 0); }},
      {"group-writable", [&](const fs::path& unitPath) { own(unitPath, 0664); }},
      {"other size", [&](const fs::path& unitPath) {
         // The file grows to 65 bytes while 64 are expected.
         std::ofstream(unitPath, std::ios::app) << "x";
         own(unitPath, 0644);
       }},
      {"fifo", [&](const fs::path& unitPath) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did
         // this would hang here instead of failing.
         fs::remove(unitPath);
         ::mkfifo(unitPath.c_str(), 0644);
         own(unitPath, 0644);
       }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. A leftover link would make unit() write through it to
    // the old target.
    for (const auto& entry : fs::directory_iterator(store)) fs::remove(entry.path());
    const auto bytes = unit(kA, 64);
    c.damage(store / (kA + ".isdata"));
    EXPECT_EQ(failure({{kA, bytes}}), Error::invalidEntry) << c.name;
  }
}

TEST(DataMatchesDigest, NeedsTheExactCountAndTheLowerCaseDigest) {
  const platform::Bytes bytes{'a', 'b', 'c'};
  const std::string digest = platform::sha256Hex(bytes);
  EXPECT_TRUE(SystemIconService::dataMatchesDigest(bytes, digest, 3));
  EXPECT_FALSE(SystemIconService::dataMatchesDigest(bytes, digest, 2));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(SystemIconService::dataMatchesDigest(bytes, upper, 3));
  // Digest and count both agree with the empty data, yet empty data never matches.
  EXPECT_FALSE(SystemIconService::dataMatchesDigest({}, platform::sha256Hex(platform::Bytes{}), 0));
}

TEST(ClassifyObsoleteTransaction, FollowsTheStateTable) {
  using Kind = SystemIconService::ObsoleteTransactionClassification::Kind;
  const std::optional<std::string> none;
  const std::optional<std::string> e = "E", o = "O", other = "T";
  struct Case {
    State state;
    std::optional<std::string> t, e, o;
    Kind kind;
    std::optional<std::string> generation;
  };
  // A manifested state with T, E and O gives obsolete and carries T. If the first value equals E
  // the result is current, even without a third value; if it equals O, or the third is absent, it
  // is inconclusive.
  const Case cases[] = {
      {State::manifested, e, none, o, Kind::inconclusive, none},
      {State::none, none, e, none, Kind::noTransaction, none},
      {State::restored, none, e, none, Kind::restoredWithoutGeneration, none},
      {State::restored, other, e, none, Kind::inconclusive, none},
      {State::legacy, other, e, o, Kind::inconclusive, none},
      {State::manifested, none, e, o, Kind::inconclusive, none},
      {State::manifested, e, e, o, Kind::current, e},
      {State::manifestedPreSafetyPolicy, e, e, none, Kind::current, e},
      {State::manifested, other, e, o, Kind::obsolete, other},
      {State::manifested, o, e, o, Kind::inconclusive, none},
      {State::manifested, other, e, none, Kind::inconclusive, none},
      {State::obsoleteManifested, other, e, none, Kind::alreadyObsolete, none},
      {State::obsoleteManifested, none, e, none, Kind::inconclusive, none},
  };
  // Counts from 0 and names the row in a failure, since several rows share a state.
  int row = 0;
  for (const auto& c : cases) {
    const auto result = SystemIconService::classifyObsoleteTransaction(c.state, c.t, c.e, c.o);
    EXPECT_EQ(result.kind, c.kind) << "row " << row;
    EXPECT_EQ(result.generation, c.generation) << "row " << row;
    ++row;
  }
}

TEST(InventoryItemMatching, ProvesOnlyACompletelyRestoredTransactionAndNamesTheGenerationFound) {
  using Kind = SystemIconService::InventoryItemMatch::Kind;
  const std::string found(64, 'f'), expected(64, 'e');
  const std::string path = "/Applications/Mail.app";
  // Builds a restored item. The application path is set only together with a finder generation.
  auto item = [&](std::int64_t entries, std::optional<std::string> target, std::optional<std::string> finder,
                  std::string operation = "com.example.Mail") {
    return contract::QuilletHelperTransactionInventoryItem::make(operation, State::restored, target, entries,
                                                                 finder ? std::optional<std::string>(path) : std::nullopt,
                                                                 finder, std::nullopt);
  };
  const auto atExpected = item(0, expected, expected);
  ASSERT_TRUE(atExpected);
  auto match = SystemIconService::inventoryItemMatching(atExpected, "com.example.Mail", path, expected);
  EXPECT_EQ(match.kind, Kind::restoredAtExpectedGeneration);
  EXPECT_EQ(match.generation, expected);
  // The generation carried is the one the journals show, not the one that was expected.
  match = SystemIconService::inventoryItemMatching(item(0, found, found), "com.example.Mail", path, expected);
  EXPECT_EQ(match.kind, Kind::restoredAtOtherGeneration);
  EXPECT_EQ(match.generation, found);

  EXPECT_EQ(SystemIconService::inventoryItemMatching(std::nullopt, "com.example.Mail", path, expected).kind,
            Kind::absent);
  // (The wire record itself refuses a restored item with entries left or with two different generations.)
  const std::optional<contract::QuilletHelperTransactionInventoryItem> unproven[] = {
      contract::QuilletHelperTransactionInventoryItem::make("com.example.Mail", State::manifested, found, 1, path, found,
                                                            std::nullopt),
      contract::QuilletHelperTransactionInventoryItem::make("com.example.Mail", State::none, std::nullopt, 0,
                                                            std::nullopt, std::nullopt, std::string("unreadable")),
      item(0, expected, expected, "com.example.Other")};
  for (const auto& candidate : unproven) {
    // make returns an optional; an empty one would be judged absent and so would not test the
    // unproven result.
    ASSERT_TRUE(candidate);
    EXPECT_EQ(SystemIconService::inventoryItemMatching(candidate, "com.example.Mail", path, expected).kind,
              Kind::unproven);
  }
  EXPECT_EQ(SystemIconService::inventoryItemMatching(atExpected, "com.example.Mail", "/Applications/Other.app", expected)
                .kind,
            Kind::unproven);
}

TEST(RestoreGenerationSelection, FollowsTheStateTable) {
  using Kind = SystemIconService::RestoreGenerationSelection::Kind;
  const std::optional<std::string> none, t = "T", c = "C";
  struct Case {
    State state;
    std::optional<std::string> t, c;
    Kind kind;
    std::optional<std::string> generation;
  };
  // With no transaction or a restored one, the result is C, and without C it is unavailable. A
  // manifested transaction keeps its own T even though C is at hand; where T is missing, C does
  // not stand in for it.
  const Case cases[] = {
      {State::none, t, c, Kind::noTransaction, c},          {State::none, t, none, Kind::unavailable, none},
      {State::restored, t, c, Kind::existingTransaction, c}, {State::restored, t, none, Kind::unavailable, none},
      {State::manifested, t, c, Kind::existingTransaction, t},
      {State::manifestedPreSafetyPolicy, none, c, Kind::unavailable, none},
      {State::legacy, t, c, Kind::unavailable, none},        {State::obsoleteManifested, t, c, Kind::unavailable, none},
  };
  for (const auto& row : cases) {
    const auto result = SystemIconService::restoreGenerationSelection(row.state, row.t, row.c);
    EXPECT_EQ(result.kind, row.kind) << static_cast<int>(row.state);
    EXPECT_EQ(result.generation, row.generation) << static_cast<int>(row.state);
  }
}

TEST(DisjointRetirementCandidate, NeedsAnObsoleteStateAndDisjointBoundedSets) {
  const std::vector<std::string> expected{"A", "B"};
  std::set<std::string> many;
  for (int i = 0; i < 65; ++i) many.insert("C" + std::to_string(i));
  // Takes 64 of the 65 entries, so the two sets lie on either side of the upper bound.
  std::set<std::string> sixtyFour(many.begin(), std::next(many.begin(), 64));
  EXPECT_TRUE(SystemIconService::isDisjointRetirementCandidate(State::legacy, expected, {"C"}));
  EXPECT_TRUE(SystemIconService::isDisjointRetirementCandidate(State::obsoleteManifested, expected, sixtyFour));
  EXPECT_FALSE(SystemIconService::isDisjointRetirementCandidate(State::manifested, expected, {"C"}));
  EXPECT_FALSE(SystemIconService::isDisjointRetirementCandidate(State::legacy, expected, many));
  EXPECT_FALSE(SystemIconService::isDisjointRetirementCandidate(State::legacy, expected, {}));
  EXPECT_FALSE(SystemIconService::isDisjointRetirementCandidate(State::legacy, {}, {"C"}));
  EXPECT_FALSE(SystemIconService::isDisjointRetirementCandidate(State::legacy, expected, {"C", "B"}));
}

}  // namespace
}  // namespace quillet::systemicons::testing
