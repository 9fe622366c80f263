/*
 * Exercises a store that keeps one JSON state file per item in a single folder, either by writing
 * through the store or by planting files behind its back and then reading, listing or pruning. A
 * state's file name is derived from the target path inside it, and reading checks the two against
 * each other. The tests cover which file contents a read accepts, how the limit of 4096 visible
 * entries is kept, and when receipts of vanished items are deleted. The store asks for the mounted
 * volumes through a callback into the fixture, so a test can change them while the store lives.
 */
#include "finder/FinderIconBackupStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "FinderTestSupport.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;
using Kind = FinderIconStoreError::Kind;
using nlohmann::json;

class FinderIconBackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID gives a test its own root, so runs side by side do not share files and TearDown
    // removes nothing but this test's tree.
    root = fs::temp_directory_path() / ("quillet-store-" + platform::makeUUIDString());
    folder = root / "FinderIconBackups";
    // The callback captures the fixture and reads volumes when it is called, so assigning volumes
    // later in a test takes effect without building a new store.
    store = std::make_unique<FinderIconBackupStore>(folder, FinderIconBackupStore::defaultStateWriter,
                                                    FinderIconBackupStore::applicationContext,
                                                    [this] { return volumes; });
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root, ignored);
  }
  // Bypasses the store to plant content that writeState would not produce. The temporary stream is
  // closed at the end of the statement, so the content can be read back by the next one.
  void writeRaw(const std::string& name, const std::string& content) { std::ofstream(folder / name) << content; }
  // Builds a backup with made-up identity numbers. No item has to exist at the path, because
  // reading and writing states works on the store's own files.
  static FinderIconBackupRecord record(const std::string& path) {
    FinderIconBackupRecord r;
    r.targetPath = path;
    r.identity = {5, 6, 7, 8, kFileTypeRegular};
    return r;
  }
  // Returns the kind of a refused read. If the read succeeds, the test is marked failed and
  // tooManyBackups is returned, a kind that no caller expects. Exceptions of other types pass
  // through, so a test for a PersistenceError needs its own try block.
  Kind readError(const std::string& name, const std::optional<std::string>& expected = std::nullopt) {
    try {
      store->readState(name, expected);
    } catch (const FinderIconStoreError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "read succeeded";
    return Kind::tooManyBackups;
  }
  // Names have the form of state files, a SHA-256 in hex plus ".json", but the content is not a
  // valid state, so these entries serve for counting and listing only. The names depend on the
  // index alone: a second call overwrites the same files instead of adding more.
  void fillWithEntries(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = platform::sha256Hex(std::string_view("filler" + std::to_string(i))) + ".json";
      std::ofstream(folder / name) << "{}";
    }
  }

  fs::path root, folder;
  // The root volume stands for a mounted disk; an empty list makes the store treat an item's
  // volume as not mounted.
  std::vector<std::string> volumes{"/"};
  // Declared after volumes and therefore destroyed before it, so the callback cannot outlive the
  // list it reads.
  std::unique_ptr<FinderIconBackupStore> store;
};

TEST_F(FinderIconBackupStoreTest, WrittenStateReadsBackUnderItsOwnNameOnly) {
  FinderIconBackupRecord r = record("/Users/a/doc.txt");
  // The largest unsigned value fits neither a signed 64-bit integer nor a double exactly, so the
  // comparison below fails if the JSON round trip narrows it.
  r.identity.deviceID = std::numeric_limits<std::uint64_t>::max();
  const std::string name = FinderIconBackupStore::stateFilename(r.targetPath);
  store->writeState(FinderIconLoadedState{r}, name);
  EXPECT_EQ(store->readState(name, r.targetPath), FinderIconLoadedState{r});
  // The file is consistent in itself here; it is refused because the caller expects another path.
  EXPECT_EQ(readError(name, "/Users/a/other.txt"), Kind::invalidBackup);
  // Copied under another item's name: the path no longer hashes to the file name.
  fs::copy_file(folder / name, folder / FinderIconBackupStore::stateFilename("/elsewhere"));
  EXPECT_EQ(readError(FinderIconBackupStore::stateFilename("/elsewhere")), Kind::invalidBackup);
  // A missing file is an ordinary result, nullopt, and not an error.
  EXPECT_EQ(store->readState(FinderIconBackupStore::stateFilename("/absent"), std::nullopt), std::nullopt);
}

