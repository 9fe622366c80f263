// The transaction files: the checks after each write, the manifest's validation, postimage records, the
// prepared manifest, and the coordinator's configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/Xattr.h"
#include "rules/RuleCoding.h"

namespace quillet::legacy {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;

// Reads with a plain stream and not through the store, so the assertions see what is on disk
// independently of the code under test.
nlohmann::json readJSON(const fs::path& file) {
  std::ifstream in(file);
  return platform::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Domain, code and description are the same for every invalid transaction, so the path in userInfo
// is the one value that tells which check refused. An exception of another type is not caught here
// and fails the test.
void expectInvalidTransaction(const std::function<void()>& body, const std::string& path) {
  try {
    body();
    ADD_FAILURE() << "no error for " << path;
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().domain, "orvex.Quillet.LegacyFinderItemCleanupRecovery");
    EXPECT_EQ(error.error().code, 1);
    EXPECT_EQ(error.error().description, "The legacy Finder item recovery transaction is invalid.");
    EXPECT_EQ(error.error().userInfo["NSFilePath"], path);
  }
}

// Both members use the effective user of the test process, because the files made during a test
// belong to that user and the ownership checks compare against it.
class LegacyRecoveryStoreTest : public testing::LegacyHomeTest {
 protected:
  LegacyFinderItemCleanupRecoveryStore store{recovery(), static_cast<std::uint32_t>(::geteuid())};
  FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
};

TEST_F(LegacyRecoveryStoreTest, WrittenFilesAndDirectoriesAreChecked) {
  // The test does not create this folder; the first blob written into it has to.
  const fs::path transaction = recovery() / "t";
  const BlobReference blob = store.writeBlob(platform::byteView(""), "empty.bin", transaction);
  EXPECT_EQ(blob.size, 0);
  EXPECT_EQ(blob.sha256, platform::sha256Hex(std::string_view()));
  // The hash is also calculated from the file itself, which proves that the reference describes
  // the bytes on disk and not only those passed in.
  EXPECT_EQ(testing::sha256sumOf(transaction / "empty.bin"), blob.sha256) << "an empty blob is still written";
  EXPECT_NO_THROW(store.verifyTransactionDirectory(transaction));

  ::chmod(transaction.c_str(), 0755);
  // 0755 lets other users list and enter the folder, so it no longer counts as private. The 0644
  // of the blob is refused for the same reason.
  expectInvalidTransaction([&] { store.verifyTransactionDirectory(transaction); }, transaction.string());
  ::chmod((transaction / "empty.bin").c_str(), 0644);
  expectInvalidTransaction([&] { store.verifyPrivateFile(transaction / "empty.bin"); }, (transaction / "empty.bin").string());
  fs::create_symlink(transaction / "empty.bin", transaction / "link.bin");
  // The path in the error is that of the link and not of the file it points to.
  expectInvalidTransaction([&] { store.verifyPrivateFile(transaction / "link.bin"); }, (transaction / "link.bin").string());
  // The process still creates files under its real user, so a store expecting the next user id
  // finds the wrong owner as soon as it checks what it has written.
  const LegacyFinderItemCleanupRecoveryStore otherUser(recovery(), ::geteuid() + 1);
  expectInvalidTransaction([&] { otherUser.writeBlob(platform::byteView("x"), "x.bin", transaction); },
                           (transaction / "x.bin").string());
}

// Format and version are checked before anything is put at the manifest's name. The error names
// the folder, since no manifest exists yet.
TEST_F(LegacyRecoveryStoreTest, ManifestsOfAnotherFormatAreNeverWritten) {
  const fs::path transaction = recovery() / "t";
  Manifest manifest;
  manifest.transactionID = platform::makeUUIDString();
  manifest.schemaVersion = 2;
  expectInvalidTransaction([&] { store.persistManifest(manifest, transaction); }, transaction.string());
  // The version is made valid again, so that the second refusal can come from the format alone.
  manifest.schemaVersion = 1;
  manifest.format = "orvex.Quillet.other";
  expectInvalidTransaction([&] { store.persistManifest(manifest, transaction); }, transaction.string());
  EXPECT_FALSE(fs::exists(transaction / "manifest.json"));
}

// What stands at the manifest's name is replaced without a trace only when it is this transaction's earlier
// manifest; another transaction's manifest is kept aside first, and a manifest the limit would refuse to read back
// is never written.
TEST_F(LegacyRecoveryStoreTest, OnlyTheTransactionsOwnEarlierManifestIsReplacedWithoutKeepingItAside) {
  const fs::path transaction = recovery() / "t";
  // The dot at the end of the prefix leaves out manifest.json itself, and temporaries are left out
  // because their names begin with a dot. Only copies that were kept aside remain.
  auto keptNames = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(transaction)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("manifest.json.")) names.push_back(name);
    }
    return names;
  };
  Manifest manifest;
  manifest.transactionID = platform::makeUUIDString();
  manifest.state = TransactionState::prepared;
  store.persistManifest(manifest, transaction);
  // The transaction ID stays the same while the state moves on, which is how a normal run writes
  // its manifest again and again.
  manifest.state = TransactionState::filesystemCleared;
  store.persistManifest(manifest, transaction);
  EXPECT_TRUE(keptNames().empty()) << "the transaction's own earlier manifest is simply replaced";
  EXPECT_EQ(readJSON(transaction / "manifest.json")["state"], "filesystemCleared");

  Manifest other = manifest;
  // The ID is the only difference from the manifest on disk, so it alone decides that the old one
  // is kept.
  other.transactionID = platform::makeUUIDString();
  store.persistManifest(other, transaction);  // as if another run had written into this folder
  const std::vector<std::string> kept = keptNames();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.front().starts_with("manifest.json.damaged-")) << kept.front();
  // The copy kept aside must hold the earlier transaction and the plain name the new one; had the
  // two been swapped, the count alone would not show it.
  EXPECT_EQ(readJSON(transaction / kept.front())["transactionID"], manifest.transactionID);
  EXPECT_EQ(readJSON(transaction / "manifest.json")["transactionID"], other.transactionID);

  Manifest huge = other;
  // The detail by itself is as long as the whole limit, so the other keys and the quotes push the
  // encoded manifest over it.
  huge.detail = std::string(static_cast<std::size_t>(kMaximumManifestBytes), 'x');
  try {
    store.persistManifest(huge, transaction);
    ADD_FAILURE() << "a manifest over the limit was written";
  } catch (const platform::ErrorException& error) {
    EXPECT_TRUE(platform::isPosixError(error.error(), EFBIG));
    EXPECT_EQ(error.error().userInfo.value(platform::kFilePathErrorKey, ""), (transaction / "manifest.json").string());
  }
  EXPECT_EQ(readJSON(transaction / "manifest.json")["transactionID"], other.transactionID) << "nothing written";
  // Still one: the refusal comes before the existing manifest is moved aside, so a failed write
  // leaves the folder as it was.
  EXPECT_EQ(keptNames().size(), 1u);
}

