// The Finder-layer ticket protocol against real application bundles and real FinderInfo attributes: begin
// journals and re-issues, confirm checks the ticket against journal and disk, receipts recognise replays, and
// a replaced application never costs the only record of its original FinderInfo.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "FinderLayerSupport.h"
#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"

namespace quillet::helper::test {
namespace fs = std::filesystem;
namespace {

using Kind = ApplicationFinderLayerMutationKind;
const std::string kG(64, 'a');
const std::string kBundleId = "alpha.beta.Tool";

class FinderLayerTickets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    app_ = tree_.makeApplication("Tool.app", kBundleId);
    original_ = platform::Bytes(32);
    for (std::size_t i = 0; i < 32; ++i) original_[i] = static_cast<std::uint8_t>(i * 7);
    original_[8] = 0x84;
    original_[9] = 0x04;
    setFinderInfo(original_);
  }
  void setFinderInfo(const platform::Bytes& value, const fs::path& path = {}) {
    const fs::path target = path.empty() ? app_ : path;
    ASSERT_EQ(::setxattr(target.c_str(), "user.com.apple.FinderInfo", value.data(), value.size(), 0), 0);
  }
  fs::path statePath() const { return tree_.journal() / finderLayerRecordFileName(kBundleId); }
  std::optional<ApplicationFinderLayerRecord> state() const {
    if (!fs::exists(statePath())) return std::nullopt;
    return decodeFinderLayerRecord(readFile(statePath()));
  }
  std::optional<ApplicationFinderLayerMutationTicketPayload> begin(Kind kind, const fs::path& path = {}) {
    return store_.beginMutation((path.empty() ? app_ : path).string(), kBundleId, kG, kind);
  }
  // begin mask, write the masked value as the application would, confirm.
  ApplicationFinderLayerMutationTicketPayload maskAndConfirm() {
    auto ticket = begin(Kind::mask);
    EXPECT_TRUE(ticket.has_value());
    setFinderInfo(ticket->desiredFinderInfo);
    store_.confirmMutation(*ticket);
    return *ticket;
  }

  FinderLayerTree tree_;
  ApplicationFinderLayerStore store_ = tree_.store();
  fs::path app_;
  platform::Bytes original_;
};

TEST_F(FinderLayerTickets, MaskTicketClearsOnlyTheCustomIconFlagAndIsReissuedUntilConfirmed) {
  auto ticket = begin(Kind::mask);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->expectedFinderInfo, original_);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(ticket->desiredFinderInfo[i], i == 8 ? 0x80 : original_[i]) << i;
  }
  EXPECT_EQ(ticket->nonce.size(), 32u);
  auto journal = state();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->pendingGenerationIdentifier, kG);
  EXPECT_FALSE(journal->committedGenerationIdentifier.has_value());

  // A repeated begin (lost reply) returns the same ticket, before and after the application wrote it.
  EXPECT_EQ(begin(Kind::mask), ticket);
  setFinderInfo(ticket->desiredFinderInfo);
  EXPECT_EQ(begin(Kind::mask), ticket);
  store_.confirmMutation(*ticket);
  EXPECT_TRUE(state()->pendingMaskConfirmed);
  EXPECT_TRUE(fs::exists(tree_.journal() / finderMutationReceiptFileName(kBundleId)));
  // Replayed confirm and begin after the confirmation.
  EXPECT_NO_THROW(store_.confirmMutation(*ticket));
  EXPECT_EQ(begin(Kind::mask), ticket);
}

TEST_F(FinderLayerTickets, NothingToMaskOrNoJournalMeansNoTicket) {
  setFinderInfo(platform::Bytes(32, 0));
  EXPECT_FALSE(begin(Kind::mask).has_value());
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(begin(Kind::abort).has_value());
  EXPECT_FALSE(begin(Kind::restore).has_value());
  EXPECT_FALSE(store_.beginMutation("", kBundleId, kG, Kind::mask).has_value());
  EXPECT_FINDER_FAILURE(store_.beginMutation(app_.string(), kBundleId, std::string(64, 'A'), Kind::mask), 101,
                        "The application generation identifier is invalid.");
}

