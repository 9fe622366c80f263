// Power-cut fault injection for the durable file primitives and the icon library's snapshot store: the power
// goes out before every step of a save (file creation, write, file fsync, rename, directory fsync), the
// directory is rebuilt as the disk would hold it after the reboot (unsynced data lost, unsynced directory
// changes undone, or kept up to any point of the journal), and a fresh store must load the newest
// acknowledged revision or the one being saved, never a damaged or blocked library, and accept the next save.
//
// The user defaults mirror has its own atomic write outside the primitives and is left outside the
// simulation: it is written after both files, so at every crash point it holds the previous acknowledged
// save. Each case runs twice: with the mirror as it stands, and with the mirror's keys removed, so that the
// files alone must carry the guarantee.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "LibraryTestSupport.h"
#include "PowerCutFileSystem.h"
#include "library/DurableFiles.h"
#include "library/LibraryPersistence.h"
#include "platform/UserDefaults.h"

namespace quillet::library {
namespace {

using namespace testsupport;
using powercut::PowerCutFileSystem;
using powercut::PowerCutOptions;
using powercut::StepKind;

std::string text(const platform::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

platform::Bytes bytesOfText(const std::string& value) { return platform::Bytes(value.begin(), value.end()); }

// ---- the harness on the primitives themselves -------------------------------------------------------------

class PrimitivePowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir());
    writeFile(dir() / "a", bytesOfText("old"));
  }
  std::filesystem::path dir() const { return root_.path() / "store"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root_;
};

// A replacement runs create(0), write(1), fsync(2), rename(3), fsync of the directory(4).
TEST_F(PrimitivePowerCutTest, ReplacementSurvivesOnlyOnceTheDirectoryIsSynchronised) {
  struct Case {
    std::optional<std::size_t> cut;
    std::size_t kept;  // pending directory changes that reached the disk
    const char* content;
    bool temporaryLeft;
  };
  const Case cases[] = {
      {0, 0, "old", false},            // nothing happened
      {2, 0, "old", false},            // written, not synchronised, creation lost
      {2, 1, "old", true},             // the creation reached the disk, the data did not: an empty sibling
      {3, 1, "old", true},             // synchronised sibling, not renamed
      {4, 0, "old", false},            // renamed, the rename lost
      {4, 2, "new", false},            // the journal kept the rename
      {std::nullopt, 0, "new", false}, // acknowledged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut before " + (c.cut ? std::to_string(*c.cut) : std::string("none")) + ", kept " +
                 std::to_string(c.kept));
    SetUp();
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      if (entry.path().filename() != "a") std::filesystem::remove(entry.path());
    }
    DirectoryDescriptor directory = openPrivateDirectory(dir());
    {
      PowerCutFileSystem fs(dir(), PowerCutOptions{c.cut, false});
      if (c.cut) {
        EXPECT_THROW(writeFileAtomically(bytesOfText("new"), "a", directory.get()), platform::ErrorException);
        EXPECT_TRUE(fs.powerIsCut());
      } else {
        writeFileAtomically(bytesOfText("new"), "a", directory.get());
        EXPECT_EQ(powercut::describeSteps(fs.steps()), "0:create 1:write 2:fsync(file) 3:rename 4:fsync(directory) ");
      }
      fs.rebuild(c.kept);
    }
    EXPECT_EQ(text(readFile(dir() / "a")), c.content);
    const auto names = entries();
    EXPECT_EQ(names.size(), c.temporaryLeft ? 2u : 1u);
    if (c.temporaryLeft && names.size() == 2) {
      EXPECT_TRUE(names[0].rfind(".a.", 0) == 0) << names[0];
      EXPECT_EQ(readFile(dir() / names[0]).empty(), c.cut == 2u) << "unsynchronised data must be lost";
    }
  }
}