// The store skips reading back only the manifest it wrote itself: one put at the name from outside between two
// writes (renamed over it, or rewritten in place at its own inode) is another transaction's and is kept aside,
// and the temporaries around it are swept again.
TEST_F(LegacyRecoveryStoreTest, AManifestChangedFromOutsideBetweenWritesIsReadBackAgain) {
  const fs::path transaction = recovery() / "t";
  auto keptNames = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(transaction)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("manifest.json.")) names.push_back(name);
    }
    return names;
  };
  Manifest manifest;
  manifest.transactionID = platform::makeUUIDString();
  store.persistManifest(manifest, transaction);
  Manifest other = manifest;
  other.transactionID = platform::makeUUIDString();
  // Both IDs have the same length, so the two manifests encode to the same number of bytes. A
  // change in size can therefore not give the replacement away, which the assertion below
  // confirms.
  const std::string foreign = encodeRecoveryJSON(toJSON(other));
  // Has the shape of a temporary left by an interrupted write: a leading dot, the manifest's name,
  // a UUID and .tmp. It is put back before each case.
  const fs::path leftover = transaction / (".manifest.json." + platform::makeUUIDString() + ".tmp");
  ASSERT_EQ(foreign.size(), encodeRecoveryJSON(toJSON(manifest)).size()) << "the foreign manifest has the same size";
  // Opened without O_TRUNC and written from offset 0, so the file keeps its inode and its length
  // throughout. Only the content and the file's times can show that something happened.
  const auto overwrite = [&](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, foreign.data(), foreign.size(), 0), static_cast<ssize_t>(foreign.size()));
    ::close(fd);
  };
  // The ways differ in what they leave to notice: a rename brings a new inode, the others keep the
  // old one. Each case begins with the manifest the store wrote at the end of the case before.
  const struct {
    const char* how;
    std::function<void()> put;
  } cases[] = {
      {"renamed over it",
       [&] {
         // The unnamed stream is closed at the end of the statement, so all the text is in the
         // file before it is renamed.
         std::ofstream(transaction / "foreign") << foreign;
         ::chmod((transaction / "foreign").c_str(), 0600);
         fs::rename(transaction / "foreign", transaction / "manifest.json");
       }},
      {"rewritten in place", [&] { std::ofstream(transaction / "manifest.json", std::ios::trunc) << foreign; }},
      {"written over in place, never truncated", [&] { overwrite(transaction / "manifest.json"); }},
      {"written through a second name",
       [&] {
         // A hard link gives the same inode a second name, so the manifest changes although its
         // own name is never opened. The link is removed afterwards, which brings the link count
         // back to one.
         fs::create_hard_link(transaction / "manifest.json", transaction / "second");
         overwrite(transaction / "second");
         fs::remove(transaction / "second");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.put();
    // Makes sure that the foreign manifest really is in place; otherwise the checks below would
    // prove nothing.
    ASSERT_EQ(readJSON(transaction / "manifest.json")["transactionID"], other.transactionID);
    std::ofstream(leftover) << "cut short";
    // Copies from earlier cases stay in the folder, so the growth is measured and not the total.
    const std::size_t keptBefore = keptNames().size();
    store.persistManifest(manifest, transaction);
    ASSERT_EQ(keptNames().size(), keptBefore + 1) << "the foreign manifest is kept aside";
    EXPECT_FALSE(fs::exists(leftover)) << "the temporaries are swept again";
    EXPECT_EQ(readJSON(transaction / "manifest.json")["transactionID"], manifest.transactionID);
  }
  // Then the store's own manifest again: replaced without a trace.
  const std::size_t kept = keptNames().size();
  // The last write of the loop was the store's own, so there is nothing foreign to keep and the
  // number of copies must not change.
  store.persistManifest(manifest, transaction);
  EXPECT_EQ(keptNames().size(), kept);
}

TEST_F(LegacyRecoveryStoreTest, PostimagesLinkToTheFirstEntryOfTheirPath) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  CandidateContext candidate{file, {"s"}, snapshotter.capture(file), {}};
  // The same candidate is passed twice, giving two manifest items with one path. This makes it
  // visible which of them a search by path finds.
  const PreparedTransaction prepared = store.prepareTransaction({candidate, candidate}, {});
  Manifest manifest = prepared.manifest;
  nlohmann::json written = readJSON(prepared.directoryURL / "manifest.json");
  // Before any clean-up the state is "prepared", and what is not known yet is left out of the
  // document and not written as null.
  EXPECT_EQ(written["state"], "prepared");
  EXPECT_FALSE(written.contains("completedAt"));
  EXPECT_FALSE(written.contains("detail"));
  EXPECT_FALSE(written["items"][0].contains("postimage"));
  // Item and attribute numbers count from zero, so this is the third attribute of the second item.
  // The repeated path still gets blobs of its own.
  EXPECT_TRUE(fs::exists(prepared.directoryURL / "item-1-target-xattr-2.bin"));

  // The unchanged preimage serves as the postimage here, because recording only stores what it is
  // given and does not check that it was cleaned.
  CleanedItem cleaned{candidate, candidate.preimage};
  store.recordPostimage(cleaned, manifest, prepared.directoryURL);
  // Without its attributes the second postimage differs from the first, so an old file or an old
  // hash left in the manifest would be noticed.
  cleaned.postimage.xattrs.clear();
  store.recordPostimage(cleaned, manifest, prepared.directoryURL);
  written = readJSON(prepared.directoryURL / "manifest.json");
  EXPECT_EQ(written["items"][0]["postimage"]["filename"], "item-0-postimage.json");
  // Recording twice must not move on to the second item of the same path; the first one is used
  // both times.
  EXPECT_FALSE(written["items"][1].contains("postimage"));
  EXPECT_EQ(written["items"][0]["postimage"]["sha256"], testing::sha256sumOf(prepared.directoryURL / "item-0-postimage.json"));
  EXPECT_EQ(capturedItemFromJSON(readJSON(prepared.directoryURL / "item-0-postimage.json")), cleaned.postimage)
      << "recorded again: the file and the reference are replaced";

  // No item has this path, so there is nowhere to attach the postimage, and the error names the
  // transaction folder.
  CleanedItem stranger{CandidateContext{"/elsewhere", {}, candidate.preimage, {}}, candidate.preimage};
  expectInvalidTransaction([&] { store.recordPostimage(stranger, manifest, prepared.directoryURL); },
                           prepared.directoryURL.string());
}

