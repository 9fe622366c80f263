// The override store's change records: stage, commit and discard are appended to "manifest-v1.changes" and
// replayed by every load, folded into the manifest, its backup and the defaults mirror with the bytes the whole
// save writes; a torn last record is ignored, a damaged record file is kept aside and refused.
#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <regex>

#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;
using Token = SystemIconOverrideStagingToken;

const std::string kEditor = "com.example.Editor";
const std::string kOther = "com.example.Other";
constexpr std::int64_t kNeverFold = std::int64_t{1} << 40;

class OverrideStoreChangeLogTest : public ::testing::Test {
 protected:
  OverrideStoreWorld world;
  fs::path other = world.makeApplication(world.applications(), "Other", kOther);

  fs::path log() const { return world.directory() / "manifest-v1.changes"; }
  fs::path primary() const { return world.directory() / "manifest-v1.json"; }
  fs::path backup() const { return world.directory() / "manifest-v1.backup.json"; }
  std::string mirror() const {
    auto data = world.defaults->data("systemIconOverrideSnapshotV1");
    return data ? platform::stringFromBytes(*data) : std::string();
  }
  std::string tgi(const fs::path& application, const std::string& identifier) {
    return SystemIconService::targetGenerationIdentifier(application.string(), identifier, world.home(), world.paths());
  }
  Token stage(const Store& store, unsigned rgb, const std::string& identifier = kEditor) {
    const fs::path& application = identifier == kEditor ? world.editor : other;
    return store.stagePendingOverride(pngBytes(16, 16, rgb), identifier, application.string(),
                                      tgi(application, identifier));
  }
  // What a fresh store over the same files loads.
  SystemIconOverrideSnapshot fresh(std::optional<std::int64_t> foldBytes = kNeverFold) {
    return world.makeStore(std::string("orvex.Quillet"), foldBytes)->loadSnapshot().first;
  }
  // Start of the last record of the file.
  std::size_t lastRecordStart() const {
    const std::string text = readText(log());
    const auto at = text.rfind("\nR ");
    return at == std::string::npos ? 0 : at + 1;
  }
  std::vector<std::string> names(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(world.directory()))
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

// Every staging token replaced by its order of first appearance, so two runs with fresh tokens compare.
std::string withCanonicalTokens(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, std::string> seen;
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
    auto [entry, added] = seen.emplace(it->str(), "");
    if (added) {
      char name[40];
      std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012zu", seen.size());
      entry->second = name;
    }
    out += entry->second;
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  return out + text.substr(last);
}

TEST_F(OverrideStoreChangeLogTest, StageAndCommitAreRecordsThatEveryLoadReplaysWhileTheManifestStaysAsItWas) {
  auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));  // the first staging is saved whole
  const std::string manifest = readText(primary()), before = readText(backup()), copy = mirror();
  ASSERT_FALSE(manifest.empty());
  const auto logBytes = fs::exists(log()) ? fs::file_size(log()) : 0;

  Token staged = stage(*store, 0x445566);
  ASSERT_TRUE(store->commitOverride(kEditor, staged));
  Token pending = stage(*store, 0x778899, kOther);
  EXPECT_EQ(readText(primary()), manifest);
  EXPECT_EQ(readText(backup()), before);
  EXPECT_EQ(mirror(), copy) << "the defaults mirror still equals the primary";
  ASSERT_TRUE(fs::exists(log()));
  EXPECT_GT(fs::file_size(log()), logBytes);
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Any store replays them: one that records, and one that saves every change whole.
  for (std::int64_t foldBytes : {kNeverFold, std::int64_t{0}}) {
    SCOPED_TRACE(foldBytes);
    const SystemIconOverrideSnapshot loaded = fresh(foldBytes);
    EXPECT_EQ(loaded.records.at(kEditor).assetFilename, "system-icon-" + staged.rawValue + ".png");
    EXPECT_EQ(loaded.pendingOverrides.at(kOther).token, pending.rawValue);
    EXPECT_TRUE(loaded.pendingDeletionFilenames.empty());
    // commit, stage, commit, its clean-up, stage
    EXPECT_EQ(loaded.revision, Store::decodeSnapshot(readBytes(primary()))->revision + 5);
  }
  // The replaced asset is gone once the record that stopped referencing it was durable.
  EXPECT_EQ(names("system-icon-").size(), 2u);
}

