// Power-cut fault injection for the category override store: the power goes out before every step of a save
// (file creation, write, file fsync, rename, directory fsync), the directory is rebuilt as the disk holds it
// after the reboot (unsynced data dropped, unsynced directory changes undone or kept up to any point), and a
// fresh store must load the old or the new revision exactly as stored, never a damaged or blocked state, and
// accept the next save.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "library/PowerCutFileSystem.h"

namespace quillet::categories {
namespace {

using namespace testing;
using library::powercut::PowerCutFileSystem;
using library::powercut::PowerCutOptions;

// The overrides of revision r: r records, so that every revision reads differently.
OverrideMap overridesFor(std::uint64_t revision) {
  OverrideMap map;
  for (std::uint64_t i = 1; i <= revision; ++i) {
    const std::string type = "com.example.r" + std::to_string(i);
    map.emplace(type, makeOverride(type, i % 2 ? Override::State::pendingApply : Override::State::active));
  }
  return map;
}

class CategoryStorePowerCut : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  // The swallowed repair failures of the cut saves are logged; keep them out of the test output.
  void SetUp() override { previousSink_ = platform::Logger::setSink(std::make_shared<platform::CapturingLogSink>()); }
  void TearDown() override { platform::Logger::setSink(previousSink_); }
  std::shared_ptr<platform::LogSink> previousSink_;

  fs::path directory() const { return root_.path() / "CategoryIcons"; }
  OverridePersistence store() const {
    return OverridePersistence(directory(), nullptr, kOverridesDefaultsKey,
                               OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
  }
  // A store that loaded once and acknowledged `saves` saves.
  void prepare(std::uint64_t saves) {
    store_.reset();
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    store_ = std::make_unique<OverridePersistence>(store());
    EXPECT_EQ(store_->load(), OverrideSnapshot{});
    for (std::uint64_t revision = 1; revision <= saves; ++revision) store_->save(overridesFor(revision), revision - 1);
  }
  void expectRecovered(std::uint64_t newest, bool acknowledged) {
    OverridePersistence fresh = store();
    OverrideSnapshot loaded;
    try {
      loaded = fresh.load();
    } catch (const std::exception& error) {
      FAIL() << "the category state does not load after the power cut: " << error.what();
    }
    if (acknowledged) {
      EXPECT_EQ(loaded.revision, newest) << "an acknowledged save was lost";
    } else {
      EXPECT_TRUE(loaded.revision == newest || loaded.revision + 1 == newest) << "loaded revision " << loaded.revision;
    }
    EXPECT_EQ(loaded.overrides, overridesFor(loaded.revision));
    try {
      fresh.save(overridesFor(loaded.revision + 1), loaded.revision);
    } catch (const std::exception& error) {
      FAIL() << "the category state is blocked after the power cut: " << error.what();
    }
    EXPECT_EQ(store().load().revision, loaded.revision + 1);
  }

  testsupport::ScopedTempDir root_{"quillet-category-powercut"};
  std::unique_ptr<OverridePersistence> store_;
};

TEST_P(CategoryStorePowerCut, EveryCrashPointOfASaveLoadsTheOldOrTheNewRevision) {
  // The save is acknowledged once the backup holds the new revision: a cut while the primary is rewritten still
  // returns success (the primary is repaired by the next load). So the acknowledgement is what the call
  // returned, not whether the power stayed on.
  const std::uint64_t saveNumber = GetParam();
  std::vector<library::powercut::StepKind> reference;
  {
    prepare(saveNumber - 1);
    PowerCutFileSystem fs(directory(), PowerCutOptions{});
    store_->save(overridesFor(saveNumber), saveNumber - 1);
    reference = fs.steps();
  }
  SCOPED_TRACE("steps: " + library::powercut::describeSteps(reference));
  // The backup, then the primary, each a complete replacement (create, write, fsync, rename, directory fsync).
  EXPECT_EQ(reference.size(), 10u);
  for (std::size_t cut = 0; cut < reference.size(); ++cut) {
    std::size_t pending = 0;
    for (std::size_t kept = 0; kept <= pending; ++kept) {
      prepare(saveNumber - 1);
      bool acknowledged = false;
      {
        PowerCutFileSystem fs(directory(), PowerCutOptions{cut, false});
        try {
          store_->save(overridesFor(saveNumber), saveNumber - 1);
          acknowledged = true;
        } catch (const platform::ErrorException& error) {
          EXPECT_TRUE(fs.powerIsCut()) << error.what();
        }
        pending = fs.pendingDirectoryChanges();
        fs.rebuild(kept);
      }
      SCOPED_TRACE("power cut before step " + std::to_string(cut) + ", " + std::to_string(kept) + " of " +
                   std::to_string(pending) + " unsynchronised directory changes kept");
      EXPECT_EQ(acknowledged, cut >= 5) << "acknowledged only after the backup was published";
      expectRecovered(saveNumber, acknowledged);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, CategoryStorePowerCut, ::testing::Values(1u, 2u, 5u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "Save" + std::to_string(info.param);
                         });

// On a disk that drops file fsyncs the harness must notice that the acknowledged save is gone.
TEST_F(CategoryStorePowerCut, HarnessCatchesALyingDisk) {
  prepare(2);
  {
    PowerCutFileSystem fs(directory(), PowerCutOptions{std::nullopt, /*fileSyncsAreLost=*/true});
    store_->save(overridesFor(3), 2);
    fs.rebuild(0);
  }
  try {
    EXPECT_NE(store().load().revision, 3u);
  } catch (const OverridePersistence::StoreError& error) {
    EXPECT_EQ(error.kind(), OverridePersistence::StoreError::Kind::invalidSnapshot);
  }
}

}  // namespace
}  // namespace quillet::categories