// A run names the index of the item it cleaned (its manifest's items are its candidates, each of its own path):
// the postimage goes to that item. An index past the items or one holding another path is not taken: the item
// of the cleaned path is searched for.
TEST_F(LegacyRecoveryStoreTest, PostimagesRecordedAtANamedIndexOnlyWhereThatItemIsTheirs) {
  std::vector<CandidateContext> candidates;
  for (const char* name : {"a", "b", "c"}) {
    const std::string file = testing::makeLegacyFile(desktop() / name, 1);
    candidates.push_back(CandidateContext{file, {"s"}, snapshotter.capture(file), {}});
  }
  const PreparedTransaction prepared = store.prepareTransaction(candidates, {});
  Manifest manifest = prepared.manifest;
  // Opened once and handed to every record below, so this must outlive the loop.
  const library::DirectoryDescriptor directory = library::openPrivateDirectory(prepared.directoryURL);
  struct Case {
    std::size_t item;   // the candidate cleaned
    std::size_t named;  // the index the caller names
  };
  // The first case names the right index. In the second, 7 is past the three items. In the third,
  // 2 is a valid index but belongs to "c" while "a" was cleaned. The last two must fall back to
  // the search by path.
  for (const Case c : {Case{2, 2}, Case{1, 7}, Case{0, 2}}) {
    SCOPED_TRACE(std::to_string(c.item) + " named " + std::to_string(c.named));
    CleanedItem cleaned{candidates[c.item], candidates[c.item].preimage};
    // Cuts the list to 0, 1 or 2 attributes according to the item, so that no two postimages are
    // equal and a mix-up would show.
    cleaned.postimage.xattrs.resize(c.item);  // a postimage of its own
    store.recordPostimage(cleaned, manifest, prepared.directoryURL, directory.get(), c.named);
    const std::string name = "item-" + std::to_string(c.item) + "-postimage.json";
    // The reference must appear both in the caller's manifest and in the file, since later writes
    // start from the one in memory.
    ASSERT_TRUE(manifest.items[c.item].postimage.has_value());
    EXPECT_EQ(manifest.items[c.item].postimage->filename, name);
    EXPECT_EQ(readJSON(prepared.directoryURL / "manifest.json")["items"][c.item]["postimage"]["filename"], name);
    EXPECT_EQ(capturedItemFromJSON(readJSON(prepared.directoryURL / name)), cleaned.postimage);
  }
  // Item 2 was recorded first and then named wrongly by the third case. Trusting that index would
  // have overwritten its reference.
  EXPECT_EQ(manifest.items[2].postimage->filename, "item-2-postimage.json") << "the other items keep their own";
}