TEST_F(OverrideStoreChangeLogTest, TheFoldWritesTheBytesOfTheWholeSaveToEveryCopyAndRemovesTheRecords) {
  // The same operations once through records folded at the end, once through whole saves.
  const auto run = [&](std::optional<std::int64_t> foldBytes, bool foldAtEnd) {
    fs::remove_all(world.directory());
    world.defaults->setValues({}, {"systemIconOverrideSnapshotV1", "systemIconOverrides"});
    auto store = world.makeStore(std::string("orvex.Quillet"), foldBytes);
    EXPECT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
    EXPECT_TRUE(store->commitOverride(kEditor, stage(*store, 0x445566)));
    Token dropped = stage(*store, 0x010203, kOther);
    EXPECT_TRUE(store->discardPendingOverride(kOther, dropped));
    stage(*store, 0x778899, kOther);
    if (foldAtEnd) {
      EXPECT_TRUE(fs::exists(log()));
      store = world.makeStore(std::string("orvex.Quillet"), 1);  // any record now passes the bound
    }
    EXPECT_TRUE(store->commitOverride(kEditor, stage(*store, 0x9a9b9c)));
    EXPECT_FALSE(fs::exists(log())) << "the fold removes the record file";
    platform::plist::Dictionary legacy = *world.defaults->dictionary("systemIconOverrides");
    const std::string* editorPath = legacy.count(kEditor) ? legacy.at(kEditor).as<std::string>() : nullptr;
    return std::vector<std::string>{withCanonicalTokens(readText(primary())), withCanonicalTokens(readText(backup())),
                                    withCanonicalTokens(mirror()), std::to_string(legacy.size()),
                                    editorPath ? *editorPath : ""};
  };
  const auto whole = run(0, false);
  const auto folded = run(kNeverFold, true);
  EXPECT_EQ(folded, whole);
  EXPECT_EQ(whole[0], whole[2]) << "the mirror equals the primary";
  EXPECT_NE(whole[0], whole[1]) << "the backup holds the state before the last change";
  EXPECT_EQ(Store::decodeSnapshot(platform::bytesFromString(whole[1]))->revision + 1,
            Store::decodeSnapshot(platform::bytesFromString(whole[0]))->revision);
}