TEST_F(PrimitivePowerCutTest, RemovalIsUndoneUntilTheDirectoryIsSynchronised) {
  {
    PowerCutFileSystem fs(dir(), PowerCutOptions{1, false});
    EXPECT_THROW(removeFileDurably("a", dir()), platform::ErrorException);
    EXPECT_EQ(powercut::describeSteps(fs.steps()), "0:unlink ");
    fs.rebuild(0);
  }
  EXPECT_EQ(text(readFile(dir() / "a")), "old");
  {
    PowerCutFileSystem fs(dir(), PowerCutOptions{});
    removeFileDurably("a", dir());
    fs.rebuild(0);
  }
  EXPECT_TRUE(entries().empty());
}

// The harness must be able to fail: a disk that drops file fsyncs leaves a renamed file without its data.
TEST_F(PrimitivePowerCutTest, LyingDiskLosesTheDataOfARenamedFile) {
  DirectoryDescriptor directory = openPrivateDirectory(dir());
  PowerCutFileSystem fs(dir(), PowerCutOptions{std::nullopt, true});
  writeFileAtomically(bytesOfText("new"), "a", directory.get());
  fs.rebuild(0);
  EXPECT_TRUE(readFile(dir() / "a").empty());
}

// ---- the icon library store -------------------------------------------------------------------------------

IconLibrarySnapshot librarySnapshot(std::uint64_t revision) {
  IconLibrarySnapshot snapshot;
  if (revision == 0) return snapshot;  // what an empty store loads as
  snapshot.revision = revision;
  snapshot.recentStringIDs = {"recent-" + std::to_string(revision)};
  for (std::uint64_t i = 0; i < revision; ++i) {
    snapshot.pendingDeletionFilenames.push_back("file-" + std::to_string(revision) + "-" + std::to_string(i) + ".png");
  }
  return snapshot;
}

struct LibraryCase {
  std::uint64_t saveNumber;  // the save that the power cut interrupts; the ones before it were acknowledged
  bool keepMirror;
};

std::string caseName(const ::testing::TestParamInfo<LibraryCase>& info) {
  return "Save" + std::to_string(info.param.saveNumber) + (info.param.keepMirror ? "WithMirror" : "FilesOnly");
}

class LibraryPowerCutTest : public ::testing::TestWithParam<LibraryCase> {
 protected:
  std::filesystem::path dir() const { return root_.path() / "IconLibrary"; }
  std::filesystem::path preferences() const { return root_.path() / "Preferences"; }
  std::unique_ptr<IconLibraryPersistence::Store> makeStore() {
    defaults_ = std::make_unique<platform::UserDefaults>("orvex.Quillet", preferences());
    IconLibraryPersistence::Configuration configuration;
    configuration.directoryURL = dir();
    return std::make_unique<IconLibraryPersistence::Store>(configuration, *defaults_);
  }
  // A fresh library as the application leaves it after its start (one load) and `saves` acknowledged saves.
  void prepare(std::uint64_t saves) {
    store_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) std::filesystem::remove_all(entry.path());
    store_ = makeStore();
    store_->load();
    for (std::uint64_t revision = 1; revision <= saves; ++revision) store_->save(librarySnapshot(revision));
  }
  void dropMirror() {
    platform::UserDefaults defaults("orvex.Quillet", preferences());
    defaults.setValues({}, {"iconLibrarySnapshotV1", "customIcons", "recentIconStringIds"});
  }

  // After the reboot: a fresh process loads one of the allowed revisions, with exactly the content that was
  // saved under it, and can save again.
  void expectRecovered(std::uint64_t newest, bool newestAcknowledged) {
    auto store = makeStore();
    IconLibraryPersistence::LoadResult loaded;
    try {
      loaded = store->load();
    } catch (const std::exception& error) {
      FAIL() << "the library does not load after the power cut: " << error.what();
    }
    const std::uint64_t revision = loaded.snapshot.revision;
    if (newestAcknowledged) {
      EXPECT_EQ(revision, newest) << "an acknowledged save was lost";
    } else {
      EXPECT_TRUE(revision == newest || revision + 1 == newest) << "loaded revision " << revision;
    }
    EXPECT_EQ(text(encodeSnapshot(loaded.snapshot)), text(encodeSnapshot(librarySnapshot(revision))));
    try {
      store->save(librarySnapshot(revision + 1));
    } catch (const std::exception& error) {
      FAIL() << "the library is blocked after the power cut: " << error.what();
    }
    EXPECT_EQ(makeStore()->load().snapshot.revision, revision + 1);
  }

  TempDir root_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<IconLibraryPersistence::Store> store_;
};