// Only the primary data is set in the capture. The transaction has no items either, which covers a
// run that concerns nothing but a store.
TEST_F(LegacyRecoveryStoreTest, AStoreWithoutABackupHasNoBackupBlob) {
  StoreContext context;
  context.configuration.identifier = "orvex.Quillet";
  context.configuration.directoryURL = dir.path() / "store";
  context.capture.primaryData = platform::bytesFromString("{}");
  const PreparedTransaction prepared = store.prepareTransaction({}, {context});
  const nlohmann::json written = readJSON(prepared.directoryURL / "manifest.json");
  // An empty list is written as an empty array and its key stays, because a manifest without
  // "items" cannot be decoded.
  EXPECT_EQ(written["items"], nlohmann::json::array());
  ASSERT_EQ(written["appearanceStores"].size(), 1u);
  EXPECT_EQ(written["appearanceStores"][0]["primaryData"]["filename"], "appearance-0-primary.json");
  EXPECT_FALSE(written["appearanceStores"][0].contains("backupData"));
  EXPECT_FALSE(written["appearanceStores"][0].contains("retiredSnapshot"));
  EXPECT_FALSE(fs::exists(prepared.directoryURL / "appearance-0-backup.json"));
}

// Takes the manifest of a complete run, with a file, a folder and a store, so that the optional
// parts filled in along the way are covered too.
TEST_F(LegacyRecoveryStoreTest, ManifestsReadBackAsWritten) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  const std::string folder = testing::makeLegacyFolder(desktop() / "D", 2);
  rules::AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{};
  const AppearanceStoreConfiguration storeConfiguration{"orvex.Quillet", dir.path() / "store",
      std::make_shared<rules::AppearancePersistence>(dir.path() / "store", options)};
  // Captured before the run because the override below is tied to the file's identity, namely its
  // device, inode, birth time and type.
  const CapturedItem pre = snapshotter.capture(file);
  rules::AppearanceSnapshot snapshot = storeConfiguration.persistence->load();
  // The hash stands for the asset's content, and its first 20 digits also form the asset's file
  // name. Both have to be derived from the same value to fit together.
  const std::string sha = platform::sha256Hex(std::string_view("x"));
  snapshot.itemOverrides = {rules::ItemIconOverride{
      rules::RuleTargetIdentity::fileSystem(pre.identity.device, pre.identity.inode, pre.identity.birthTimeSeconds,
                                            pre.identity.birthTimeNanoseconds, pre.identity.fileType),
      file, rules::RuleIconReference::managedAsset("legacy-" + sha.substr(0, 20) + ".png", sha), rules::Date{1234.5}}};
  // The revision just loaded is passed as the one expected on disk; the store must hold the
  // override before the run starts.
  storeConfiguration.persistence->save(snapshot, snapshot.revision);
  const CleanupRunResult result = coordinator({file, folder}, {storeConfiguration}).run();
  ASSERT_TRUE(result.recoveryDirectoryPath.has_value());
  const nlohmann::json written = readJSON(fs::path(*result.recoveryDirectoryPath) / "manifest.json");
  const Manifest manifest = manifestFromJSON(written);
  EXPECT_EQ(manifest.state, TransactionState::completed);
  ASSERT_EQ(manifest.items.size(), 2u);
  // The paths were passed with the file first. Sorting puts "D" before "f", since capitals come
  // before small letters in byte order.
  EXPECT_TRUE(manifest.items[0].iconFile.has_value()) << "the folder sorts first";
  ASSERT_EQ(manifest.appearanceStores.size(), 1u);
  EXPECT_EQ(manifest.appearanceStores[0].expectedOverrides, snapshot.itemOverrides);
  EXPECT_TRUE(manifest.appearanceStores[0].retiredSnapshot.has_value());
  // Comparing the documents, and not just single fields, catches a key that decoding drops or
  // encoding adds.
  EXPECT_EQ(toJSON(manifest), written) << "decoding and encoding again gives the same document";
  nlohmann::json wrongCase = written;
  wrongCase["state"] = "Completed";
  // A manifest reports its faults with the error type of the rule coding, while captured items and
  // entry results use the platform's own.
  EXPECT_THROW(manifestFromJSON(wrongCase), rules::coding::DecodingError);
  nlohmann::json withNulls = written;
  withNulls["detail"] = nullptr;
  EXPECT_FALSE(manifestFromJSON(withNulls).detail.has_value());
  nlohmann::json missing = written;
  // The detail may be null, but the list of items is required.
  missing.erase("items");
  EXPECT_THROW(manifestFromJSON(missing), rules::coding::DecodingError);
}