// The states a kill can leave between the steps of a fold (the record synced; the backup given the state before
// the last change; the primary given the state; the defaults mirror too; the record file removed): each loads
// as the state, and the next change follows it.
TEST_F(OverrideStoreChangeLogTest, EveryStateBetweenTheStepsOfAFoldLoadsAsTheStateAndTakesTheNextChange) {
  auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
  const SystemIconOverrideSnapshot before = fresh();
  Token pending = stage(*store, 0x445566, kOther);
  const SystemIconOverrideSnapshot state = fresh();
  ASSERT_EQ(state.revision, before.revision + 1);
  const std::string manifest = readText(primary()), previous = readText(backup()), records = readText(log());
  const std::string copy = mirror();

  const struct {
    const char* label;
    int steps;
  } cases[] = {{"the record synced", 0},  {"the backup written", 1}, {"the primary written", 2},
               {"the mirror written", 3}, {"the records removed", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeText(primary(), manifest);
    writeText(backup(), c.steps >= 1 ? Store::encodeSnapshot(before) : previous);
    if (c.steps >= 2) writeText(primary(), Store::encodeSnapshot(state));
    world.defaults->set("systemIconOverrideSnapshotV1",
                        platform::bytesFromString(c.steps >= 3 ? Store::encodeSnapshot(state) : copy));
    writeText(log(), records);
    if (c.steps >= 4) fs::remove(log());

    EXPECT_EQ(fresh(), state);
    auto next = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
    ASSERT_TRUE(next->discardPendingOverride(kOther, pending));
    const SystemIconOverrideSnapshot after = fresh();
    EXPECT_TRUE(after.pendingOverrides.empty());
    EXPECT_EQ(after.records, state.records);
    EXPECT_GT(after.revision, state.revision);
    // Back to the state for the next case (its asset is written again).
    writeBytes(world.directory() / state.pendingOverrides.at(kOther).assetFilename, pngBytes(16, 16, 0x445566));
  }
}

TEST_F(OverrideStoreChangeLogTest, ATornLastRecordIsIgnoredAndDroppedByTheNextChange) {
  auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
  stage(*store, 0x445566, kOther);
  const SystemIconOverrideSnapshot withoutLast = store->loadSnapshot().first;
  ASSERT_TRUE(store->markPendingRestore(kEditor));  // one record
  const SystemIconOverrideSnapshot withLast = store->loadSnapshot().first;
  ASSERT_EQ(withLast.revision, withoutLast.revision + 1);
  const std::string complete = readText(log());
  const std::size_t start = lastRecordStart();
  ASSERT_GT(start, 0u);
  const std::size_t headerEnd = complete.find('\n', start);

  const struct {
    const char* label;
    std::string bytes;
    bool keepsLast;
  } cases[] = {
      {"cut in the header", complete.substr(0, start + 3), false},
      {"cut after the header", complete.substr(0, headerEnd + 1), false},
      {"cut in the body", complete.substr(0, headerEnd + 40), false},
      {"without its final newline", complete.substr(0, complete.size() - 1), false},
      {"a body byte changed", complete.substr(0, complete.size() - 3) + "x" + complete.substr(complete.size() - 2),
       false},
      {"zeros after it", complete + std::string(300, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeText(log(), c.bytes);
    fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write);
    const SystemIconOverrideSnapshot loaded = fresh();
    EXPECT_EQ(loaded, c.keepsLast ? withLast : withoutLast);
    EXPECT_TRUE(names("manifest-v1.changes.").empty()) << "nothing is kept aside";
    // The next change drops the torn bytes and follows the intact records.
    auto next = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
    ASSERT_TRUE(next->markPendingRestore(kEditor));
    const std::string written = readText(log());
    EXPECT_EQ(written.substr(0, start), complete.substr(0, start));
    EXPECT_EQ(written.find('\0'), std::string::npos);
    const SystemIconOverrideSnapshot after = fresh();
    EXPECT_EQ(after.revision, loaded.revision + 1);
    EXPECT_EQ(after.records.at(kEditor).state, SystemIconOverrideRecord::State::pendingRestore);
    EXPECT_EQ(after.pendingOverrides, withoutLast.pendingOverrides);
  }
}

TEST_F(OverrideStoreChangeLogTest, ADamagedRecordFileIsKeptAsideAndRefusedLikeADamagedManifest) {
  auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x445566)));
  stage(*store, 0x778899, kOther);
  const std::string complete = readText(log());
  const std::size_t second = lastRecordStart();
  const std::size_t firstBody = complete.find('\n') + 20;
  ASSERT_LT(firstBody, second);
  const std::vector<std::string> assets = names("system-icon-");
  const std::string manifest = readText(primary());

  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"a byte of an earlier record changed", complete.substr(0, firstBody) + "#" + complete.substr(firstBody + 1)},
      {"an earlier header garbled", "Q" + complete.substr(1)},
      {"a record left out", complete.substr(0, complete.find("\nR ") + 1) + complete.substr(second)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : names("manifest-v1.changes.")) fs::remove(world.directory() / name);
    writeText(log(), c.bytes);
    auto next = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
    try {
      next->loadSnapshot();
      ADD_FAILURE() << "no error";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::damagedSnapshot);
      EXPECT_NE(std::string(error.what()).find("manifest-v1.changes"), std::string::npos) << error.what();
    }
    EXPECT_EQ(storeErrorKind([&] { stage(*next, 0x0a0b0c, kEditor); }), StoreError::Kind::damagedSnapshot);
    const auto kept = names("manifest-v1.changes.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(world.directory() / kept[0]), c.bytes);
    EXPECT_EQ(readText(log()), c.bytes) << "nothing is changed";
    EXPECT_EQ(readText(primary()), manifest);
    EXPECT_EQ(names("system-icon-"), assets) << "no asset is deleted";
  }
}

TEST_F(OverrideStoreChangeLogTest, RecordsOlderThanTheManifestAreSkippedAndRecordsNoCopyCanTakeAreRefused) {
  auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
  ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
  stage(*store, 0x445566, kOther);
  const std::string records = readText(log());
  const SystemIconOverrideSnapshot state = fresh();

  // Folded by a whole save (a record state move), then the old records come back, as after a kill before
  // their removal: every one is older than the manifest.
  ASSERT_TRUE(store->markPendingSafetyRestore(kEditor));
  EXPECT_FALSE(fs::exists(log()));
  const SystemIconOverrideSnapshot saved = fresh();
  EXPECT_EQ(saved.revision, state.revision + 1);
  writeText(log(), records);
  EXPECT_EQ(fresh(), saved);
  EXPECT_TRUE(store->reactivatePendingSafetyRestore(kEditor));
  ASSERT_TRUE(store->discardPendingOverride(kOther, Token{saved.pendingOverrides.at(kOther).token}));
  EXPECT_TRUE(fresh().pendingOverrides.empty());

  // Records whose copy is gone (the primary and the mirror removed, the backup older than their first).
  stage(*store, 0x778899, kOther);
  ASSERT_TRUE(fs::exists(log()));
  fs::remove(primary());
  world.defaults->remove("systemIconOverrideSnapshotV1");
  writeText(backup(), Store::encodeSnapshot(SystemIconOverrideSnapshot{}));
  EXPECT_EQ(storeErrorKind([&] { fresh(); }), StoreError::Kind::damagedSnapshot);
  EXPECT_EQ(names("manifest-v1.changes.unfollowed-").size(), 1u);
}