TEST_P(LibraryPowerCutTest, EveryCrashPointOfASaveKeepsTheAcknowledgedRevisionAndALoadableLibrary) {
  const std::uint64_t saveNumber = GetParam().saveNumber;
  const bool keepMirror = GetParam().keepMirror;
  const auto steps = powercut::forEveryPowerCut(
      dir(), [&] { prepare(saveNumber - 1); }, [&] { store_->save(librarySnapshot(saveNumber)); },
      [&](bool acknowledged) {
        if (!keepMirror) dropMirror();
        expectRecovered(saveNumber, acknowledged);
      });
  if (saveNumber == 1) {
    // No primary yet: backup then primary, each a complete replacement with the new bytes.
    EXPECT_EQ(steps.size(), 10u) << powercut::describeSteps(steps);
  } else {
    // The former primary becomes the backup under a second name (made durable first), then the primary is
    // replaced: the document's bytes are written once.
    ASSERT_EQ(steps.size(), 8u) << powercut::describeSteps(steps);
    EXPECT_EQ(steps[0], powercut::StepKind::link) << powercut::describeSteps(steps);
    EXPECT_EQ(steps[1], powercut::StepKind::rename) << powercut::describeSteps(steps);
    EXPECT_EQ(steps[2], powercut::StepKind::directorySync) << powercut::describeSteps(steps);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), powercut::StepKind::write), 1) << powercut::describeSteps(steps);
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, LibraryPowerCutTest,
                         ::testing::Values(LibraryCase{1, true}, LibraryCase{1, false}, LibraryCase{2, true},
                                           LibraryCase{2, false}, LibraryCase{3, false}, LibraryCase{6, true},
                                           LibraryCase{6, false}),
                         caseName);

// A load that finds the primary damaged repairs it from the backup; a power cut during the repair must leave
// the backup's revision loadable (the repair may or may not have reached the disk).
TEST_F(LibraryPowerCutTest, EveryCrashPointOfARepairingLoadKeepsTheBackupRevision) {
  const auto steps = powercut::forEveryPowerCut(
      dir(),
      [&] {
        prepare(3);
        writeFile(dir() / "library-v1.json", bytesOfText("{\"icons\":"));  // a damaged primary
        dropMirror();
        store_ = makeStore();  // a new process: the defaults are read afresh
      },
      [&] {
        const auto loaded = store_->load();
        EXPECT_EQ(loaded.source, IconLibraryPersistence::Source::backup);
      },
      [&](bool) { expectRecovered(2, true); });
  // The damaged primary kept under a second name (made durable), then the primary repaired.
  ASSERT_EQ(steps.size(), 7u) << powercut::describeSteps(steps);
  EXPECT_EQ(steps[0], powercut::StepKind::link) << powercut::describeSteps(steps);
  EXPECT_EQ(steps[1], powercut::StepKind::directorySync) << powercut::describeSteps(steps);
}

// On a disk that drops file fsyncs the harness must see the loss: the files alone then cannot carry the
// acknowledged save (the store refuses the damaged files, or falls back to an older revision).
TEST_F(LibraryPowerCutTest, HarnessCatchesALyingDisk) {
  prepare(2);
  {
    PowerCutFileSystem fs(dir(), PowerCutOptions{std::nullopt, /*fileSyncsAreLost=*/true});
    store_->save(librarySnapshot(3));
    fs.rebuild(0);
  }
  dropMirror();
  try {
    EXPECT_NE(makeStore()->load().snapshot.revision, 3u);
  } catch (const PersistenceError& error) {
    EXPECT_EQ(error.kind(), PersistenceError::Kind::invalidSnapshot);
  }
}

}  // namespace
}  // namespace quillet::library