TEST_F(FinderLayerTickets, AlteredUnknownAndUnwrittenTicketsAreRefusedWithoutChange) {
  auto ticket = begin(Kind::mask);
  ASSERT_TRUE(ticket.has_value());
  const auto before = readFile(statePath());

  auto altered = *ticket;
  altered.nonce[31] ^= 1;
  EXPECT_FINDER_FAILURE(store_.confirmMutation(altered), 113,
                        "The Finder mutation ticket is unknown, stale, or does not match its root-owned journal.");
  altered = *ticket;
  altered.inode += 1;
  EXPECT_FINDER_FAILURE(store_.confirmMutation(altered), 113,
                        "The Finder mutation ticket is unknown, stale, or does not match its root-owned journal.");
  altered = *ticket;
  altered.operationKind = Kind::restore;
  EXPECT_FINDER_FAILURE(store_.confirmMutation(altered), 113,
                        "The Finder mutation ticket is unknown, stale, or does not match its root-owned journal.");
  // Not written by the application yet.
  EXPECT_FINDER_FAILURE(store_.confirmMutation(*ticket), 109,
                        "The application does not contain the exact FinderInfo authorized by the ticket.");
  EXPECT_EQ(readFile(statePath()), before);

  altered = *ticket;
  altered.bundleIdentifier = "other.bundle";
  EXPECT_FINDER_FAILURE(store_.confirmMutation(altered), 113, "The Finder mutation ticket is unknown or stale.");

  // FinderInfo changed by someone else: begin refuses.
  setFinderInfo(finderInfoWithByte8(0x44));
  EXPECT_FINDER_FAILURE(begin(Kind::mask), 109, "The application's Finder icon metadata changed outside Quillet.");
}

TEST_F(FinderLayerTickets, AbortEndsAnUncommittedJournalAndItsReplaySucceeds) {
  maskAndConfirm();
  auto abort = begin(Kind::abort);
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(abort->desiredFinderInfo, original_);
  setFinderInfo(abort->desiredFinderInfo);
  store_.confirmMutation(*abort);
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_NO_THROW(store_.confirmMutation(*abort));
  EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(FinderLayerTickets, ReplayedConfirmFinishesAJournalUpdateThatFailedAfterTheReceipt) {
  maskAndConfirm();
  auto restore = begin(Kind::restore);
  ASSERT_TRUE(restore.has_value());
  setFinderInfo(restore->desiredFinderInfo);
  // The state of a confirm whose receipt was written but whose journal removal failed.
  {
    FinderLayerJournalFrame frame(store_.applicationSupportPath, store_.lockWaitBound);
    publishFinderMutationReceipt(*restore, frame.journalFd());
  }
  ASSERT_TRUE(fs::exists(statePath()));
  store_.confirmMutation(*restore);
  EXPECT_FALSE(fs::exists(statePath())) << "the replay answered success while the journal was stale";
}

TEST_F(FinderLayerTickets, ReplacedApplicationKeepsTheOnlyRecordOfItsOriginalFinderInfo) {
  maskAndConfirm();
  const auto saved = readFile(statePath());
  // Deleted and a copy installed at the same path: a new inode.
  fs::remove_all(app_);
  app_ = tree_.makeApplication("Tool.app", kBundleId);
  setFinderInfo(original_);
  EXPECT_FINDER_FAILURE(begin(Kind::mask), 112,
                        "The application was replaced while its Finder icon transaction was active.");
  EXPECT_EQ(readFile(statePath()), saved);
}

TEST_F(FinderLayerTickets, MovedApplicationKeepsItsJournalAndADuplicateIsRefused) {
  maskAndConfirm();
  const auto moved = tree_.apps() / "Moved.app";
  fs::rename(app_, moved);
  // The confirmed mask keeps its mutation, so the ticket is re-issued, now naming the new path.
  auto reissued = begin(Kind::mask, moved);
  ASSERT_TRUE(reissued.has_value());
  EXPECT_EQ(reissued->applicationPath, moved.string());
  EXPECT_EQ(state()->applicationPath, moved.string());

  // A second copy elsewhere while the journal's bundle still stands at its saved path.
  const auto copy = tree_.makeApplication("Copy.app", kBundleId);
  setFinderInfo(original_, copy);
  EXPECT_FINDER_FAILURE(begin(Kind::mask, copy), 108,
                        "Another application with the same bundle identifier exists while the saved Finder icon "
                        "target is still present.");
  EXPECT_EQ(state()->applicationPath, moved.string());

  // The saved bundle is gone for good: the journal ends and the request is refused.
  fs::remove_all(moved);
  EXPECT_FINDER_FAILURE(begin(Kind::mask, copy), 112,
                        "The application was replaced while its Finder icon transaction was active.");
  EXPECT_FALSE(fs::exists(statePath()));
}

}  // namespace
}  // namespace quillet::helper::test