// A temporary carries the state's file name between a leading dot and a UUID, which ties it to one
// record. That lets a write clear its own record's leftovers without touching a temporary that
// belongs to another record.
TEST_F(FinderIconBackupStoreTest, TheNextWriteOfARecordRemovesTheTemporariesACutWriteOfItLeft) {
  const std::string name = FinderIconBackupStore::stateFilename("/Users/a/doc.txt");
  const std::string other = FinderIconBackupStore::stateFilename("/Users/a/other.txt");
  // What a kill between the temporary write and the rename leaves, for this record and another one.
  const std::string cut = "." + name + "." + platform::makeUUIDString() + ".tmp";
  const std::string cutOther = "." + other + "." + platform::makeUUIDString() + ".tmp";
  writeRaw(cut, "{\"cut");
  writeRaw(cutOther, "{\"cut");
  for (const auto sync : {FinderIconBackupStore::StateSync::durable, FinderIconBackupStore::StateSync::contentOnly}) {
    store->writeState(FinderIconLoadedState{record("/Users/a/doc.txt")}, name, sync);
    EXPECT_FALSE(fs::exists(folder / cut));
    EXPECT_TRUE(fs::exists(folder / cutOther)) << "another record's temporary waits for that record's next write";
    // Planted again for the second sync mode. After the last pass it stays in the folder, and the
    // read at the end shows that a leftover does not disturb the finished state.
    writeRaw(cut, "{\"cut");
  }
  store->writeState(FinderIconLoadedState{record("/Users/a/other.txt")}, other);
  EXPECT_FALSE(fs::exists(folder / cutOther));
  EXPECT_EQ(store->readState(name, "/Users/a/doc.txt"), FinderIconLoadedState{record("/Users/a/doc.txt")});
}

TEST_F(FinderIconBackupStoreTest, VersionFormsOfStateFiles) {
  const std::string path = "/Users/a/legacy";
  const std::string name = FinderIconBackupStore::stateFilename(path);
  // The bare form has the record's fields at the top level instead of under an envelope's "backup"
  // key, and is accepted as schema 1.
  json bare = coding::encode(record(path));
  bare["schemaVersion"] = 1;
  writeRaw(name, bare.dump());
  ASSERT_TRUE(store->readState(name, path).has_value());
  EXPECT_TRUE(store->readState(name, path)->isBackup());

  // The digest has the right length and characters, so the refusal comes from the field being
  // present in a bare record at all. It is erased again below so that pendingApply is tested
  // alone.
  bare["installedIconPixelSHA256"] = std::string(64, 'a');
  writeRaw(name, bare.dump());
  EXPECT_EQ(readError(name), Kind::invalidBackup);
  bare.erase("installedIconPixelSHA256");
  bare["pendingApply"] = true;
  writeRaw(name, bare.dump());
  EXPECT_EQ(readError(name), Kind::invalidBackup);

  json envelope = coding::encode(FinderIconLoadedState{record(path)});
  // A version above the known ones gets its own error kind, with the number in the error and in
  // its text, so that it can be told apart from a damaged file.
  envelope["schemaVersion"] = 3;
  writeRaw(name, envelope.dump());
  try {
    store->readState(name, path);
    ADD_FAILURE();
  } catch (const FinderIconStoreError& error) {
    EXPECT_EQ(error.kind(), Kind::unsupportedSchema);
    EXPECT_EQ(error.schemaVersion(), 3);
    EXPECT_NE(std::string(error.what()).find("(schema 3)"), std::string::npos);
  }
  // Every change is made to a fresh valid envelope, so a refusal has one cause: a foreign format,
  // no version, version 0, both payloads at once, or a kind that does not fit the payload. Version
  // 0 counts as invalid, not as unsupported.
  for (const auto& mutate : std::vector<std::function<void(json&)>>{
           [](json& j) { j["format"] = "orvex.Quillet.other"; }, [](json& j) { j.erase("schemaVersion"); },
           [](json& j) { j["schemaVersion"] = 0; }, [](json& j) { j["completedRestore"] = j["backup"]; },
           [](json& j) { j["kind"] = "completedRestore"; }}) {
    json j = coding::encode(FinderIconLoadedState{record(path)});
    mutate(j);
    writeRaw(name, j.dump());
    EXPECT_EQ(readError(name), Kind::invalidBackup) << j.dump();
  }
  // This parses as JSON but is not an object, so the refusal must come from checking the shape and
  // not from the parser.
  writeRaw(name, "[1,2]");
  EXPECT_EQ(readError(name), Kind::invalidBackup);
}