TEST_F(LegacyRecoveryStoreTest, CoordinatorConfiguration) {
  // Resolves to the home directory only after "..", "." and the folder before them are removed, so
  // a standardised path and an untouched one can be told apart.
  const fs::path odd = home() / "Desktop" / ".." / "." ;
  // Passing no list of stores makes the coordinator use its defaults, while an empty list would
  // mean no stores. The approved paths are given in the wrong order to show that they are sorted.
  LegacyFinderItemCleanupCoordinator explicitDirectory({"/b", "/a"}, {}, odd, dir.path() / "x" / ".." / "r", 7, std::nullopt,
                                                       {}, {});
  EXPECT_EQ(explicitDirectory.approvedPaths(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(explicitDirectory.homeDirectoryURL(), home().string()) << "stored standardised";
  EXPECT_EQ(explicitDirectory.recoveryDirectoryURL(), dir.path() / "x" / ".." / "r") << "used unchanged";
  EXPECT_EQ(explicitDirectory.recoveryStore().rootDirectoryURL(), dir.path() / "x" / ".." / "r");
  EXPECT_EQ(explicitDirectory.snapshotter().effectiveUserID, 7u);
  ASSERT_EQ(explicitDirectory.appearanceStores().size(), 2u);
  EXPECT_EQ(explicitDirectory.appearanceStores()[0].directoryURL,
            odd / "Library" / "Application Support" / "Quillet" / "Appearance")
      << "the default stores come from the home as given";
  EXPECT_FALSE(fs::exists(dir.path() / "r"));
  EXPECT_FALSE(fs::exists(home() / "Library")) << "the initialiser touches no file";

  // The two roots differ, which shows that the recovery directory is derived from the library
  // folder and not from the first root.
  const platform::Paths paths(dir.path() / "root", dir.path() / "Library");
  EXPECT_EQ(LegacyFinderItemCleanupCoordinator::defaultRecoveryDirectoryURL(paths),
            dir.path() / "Library" / "Application Support" / "Quillet" / "LegacyRecovery");
}

TEST_F(LegacyRecoveryStoreTest, AnItemChangedAfterCleaningIsLeftAloneByTheRollback) {
  const std::string first = testing::makeLegacyFile(desktop() / "1", 1);
  const std::string second = testing::makeLegacyFile(desktop() / "2", 2);
  const std::string third = testing::makeLegacyFile(desktop() / "3", 3);
  const CapturedItem preSecond = snapshotter.capture(second);
  // Runs with the path of the item about to be handled. Acting only on the third means that the
  // first two have already been cleaned, because the paths are handled in sorted order.
  const auto hook = [&](const std::string& path) {
    if (path != third) return;
    platform::xattr::set(first, "user-edit", Bytes{1});  // the user touches an item already cleaned
    // This makes the third item differ from its capture, so the run stops with changedExternally
    // and starts to roll back the two before it.
    platform::xattr::set(third, "late", Bytes{1});       // and the third changes before its removal
  };
  const CleanupRunResult result = coordinator({first, second, third}, {}, testing::seamFinderRemoval, hook).run();
  const std::string message = "The cleanup target changed after it was inspected: " + third;
  // The second item is in fact restored, yet it gets the same status as the first: one item that
  // cannot be proven restored decides the outcome for the whole transaction.
  for (const std::string& path : {first, second}) {
    const auto it = std::find_if(result.entries.begin(), result.entries.end(), [&](const EntryResult& e) { return e.path == path; });
    EXPECT_EQ(it->status, EntryStatus::manualRecoveryRequired);
    EXPECT_EQ(it->detail, "Cleanup failed and automatic rollback could not be proven. Preserve the recovery transaction: " + message);
  }
  EXPECT_TRUE(CapturedItem::matchesRestored(preSecond, snapshotter.capture(second))) << "the others are restored";
  EXPECT_EQ(testing::getfattrValue(first, "user-edit"), (Bytes{1})) << "the user's change is kept";
  // Restoring the old icon would have meant writing over a file that someone else had changed, so
  // the flag stays cleared.
  EXPECT_FALSE(snapshotter.capture(first).hasCustomIconFlag()) << "and the changed item is left as it was";
  EXPECT_EQ(readJSON(fs::path(*result.recoveryDirectoryPath) / "manifest.json")["state"], "manualRecoveryRequired");
}

}  // namespace
}  // namespace quillet::legacy
