// Power-cut fault injection for the appearance store: the power goes out before every step of a save (file
// creation, write, file fsync, rename, directory fsync), the directory is rebuilt as the disk would hold it
// after the reboot (unsynced data lost, unsynced directory changes undone, or kept up to any point of the
// journal), and a fresh store must load the newest acknowledged document or the one being saved, never a
// damaged or blocked document, and accept the next save.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RulesTestSupport.h"
#include "library/DurableFiles.h"
#include "library/PowerCutFileSystem.h"
#include "rules/AppearancePersistence.h"
#include "rules/RuleCoding.h"

namespace quillet::rules {
namespace {

using library::powercut::PowerCutFileSystem;
using library::powercut::PowerCutOptions;

const std::vector<std::string> kRoots = {"/System/Applications", "/Applications"};

// The document of a save: one override per revision so that every revision reads differently.
AppearanceSnapshot documentFor(std::uint64_t revision) {
  AppearanceSnapshot snapshot;
  for (std::uint64_t i = 1; i <= revision; ++i) {
    snapshot.itemOverrides.push_back(ItemIconOverride{testing::fsIdentity(100 + i), "/f" + std::to_string(i),
                                                      RuleIconReference::libraryIcon("icon-" + std::to_string(i)),
                                                      Date{static_cast<double>(i)}});
  }
  return snapshot;
}

class AppearancePowerCutTest : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  std::filesystem::path folder() const { return root_.path() / "Support" / "Appearance"; }
  AppearancePersistence store() const {
    AppearancePersistence::Options options;
    options.searchRoots = kRoots;
    return AppearancePersistence(folder(), std::move(options));
  }
  std::unique_ptr<AppearancePersistence> makeStore() const {
    AppearancePersistence::Options options;
    options.searchRoots = kRoots;
    return std::make_unique<AppearancePersistence>(folder(), std::move(options));
  }
  // A fresh store as the application leaves it after its start (one load) and `saves` acknowledged saves,
  // whose stored forms are kept by revision in stored_.
  void prepare(std::uint64_t saves) {
    store_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) std::filesystem::remove_all(entry.path());
    store_ = makeStore();
    stored_.assign(1, AppearanceSnapshot::empty());
    EXPECT_EQ(store_->load(), AppearanceSnapshot::empty());
    for (std::uint64_t revision = 1; revision <= saves; ++revision) {
      stored_.push_back(store_->save(documentFor(revision), revision - 1));
    }
  }
  // What a save of this revision stores (the interrupted save may have reached the disk).
  static AppearanceSnapshot storedForm(std::uint64_t revision) {
    AppearanceSnapshot expected = documentFor(revision);
    expected.revision = revision;
    return expected;
  }

  // After the reboot: a fresh store loads one of the allowed revisions, exactly as it was stored, and can save
  // again.
  void expectRecovered(std::uint64_t newest, bool newestAcknowledged) {
    auto s = store();
    AppearanceSnapshot loaded;
    try {
      loaded = s.load();
    } catch (const std::exception& error) {
      FAIL() << "the appearance document does not load after the power cut: " << error.what();
    }
    const std::uint64_t revision = loaded.revision;
    if (newestAcknowledged) {
      EXPECT_EQ(revision, newest) << "an acknowledged save was lost";
    } else {
      EXPECT_TRUE(revision == newest || revision + 1 == newest) << "loaded revision " << revision;
    }
    ASSERT_LT(revision, stored_.size() + 1);
    EXPECT_EQ(loaded, revision < stored_.size() ? stored_[revision] : storedForm(revision));
    AppearanceSnapshot next;
    try {
      next = s.save(documentFor(revision + 1), revision);
    } catch (const std::exception& error) {
      FAIL() << "the appearance store is blocked after the power cut: " << error.what();
    }
    EXPECT_EQ(store().load(), next);
  }

  rules::testing::TemporaryDirectory root_;
  std::unique_ptr<AppearancePersistence> store_;
  std::vector<AppearanceSnapshot> stored_;  // the acknowledged documents by revision
};