// In schema 2 a receipt for a restored custom icon needs exactly one digest, of the bytes or of
// the pixels, and a receipt without a custom icon must have none. Schema 1 accepts the byte digest
// only: a lone pixel digest passes as version 2 and is refused as version 1.
TEST_F(FinderIconBackupStoreTest, ReceiptDigestRulesByEnvelopeVersion) {
  const std::string path = "/Users/a/receipt";
  const std::string name = FinderIconBackupStore::stateFilename(path);
  const std::string hex(64, 'b');
  struct Case {
    int version;
    bool had;
    std::optional<std::string> bytes, pixels;
    bool valid;
  };
  // The row with "ABC" has exactly one digest, as the rule demands, and fails only because the
  // text is not a 64-digit hex value.
  const std::vector<Case> cases = {
      {2, true, hex, std::nullopt, true},   {2, true, std::nullopt, hex, true},
      {2, true, hex, hex, false},           {2, true, std::nullopt, std::nullopt, false},
      {2, false, std::nullopt, std::nullopt, true}, {2, false, std::nullopt, hex, false},
      {2, true, std::nullopt, "ABC", false}, {1, true, hex, std::nullopt, true},
      {1, true, std::nullopt, hex, false},  {1, false, std::nullopt, std::nullopt, true},
      {1, false, hex, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    FinderIconRestoreReceipt receipt;
    receipt.targetPath = path;
    receipt.identity = {1, 2, 3, 4, kFileTypeRegular};
    receipt.restoredHadCustomIcon = c.had;
    receipt.restoredIconSHA256 = c.bytes;
    receipt.restoredIconPixelSHA256 = c.pixels;
    json j = coding::encode(FinderIconLoadedState{receipt});
    // The encoder writes a version of its own, so the row's version replaces it afterwards and the
    // file is written raw.
    j["schemaVersion"] = c.version;
    writeRaw(name, j.dump());
    if (c.valid) {
      EXPECT_NO_THROW(store->readState(name, path));
    } else {
      EXPECT_EQ(readError(name), Kind::invalidBackup);
    }
  }
}

TEST_F(FinderIconBackupStoreTest, OversizedStateFileIsRefusedAtTheBound) {
  const std::string name = FinderIconBackupStore::stateFilename("/big");
  // The size is 24 MiB plus one byte. The comma expression first creates the file, because
  // resize_file needs an existing one, and then yields its path; the file is extended without
  // writing the content out.
  fs::resize_file((std::ofstream(folder / name), folder / name), 25'165'825);
  try {
    store->readState(name, std::nullopt);
    ADD_FAILURE();
  } catch (const library::PersistenceError& error) {
    EXPECT_EQ(error.kind(), library::PersistenceError::Kind::snapshotTooLarge);
  }
}

// 4095 fillers and the lock file make 4096 entries, which still pass. The lock file counts towards
// the limit but is not listed, hence 4095 names. The next visible file makes 4097 and is refused,
// although its name is not that of a state.
TEST_F(FinderIconBackupStoreTest, EnumerationRefusesMoreThan4096EntriesButIgnoresHiddenOnes) {
  fillWithEntries(4095);
  std::ofstream(folder / FinderIconBackupStore::kLockFilename).flush();
  std::ofstream(folder / ".hidden.tmp").flush();
  EXPECT_EQ(store->listStateFilenames().size(), 4095u);
  std::ofstream(folder / "one-more").flush();
  try {
    store->listStateFilenames();
    ADD_FAILURE();
  } catch (const FinderIconStoreError& error) {
    EXPECT_EQ(error.kind(), Kind::invalidBackup);
  }
}

// The limit is enforced when a new item's state would be written, so that a later listing (Restore All) can
// never be locked out by the store's own writes.
TEST_F(FinderIconBackupStoreTest, NewStateIsRefusedWhenTheFolderIsFullAndNothingChanges) {
  const FinderIconBackupRecord existing = record("/Users/a/existing");
  const std::string existingName = FinderIconBackupStore::stateFilename(existing.targetPath);
  store->writeState(FinderIconLoadedState{existing}, existingName);
  fillWithEntries(4094);
  std::ofstream(folder / FinderIconBackupStore::kLockFilename).flush();  // 4096 entries now

  const FinderIconBackupRecord fresh = record("/Users/a/new");
  try {
    store->writeState(FinderIconLoadedState{fresh}, FinderIconBackupStore::stateFilename(fresh.targetPath));
    ADD_FAILURE();
  } catch (const FinderIconStoreError& error) {
    EXPECT_EQ(error.kind(), Kind::tooManyBackups);
    EXPECT_NE(std::string(error.what()).find("4,096"), std::string::npos);
  }
  // The refusal comes before anything is left under the new name, so the count stays at 4096 and
  // the listing below still works.
  EXPECT_FALSE(fs::exists(folder / FinderIconBackupStore::stateFilename(fresh.targetPath)));
  EXPECT_NO_THROW(store->listStateFilenames()) << "the folder stays readable";

  // Rewriting an item that already has a file is still possible at the limit.
  FinderIconBackupRecord updated = existing;
  // This write replaces a file that is already counted, so the number of entries does not grow and
  // the limit does not apply.
  updated.pendingApply = true;
  EXPECT_NO_THROW(store->writeState(FinderIconLoadedState{updated}, existingName));
  EXPECT_EQ(store->readState(existingName, existing.targetPath), FinderIconLoadedState{updated});
}

// The bound holds at its exact count however the folder came to hold its entries between two writes of this
// store: one entry short of the limit a new state passes (and fills the folder), the next is refused; an entry
// taken away by the same means makes room for one more. Hidden entries never count.
TEST_F(FinderIconBackupStoreTest, NewStateBoundIsExactWhoeverChangesTheFolderBetweenWrites) {
  const fs::path outside = root / "outside";
  // The ASSERT macros return from this lambda only: a failed command is recorded as a failure, but
  // the calling test goes on.
  const auto shell = [](const std::string& command) {
    const std::optional<std::string> output = testing::runCommand(command + "; echo \"status=$?\"");
    ASSERT_TRUE(output.has_value());
    ASSERT_NE(output->find("status=0"), std::string::npos) << *output;
  };
  // The same index gives the same name, so takeOne can remove an entry that add made.
  const auto fillerName = [](int i) { return platform::sha256Hex(std::string_view("added" + std::to_string(i))) + ".json"; };
  std::string lastByOther;  // the state the other store wrote last
  // Each way adds entries up to a count of entries that are not hidden, and later takes one away.
  struct Way {
    const char* name;
    std::function<void(int from, int to)> add;
    std::function<void()> takeOne;
  };
  // After any of these changes, a count the store had kept from its own writes would be wrong. The
  // ways differ in who changes the folder and whether entries are created, renamed in, or arrive
  // with a whole new directory.
  const std::vector<Way> ways{
      {"files made by this process",
       [&](int from, int to) {
         for (int i = from; i < to; ++i) std::ofstream(folder / fillerName(i)) << "{}";
       },
       [&] { fs::remove(folder / fillerName(0)); }},
      {"files made and removed by another process",
       [&](int from, int to) {
         // These names do not look like state files, yet they must count like any other visible
         // entry.
         shell("cd " + testing::shellQuote(folder.string()) + " && i=" + std::to_string(from) + "; while [ $i -lt " +
               std::to_string(to) + " ]; do : > added-$i; i=$((i+1)); done");
       },
       [&] { shell("rm " + testing::shellQuote((folder / "added-0").string())); }},
      {"states written by another store on the folder",
       [&](int from, int to) {
         // The last two entries are left for the other store, so the total is the same as in the
         // other ways: 4091 fillers and 2 states make 4093.
         for (int i = from; i < to - 2; ++i) std::ofstream(folder / fillerName(i)) << "{}";
         FinderIconBackupStore other(folder);
         for (int i = to - 2; i < to; ++i) {
           const std::string path = "/Users/b/other-" + std::to_string(i);
           lastByOther = FinderIconBackupStore::stateFilename(path);
           other.writeState(FinderIconLoadedState{record(path)}, lastByOther);
         }
       },
       [&] { fs::remove(folder / lastByOther); }},
      {"files moved in and out",
       [&](int from, int to) {
         fs::create_directories(outside);
         for (int i = from; i < to; ++i) {
           std::ofstream(outside / fillerName(i)) << "{}";
           fs::rename(outside / fillerName(i), folder / fillerName(i));
         }
       },
       [&] { fs::rename(folder / fillerName(0), outside / fillerName(0)); }},
      {"the folder replaced by a fuller one",
       [&](int from, int to) {
         fs::create_directories(outside);
         // The copy takes the lock file and the first state along, so the replacement holds the
         // same 4095 entries as the other ways once the fillers are added.
         fs::copy(folder, outside, fs::copy_options::recursive);
         for (int i = from; i < to; ++i) std::ofstream(outside / fillerName(i)) << "{}";
         // After the two renames the same path names a different directory, while the store under
         // test is still the one that wrote to the old directory.
         fs::rename(folder, root / "replaced");
         fs::rename(outside, folder);
       },
       [&] { fs::remove(folder / fillerName(0)); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::error_code ignored;
    // The folder is rebuilt for each way, but the store object is kept, so whatever it remembers
    // from the previous way must not spoil the count.
    fs::remove_all(folder, ignored);
    fs::remove_all(outside, ignored);
    fs::remove_all(root / "replaced", ignored);
    fs::create_directories(folder);
    std::ofstream(folder / FinderIconBackupStore::kLockFilename).flush();
    // This store has written before (and so has seen the folder) when the others change it.
    const std::string first = "/Users/a/first";
    store->writeState(FinderIconLoadedState{record(first)}, FinderIconBackupStore::stateFilename(first));
    way.add(0, 4093);  // 4095 entries with the lock file and the first state
    // If hidden entries counted, this one would bring the total to 4096 and the next write would
    // be refused.
    std::ofstream(folder / ".hidden-by-another.tmp").flush();

    const auto writeNew = [&](const std::string& path) {
      store->writeState(FinderIconLoadedState{record(path)}, FinderIconBackupStore::stateFilename(path));
    };
    // True only for tooManyBackups; a write that succeeds or fails with another store error gives
    // false.
    const auto refused = [&](const std::string& path) {
      try {
        writeNew(path);
      } catch (const FinderIconStoreError& error) {
        return error.kind() == Kind::tooManyBackups;
      }
      return false;
    };
    EXPECT_NO_THROW(writeNew("/Users/a/last-that-fits")) << "one entry short of the limit";
    EXPECT_TRUE(refused("/Users/a/one-too-many")) << "at the limit";
    EXPECT_FALSE(fs::exists(folder / FinderIconBackupStore::stateFilename("/Users/a/one-too-many")));
    EXPECT_NO_THROW(store->listStateFilenames()) << "the folder stays readable";
    // Down from 4096 to 4095, so one more new state fits and fills the folder again.
    way.takeOne();
    EXPECT_NO_THROW(writeNew("/Users/a/fits-again")) << "one entry taken away";
    EXPECT_TRUE(refused("/Users/a/one-too-many")) << "at the limit again";
  }
}

TEST_F(FinderIconBackupStoreTest, ReceiptsOfVanishedItemsAreDroppedToMakeRoom) {
  fillWithEntries(4094);
  std::ofstream(folder / FinderIconBackupStore::kLockFilename).flush();
  FinderIconRestoreReceipt gone;
  gone.targetPath = (root / "vanished").string();
  // The item does not exist, so the identity is borrowed from the root directory beside it. This
  // gives the receipt the device of a real volume, and the type is then set to a regular file.
  gone.identity = FinderIconMetadata::inspect(root.string()).identity;
  gone.identity.fileType = kFileTypeRegular;
  const std::string goneName = FinderIconBackupStore::stateFilename(gone.targetPath);
  // With 4094 fillers and the lock file this receipt is entry 4096. The fresh state below fits
  // only because the store deletes the receipt first.
  store->writeState(FinderIconLoadedState{gone}, goneName);

  const FinderIconBackupRecord fresh = record("/Users/a/new");
  const std::string freshName = FinderIconBackupStore::stateFilename(fresh.targetPath);
  EXPECT_NO_THROW(store->writeState(FinderIconLoadedState{fresh}, freshName));
  EXPECT_FALSE(fs::exists(folder / goneName));
  EXPECT_TRUE(fs::exists(folder / freshName));
}

// Building the candidate list also prunes: a receipt is deleted when its item is gone and its
// volume is mounted, while receipts of applications are kept. Receipts are not candidates
// themselves, so six files give three results.
TEST_F(FinderIconBackupStoreTest, ActiveCandidatesAreSortedAndPruneOnlyReceiptsOfGoneItems) {
  // Written out of order on purpose. The expected order is by bytes, where "B" (0x42) comes before
  // "a" (0x61).
  for (const std::string path : {"/b", "/a", "/B"}) {
    store->writeState(FinderIconLoadedState{record(path)}, FinderIconBackupStore::stateFilename(path));
  }
  const fs::path present = root / "present";
  std::ofstream(present).flush();
  const FinderItemIdentity volumeIdentity = FinderIconMetadata::inspect(root.string()).identity;
  const auto receiptFor = [&](const std::string& path) {
    FinderIconRestoreReceipt receipt;
    receipt.targetPath = path;
    // Only the device number is real, since it links the receipt to a volume; the others are made
    // up, even for the file that exists.
    receipt.identity = {volumeIdentity.deviceID, 1, 0, 0, kFileTypeRegular};
    store->writeState(FinderIconLoadedState{receipt}, FinderIconBackupStore::stateFilename(path));
    return folder / FinderIconBackupStore::stateFilename(path);
  };
  const fs::path goneFile = receiptFor((root / "gone").string());
  const fs::path presentFile = receiptFor(present.string());
  const fs::path appFile = receiptFor((root / "Gone.app").string());

  const std::vector<FinderIconActiveBackupCandidate> candidates = store->activeBackupCandidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].targetPath, "/B");
  EXPECT_EQ(candidates[1].targetPath, "/a");
  EXPECT_EQ(candidates[2].targetPath, "/b");
  EXPECT_FALSE(fs::exists(goneFile));
  EXPECT_TRUE(fs::exists(presentFile));
  EXPECT_TRUE(fs::exists(appFile)) << "receipts of applications stay";

  // A volume that is not mounted keeps its receipts.
  volumes = {};
  // Differs from the receipt pruned above in the volume list alone. While the volume is away, a
  // missing path does not prove that the item is gone.
  const fs::path unmounted = receiptFor((root / "gone-too").string());
  store->activeBackupCandidates();
  EXPECT_TRUE(fs::exists(unmounted));

  // One unreadable state makes the whole call throw; it is not skipped, so a caller cannot mistake
  // a partial list for a full one.
  writeRaw(FinderIconBackupStore::stateFilename("/damaged"), "not json");
  EXPECT_THROW(store->activeBackupCandidates(), FinderIconStoreError);
}

}  // namespace
}  // namespace quillet::finder