// One store keeps what its last operation read and wrote; a copy that another writer changed between two of its
// operations is read again (rewritten in place with the same size, replaced by a rename, a new backup, new
// records, a new defaults mirror), and an image placed in the directory is seen by the next listing.
TEST_F(OverrideStoreChangeLogTest, ACopyChangedByAnotherWriterBetweenTwoOperationsIsReadAgain) {
  const auto rewriteInPlace = [](const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  const auto replaceByRename = [](const fs::path& path, const std::string& text) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".other");
    writeText(temporary, text);
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temporary, path);
  };
  // The primary holding a snapshot of the next revision that names the other application's staged icon.
  const auto withOtherStaged = [&](const SystemIconOverrideSnapshot& state, std::uint64_t revision) {
    SystemIconOverrideSnapshot changed = state;
    changed.revision = revision;
    const platform::Bytes image = pngBytes(16, 16, 0x0f0f0f);
    const std::string token = "00000000-0000-4000-8000-000000000077";
    writeBytes(world.directory() / ("system-icon-" + token + ".png"), image);
    changed.pendingOverrides[kOther] = SystemIconOverridePendingRecord{
        other.string(), static_cast<std::int64_t>(image.size()), "system-icon-" + token + ".png",
        Store::assetDigest(image), SystemIconOverridePendingRecord::RecoveryState::staged, tgi(other, kOther), token};
    return changed;
  };
  const struct {
    const char* label;
    std::function<void(const SystemIconOverrideSnapshot& state)> change;
  } cases[] = {
      {"the primary rewritten in place with the same size",
       [&](const SystemIconOverrideSnapshot& state) {
         // The manifest's own entries at a revision past the records (of as many digits): the same file, the
         // same size, maybe within the same clock tick.
         const std::string text = readText(primary());
         SystemIconOverrideSnapshot next = *Store::decodeSnapshot(platform::bytesFromString(text));
         next.revision = state.revision + 1;
         const std::string rewritten = Store::encodeSnapshot(next);
         ASSERT_EQ(rewritten.size(), text.size());
         rewriteInPlace(primary(), rewritten);
       }},
      {"the primary replaced by a rename",
       [&](const SystemIconOverrideSnapshot& state) {
         replaceByRename(primary(), Store::encodeSnapshot(withOtherStaged(state, state.revision + 1)));
       }},
      {"a new backup of a newer revision",
       [&](const SystemIconOverrideSnapshot& state) {
         replaceByRename(backup(), Store::encodeSnapshot(withOtherStaged(state, state.revision + 5)));
       }},
      {"the records appended to by another store",
       [&](const SystemIconOverrideSnapshot&) {
         stage(*world.makeStore(std::string("orvex.Quillet"), kNeverFold), 0x0f0f0f, kOther);
       }},
      {"a new defaults mirror",
       [&](const SystemIconOverrideSnapshot& state) {
         const std::string text = Store::encodeSnapshot(withOtherStaged(state, state.revision + 5));
         world.defaults->set("systemIconOverrideSnapshotV1", platform::bytesFromString(text));
       }},
      {"a stray image of an application placed in the directory",
       [&](const SystemIconOverrideSnapshot&) {
         world.resolverAnswers[kOther] = other.string();
         writeBytes(world.directory() / (kOther + ".png"), pngBytes(16, 16, 0x0f0f0f));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    world.resolverAnswers.clear();
    fs::remove_all(world.directory());
    world.defaults->setValues({}, {"systemIconOverrideSnapshotV1", "systemIconOverrides"});
    auto store = world.makeStore(std::string("orvex.Quillet"), kNeverFold);
    ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x112233)));
    ASSERT_TRUE(store->commitOverride(kEditor, stage(*store, 0x445566)));  // records on top of the manifest
    const SystemIconOverrideSnapshot state = store->loadSnapshot().first;
    c.change(state);
    const SystemIconOverrideSnapshot expected = store->loadSnapshot().first;
    EXPECT_NE(expected, state) << "the other writer's change is seen";
    EXPECT_EQ(expected, fresh());
    // The next change follows what the other writer left.
    ASSERT_TRUE(store->markPendingRestore(kEditor));
    const SystemIconOverrideSnapshot after = fresh();
    auto others = expected.pendingOverrides;
    others.erase(kEditor);  // a staged icon of the application becomes its record to restore
    EXPECT_EQ(after.pendingOverrides, others);
    EXPECT_EQ(after.records.at(kEditor).state, SystemIconOverrideRecord::State::pendingRestore);
    EXPECT_EQ(after.revision, expected.revision + 1);
  }
}

}  // namespace
}  // namespace quillet::systemicons