namespace quillet::helper::test {
namespace {

class FinderLayerPrepareCommit : public FinderLayerTickets {
 protected:
  bool prepare() { return store_.prepare(app_.string(), kBundleId, kG); }
  bool commit() { return store_.commit(app_.string(), kBundleId, kG); }
};

TEST_F(FinderLayerPrepareCommit, ConfirmedMaskIsPreparedAndCommittedOnce) {
  EXPECT_FALSE(prepare()) << "no journal";
  EXPECT_FALSE(commit());
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(store_.prepare("", kBundleId, kG));

  auto ticket = begin(Kind::mask);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_FINDER_FAILURE(prepare(), 112, "The Finder icon mask has not been confirmed for this cache generation.");
  setFinderInfo(ticket->desiredFinderInfo);
  store_.confirmMutation(*ticket);
  EXPECT_TRUE(prepare());
  EXPECT_TRUE(commit());
  const auto journal = state();
  EXPECT_EQ(journal->committedGenerationIdentifier, kG);
  EXPECT_FALSE(journal->pendingGenerationIdentifier.has_value());
  EXPECT_FALSE(journal->pendingMaskConfirmed);
  EXPECT_FALSE(journal->pendingMutation.has_value());
  const auto bytes = readFile(statePath());
  EXPECT_TRUE(commit());
  EXPECT_EQ(readFile(statePath()), bytes);

  // Restore ends the journal.
  auto restore = begin(Kind::restore);
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(restore->desiredFinderInfo, original_);
  setFinderInfo(original_);
  store_.confirmMutation(*restore);
  EXPECT_FALSE(fs::exists(statePath()));
}

// A committed layer stays on the application until a restore: an install of the same generation again (a re-apply,
// a reapply after IconServices dropped the entries) is prepared and committed without a new ticket and leaves the
// journal byte for byte; an install of a newer generation carries the mask over before the cache is touched.
TEST_F(FinderLayerPrepareCommit, CommittedLayerServesAnotherInstallAndCarriesOverToANewGeneration) {
  maskAndConfirm();
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(commit());
  const auto committed = readFile(statePath());
  for (int again = 0; again < 3; ++again) {
    EXPECT_TRUE(prepare()) << again;
    EXPECT_TRUE(commit()) << again;
  }
  EXPECT_EQ(readFile(statePath()), committed) << "nothing written for the committed generation";

  const std::string newer(64, 'b');
  EXPECT_TRUE(store_.prepare(app_.string(), kBundleId, newer));
  auto carried = state();
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->committedGenerationIdentifier, kG) << "the older generation stays committed until the commit";
  EXPECT_EQ(carried->pendingGenerationIdentifier, newer);
  EXPECT_TRUE(carried->pendingMaskConfirmed);
  EXPECT_FALSE(carried->pendingMutation.has_value());
  // Interrupted here, the newer generation can be aborted back to the committed one.
  auto abort = store_.beginMutation(app_.string(), kBundleId, newer, Kind::abort);
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(abort->desiredFinderInfo, maskedFinderInfo(original_));
  store_.confirmMutation(*abort);
  EXPECT_EQ(state()->committedGenerationIdentifier, kG);
  EXPECT_FALSE(state()->pendingGenerationIdentifier.has_value());
  // Or installed and committed.
  EXPECT_TRUE(store_.prepare(app_.string(), kBundleId, newer));
  EXPECT_TRUE(store_.commit(app_.string(), kBundleId, newer));
  EXPECT_EQ(state()->committedGenerationIdentifier, newer);
  EXPECT_FALSE(state()->pendingGenerationIdentifier.has_value());

  // Not in place any more (another program set the custom icon again): refused, journal unchanged.
  const auto before = readFile(statePath());
  setFinderInfo(original_);
  EXPECT_FINDER_FAILURE(store_.prepare(app_.string(), kBundleId, kG), 109,
                        "The confirmed Finder icon mask no longer matches the target application.");
  EXPECT_EQ(readFile(statePath()), before);
  // A restore in flight is not a held layer.
  auto restore = store_.beginMutation(app_.string(), kBundleId, newer, Kind::restore);
  ASSERT_TRUE(restore.has_value());
  EXPECT_FINDER_FAILURE(store_.prepare(app_.string(), kBundleId, newer), 112,
                        "The Finder icon mask has not been confirmed for this cache generation.");
}

TEST_F(FinderLayerPrepareCommit, ChangedOrReplacedApplicationsAreRefused) {
  maskAndConfirm();
  setFinderInfo(original_);  // another program set the custom icon again
  EXPECT_FINDER_FAILURE(prepare(), 109, "The confirmed Finder icon mask no longer matches the target application.");
  EXPECT_FINDER_FAILURE(commit(), 109, "The application's Finder icon metadata changed before the transaction committed.");

  // Replaced at the same path: refused, and the journal with the original FinderInfo is kept.
  const auto saved = readFile(statePath());
  fs::remove_all(app_);
  app_ = tree_.makeApplication("Tool.app", kBundleId);
  setFinderInfo(maskedFinderInfo(original_));
  EXPECT_FINDER_FAILURE(commit(), 112, "The application was replaced before its Finder icon transaction could commit.");
  EXPECT_EQ(readFile(statePath()), saved);
}

}  // namespace
}  // namespace quillet::helper::test