TEST_P(AppearancePowerCutTest, EveryCrashPointOfASaveKeepsTheAcknowledgedRevisionAndALoadableDocument) {
  const std::uint64_t saveNumber = GetParam();
  const auto steps = library::powercut::forEveryPowerCut(
      folder(), [&] { prepare(saveNumber - 1); },
      [&] { store_->save(documentFor(saveNumber), saveNumber - 1); },
      [&](bool acknowledged) { expectRecovered(saveNumber, acknowledged); });
  // Backup then primary, each a complete replacement.
  EXPECT_EQ(steps.size(), 10u) << library::powercut::describeSteps(steps);
}

INSTANTIATE_TEST_SUITE_P(Saves, AppearancePowerCutTest, ::testing::Values(1u, 2u, 3u, 6u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "Save" + std::to_string(info.param);
                         });

// A document of an older schema is rewritten by the load (backup: the old bytes, primary: the current form); a
// power cut during that rewrite must leave the same document loadable.
TEST_F(AppearancePowerCutTest, EveryCrashPointOfAMigratingLoadKeepsTheDocument) {
  AppearanceSnapshot old = storedForm(2);
  old.schemaVersion = 4;
  const auto steps = library::powercut::forEveryPowerCut(
      folder(),
      [&] {
        prepare(0);
        std::ofstream(folder() / AppearancePersistence::primaryFilename, std::ios::binary | std::ios::trunc)
            << encodeAppearanceSnapshot(old);
        store_ = makeStore();
        stored_ = {AppearanceSnapshot::empty(), storedForm(1), storedForm(2)};
      },
      [&] { EXPECT_EQ(store_->load(), storedForm(2)); },
      [&](bool) { expectRecovered(2, true); });
  EXPECT_EQ(steps.size(), 10u) << library::powercut::describeSteps(steps);
}

// A primary that parses but fails validation loses to the backup; the load copies it aside before it rewrites
// both files. At every power cut its bytes must be on the disk, as the primary or as the kept copy, and the
// backup's document must load.
TEST_F(AppearancePowerCutTest, EveryCrashPointOfKeepingARejectedPrimaryKeepsItsBytes) {
  AppearanceSnapshot rejected = storedForm(3);
  IconRule broken;
  broken.matcher = RuleMatcher::folderName("");
  broken.icon = RuleIconReference::libraryIcon("r");
  rejected.userRules.push_back(broken);
  const std::string rejectedBytes = encodeAppearanceSnapshot(rejected);
  auto rejectedBytesSurvive = [&] {
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      const bool candidate = name == AppearancePersistence::primaryFilename || name.rfind("appearance-v1.json.damaged-", 0) == 0;
      if (!candidate) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) == rejectedBytes) ++copies;
    }
    return copies > 0;
  };
  const auto steps = library::powercut::forEveryPowerCut(
      folder(),
      [&] {
        prepare(2);
        std::ofstream(folder() / AppearancePersistence::primaryFilename, std::ios::binary | std::ios::trunc) << rejectedBytes;
        store_ = makeStore();
      },
      [&] { EXPECT_EQ(store_->load(), stored_[1]); },  // the backup of the second save
      [&](bool) {
        EXPECT_TRUE(rejectedBytesSurvive()) << "the rejected primary's bytes were lost";
        expectRecovered(1, true);
      });
  // The rejected primary kept under a second name (a link, made durable), then backup and primary: two complete
  // replacements.
  EXPECT_EQ(steps.size(), 12u) << library::powercut::describeSteps(steps);
  EXPECT_EQ(steps.front(), library::powercut::StepKind::link) << library::powercut::describeSteps(steps);
}

// On a disk that drops file fsyncs the harness must see the loss of the acknowledged save.
TEST_F(AppearancePowerCutTest, HarnessCatchesALyingDisk) {
  prepare(2);
  {
    PowerCutFileSystem fs(folder(), PowerCutOptions{std::nullopt, /*fileSyncsAreLost=*/true});
    store_->save(documentFor(3), 2);
    fs.rebuild(0);
  }
  try {
    EXPECT_NE(store().load().revision, 3u);
  } catch (const AppearancePersistenceError& error) {
    EXPECT_EQ(error.kind(), AppearancePersistenceError::Kind::invalidSnapshot);
  }
}

}  // namespace
}  // namespace quillet::rules
