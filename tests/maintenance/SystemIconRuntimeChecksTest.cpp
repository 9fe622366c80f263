// The self-test's steps with scripted services: the probe loops over sequences of digests, the daemon checks
// (attestation, inventory, uninspectable), the saved-override checks, the FinderInfo read and Finder baseline
// on a real bundle with real attributes, and the two proofs as tables.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <deque>

#include "maintenance/RuntimeTestSupport.h"
#include "maintenance/SystemIconRuntimeChecks.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using contract::QuilletIconCacheTransactionState;
using State = contract::QuilletIconCacheTransactionState;

using testing::failureOf;

// Builds an image whose digest is one character repeated 64 times, so a test can tell probes apart
// by a letter. Digest and signature are set independently, which lets a case change one while the
// other stays equal.
R::RenderedImage probe(char digest, std::vector<std::int64_t> signature = std::vector<std::int64_t>(12, 0)) {
  return R::RenderedImage{256, 256, std::string(64, digest), std::move(signature), {1}};
}

// Services that hand out the scripted probes in order and count sleeps.
struct Script {
  std::deque<R::RenderedImage> probes;
  // Counts requests, including one made after the script has run out, because the increment comes
  // before the empty check.
  int taken = 0;
  int sleeps = 0;
  // The returned functions capture this object by address, so the Script must outlive the services
  // and must not be moved while they are in use.
  R::RuntimeServices services() {
    R::RuntimeServices s;
    s.freshRenderProbe = [this] {
      ++taken;
      // Calling front() on an empty deque is undefined, so running out becomes an ordinary probe
      // error. A loop that asks for more probes than scripted then shows up by its different error
      // text.
      if (probes.empty()) throw platform::ErrorException(R::runtimeError("out of probes"));
      R::RenderedImage next = probes.front();
      probes.pop_front();
      return next;
    };
    // Ignores the requested time and only counts, so loops of 20 or 60 attempts finish at once.
    s.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    return s;
  }
};

// With a, b, b, c the second probe differs from the first and the third equals the second, so the
// loop ends after three probes with two sleeps between them, and c is left untaken.
TEST(SystemIconRuntimeChecksTest, StableBaselineNeedsTwoEqualConsecutiveProbes) {
  Script script;
  script.probes = {probe('a'), probe('b'), probe('b'), probe('c')};
  EXPECT_EQ(R::stableBaselineRender(script.services()).rgbaSHA256, std::string(64, 'b'));
  EXPECT_EQ(script.taken, 3);
  EXPECT_EQ(script.sleeps, 2);

  Script alternating;
  // Neighbouring probes always differ here. The 25 scripted images exceed the 20 attempts expected
  // below, so the failure comes from the attempt limit and not from an empty script.
  for (int k = 0; k < 25; ++k) alternating.probes.push_back(probe(k % 2 ? 'b' : 'a'));
  EXPECT_EQ(failureOf([&] { R::stableBaselineRender(alternating.services()); }),
            "Activity Monitor's baseline icon did not stabilize.");
  EXPECT_EQ(alternating.taken, 20);
  EXPECT_EQ(alternating.sleeps, 20);  // the last probe is followed by one more sleep

  Script failing;  // a probe failure ends the loop with that error
  EXPECT_EQ(failureOf([&] { R::stableBaselineRender(failing.services()); }), "out of probes");
}

// The similarities quoted below agree with one minus the difference over 255: 190 against 200
// gives 1 - 10/255 = 0.96, and 0 against 200 gives 1 - 200/255 = 0.22. All twelve values of a
// signature are equal, so a single difference decides the result.
TEST(SystemIconRuntimeChecksTest, StableMarkerQualifiesBySignatureAndNeedsTwoConsecutive) {
  const std::vector<std::int64_t> marker(12, 200);
  const std::vector<std::int64_t> nearMarker(12, 190);          // similarity 0.96
  const std::vector<std::int64_t> far(12, 0);                   // similarity 0.22
  const std::vector<std::int64_t> baselineAt075(12, 200 - 64);  // similarity(baseline, marker) ~ 0.749
  const std::vector<std::int64_t> at086(12, 200 - 36);          // similarity ~ 0.859
  const std::vector<std::int64_t> at088(12, 200 - 30);          // similarity ~ 0.882
  // Not a hexadecimal digest, but it equals what probe('z') carries, which is how a case presents
  // the untouched baseline image.
  const std::string baseline(64, 'z');
  struct Case {
    const char* name;
    std::vector<R::RenderedImage> probes;
    std::vector<std::int64_t> baselineSignature;
    // For a successful case this is the exact number of probes consumed, which shows where the
    // loop stopped as well as that it passed.
    int taken;  // 0: fails
  };
  // The rows separate the two conditions. A probe with the marker's own signature is still refused
  // while its digest is the baseline's. In m, x, m, m the x discards the first m, so four probes
  // are needed; in m, n, n the first n replaces m as the candidate, so three are. The last two
  // rows place the required similarity between 0.859 and 0.882 for a baseline that already
  // resembles the marker at 0.749.
  const std::vector<Case> cases = {
      {"two qualifying equal", {probe('m', nearMarker), probe('m', nearMarker)}, far, 2},
      {"baseline digest never qualifies", std::vector<R::RenderedImage>(60, probe('z', marker)), far, 0},
      {"cleared by a non-qualifying probe",
       {probe('m', nearMarker), probe('x', far), probe('m', nearMarker), probe('m', nearMarker)},
       far,
       4},
      {"qualifying but different digests",
       {probe('m', nearMarker), probe('n', nearMarker), probe('n', nearMarker)},
       far,
       3},
      {"needs 0.87 when the baseline is 0.75 similar", std::vector<R::RenderedImage>(60, probe('m', at086)),
       baselineAt075, 0},
      {"0.88 passes when the baseline is 0.75 similar", {probe('m', at088), probe('m', at088)}, baselineAt075, 2},
  };
  for (const Case& c : cases) {
    Script script;
    // Failing rows script exactly 60 probes, so a 61st request would change both the error text
    // and the count checked below.
    script.probes.assign(c.probes.begin(), c.probes.end());
    const std::string failure =
        failureOf([&] { R::stableMarkerRender(baseline, c.baselineSignature, marker, script.services()); });
    if (c.taken == 0) {
      EXPECT_EQ(failure, "Activity Monitor did not render the stable runtime marker.") << c.name;
      EXPECT_EQ(script.taken, 60) << c.name;
    } else {
      EXPECT_EQ(failure, "") << c.name;
      EXPECT_EQ(script.taken, c.taken) << c.name;
    }
  }
}

// In b, a, b, a, a the baseline digest at the second probe is undone by the third, and only the
// fourth and fifth together prove the return. The second script shows the baseline in every other
// probe, 30 times out of 60, and still fails because no two come in a row.
TEST(SystemIconRuntimeChecksTest, BaselineProofNeedsTheNextProbeToMatchToo) {
  const std::string baseline(64, 'a');
  Script script;
  script.probes = {probe('b'), probe('a'), probe('b'), probe('a'), probe('a')};
  EXPECT_EQ(R::baselineReturnProof(baseline, script.services()).rgbaSHA256, baseline);
  EXPECT_EQ(script.taken, 5);
  Script never;
  for (int k = 0; k < 60; ++k) never.probes.push_back(probe(k % 2 ? 'a' : 'b'));
  EXPECT_EQ(failureOf([&] { R::baselineReturnProof(baseline, never.services()); }),
            "Activity Monitor did not return to its baseline rendered icon.");
  EXPECT_EQ(never.sleeps, 60);
}

// Fills only what the entry, inventory and receipt checks compare. It has no format, run
// identifier or phase, so a check that validates the whole state rejects it. Two different entry
// UUIDs are used so that a change of order can be noticed.
R::State committedState() {
  R::State state;
  state.targetGenerationIdentifier = std::string(64, '1');
  state.expectedEntryUUIDs = {"AAAAAAAA-0000-4000-8000-000000000001", "BBBBBBBB-0000-4000-8000-000000000002"};
  state.baselineHelperInspectionState = "none";
  return state;
}

TEST(SystemIconRuntimeChecksTest, AttestationAndInventoryChecks) {
  const R::State state = committedState();
  contract::QuilletIconCacheTransactionInspection good;
  good.state = State::manifested;
  good.entryUUIDs = state.expectedEntryUUIDs;
  good.targetGenerationIdentifier = state.targetGenerationIdentifier;
  // One slot per expected entry, in the same order as entryUUIDs; the rows "slot order" and
  // "missing slot" break exactly this correspondence.
  for (const auto& uuid : state.expectedEntryUUIDs) good.storeUnitSlots.push_back({uuid, 512, 512, 2});
  const std::string attest = "The Helper did not attest the exact committed Activity Monitor cache entries.";
  // Each change breaks one property of a fresh copy of the accepted inspection, so a failure can
  // be put down to that property alone.
  std::vector<std::pair<const char*, std::function<void(contract::QuilletIconCacheTransactionInspection&)>>> changes = {
      {"restored", [](auto& i) { i.state = State::restored; }},
      {"no generation", [](auto& i) { i.targetGenerationIdentifier.reset(); }},
      {"other generation", [](auto& i) { i.targetGenerationIdentifier = std::string(64, '2'); }},
      {"other order", [](auto& i) { std::swap(i.entryUUIDs[0], i.entryUUIDs[1]); }},
      {"slot order", [](auto& i) { std::swap(i.storeUnitSlots[0], i.storeUnitSlots[1]); }},
      {"missing slot", [](auto& i) { i.storeUnitSlots.pop_back(); }},
  };
  // The unchanged inspection has to pass first; otherwise the rows below could fail for a reason
  // they share.
  EXPECT_EQ(failureOf([&] { R::checkCommittedEntriesAttested(good, state); }), "");
  for (const auto& [name, change] : changes) {
    auto inspection = good;
    change(inspection);
    EXPECT_EQ(failureOf([&] { R::checkCommittedEntriesAttested(inspection, state); }), attest) << name;
  }

  // The count of 2 equals the number of expected entry UUIDs, which is why the "count 3" row must
  // fail. The sixth field is filled and the item still passes, so a value there does not spoil the
  // match.
  const R::InventoryItem item{
      "com.apple.ActivityMonitor", "manifested", state.targetGenerationIdentifier, 2, {}, std::string("x"), {}};
  const std::string mismatch = "The Helper inventory did not match the committed runtime transaction.";
  EXPECT_EQ(failureOf([&] { R::checkCommittedInventory({item}, state); }), "");
  std::vector<std::pair<const char*, std::function<void(std::vector<R::InventoryItem>&)>>> inventoryChanges = {
      {"empty", [](auto& v) { v.clear(); }},
      {"two items", [&](auto& v) { v.push_back(item); }},
      {"other application", [](auto& v) { v[0].operationIdentifier = "com.apple.Notes"; }},
      {"legacy", [](auto& v) { v[0].state = "legacy"; }},
      {"no generation", [](auto& v) { v[0].targetGenerationIdentifier.reset(); }},
      {"count 3", [](auto& v) { v[0].cacheEntryCount = 3; }},
      {"finder layer path", [](auto& v) { v[0].finderLayerApplicationPath = "/System/Applications/x.app"; }},
  };
  for (const auto& [name, change] : inventoryChanges) {
    std::vector<R::InventoryItem> inventory{item};
    change(inventory);
    EXPECT_EQ(failureOf([&] { R::checkCommittedInventory(inventory, state); }), mismatch) << name;
  }
  // Every other field still matches, yet the item is refused with an error of its own, so an
  // unreadable transaction is not reported as a plain mismatch.
  auto uninspectable = item;
  uninspectable.uninspectableReason = "unreadable";
  EXPECT_EQ(failureOf([&] { R::checkCommittedInventory({uninspectable}, state); }),
            "The Helper reported an uninspectable transaction.");
}

// The wire item's state is an enumeration, while the copied item holds its name as text. The
// pre-safety state keeps its own name and is not folded into "manifested". The request must also
// carry the policy that requires an enabled Helper.
TEST(SystemIconRuntimeChecksTest, HelperInventoryIsCopiedFieldByFieldWithStateNames) {
  R::RuntimeServices services;
  services.inventory = [](R::RuntimeServices::Policy policy) {
    EXPECT_EQ(policy, R::RuntimeServices::Policy::requireEnabled);
    // make returns an optional, so the result is checked before it is dereferenced.
    auto item = contract::QuilletHelperTransactionInventoryItem::make(
        "com.apple.ActivityMonitor", State::manifestedPreSafetyPolicy, std::string(64, 'a'), 3, std::nullopt,
        std::nullopt, std::nullopt);
    EXPECT_TRUE(item.has_value());
    return std::vector<contract::QuilletHelperTransactionInventoryItem>{*item};
  };
  const auto inventory = R::helperInventory(services);
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0],
            (R::InventoryItem{
                "com.apple.ActivityMonitor", "manifestedPreSafetyPolicy", std::string(64, 'a'), 3, {}, {}, {}}));
}

TEST(SystemIconRuntimeChecksTest, SavedOverrideChecks) {
  systemicons::SystemIconOverrideRestoreInventory saved;
  R::RuntimeServices services;
  // Captures saved by reference, so each edit below is seen by the next check without building the
  // services again.
  services.savedRestoreInventory = [&] { return saved; };
  const std::string intent = "The runtime VM has persisted or staged Quillet override intent.";
  const std::string persisted = "Quillet did not persist the committed Activity Monitor override.";
  EXPECT_EQ(failureOf([&] { R::checkNoSavedOverrideIntent(services); }), "");
  EXPECT_EQ(failureOf([&] { R::checkPersistedOverride(services); }), persisted);
  // The same saved candidate has opposite meanings in the two checks: before a run it is leftover
  // intent and fails, after a commit it is the expected persisted override and passes.
  saved.candidates.push_back(
      {"com.apple.ActivityMonitor", "/x", systemicons::SystemIconOverrideRestoreCandidate::Origin::pendingOverride()});
  EXPECT_EQ(failureOf([&] { R::checkNoSavedOverrideIntent(services); }), intent);
  EXPECT_EQ(failureOf([&] { R::checkPersistedOverride(services); }), "");
  // An unresolved identifier spoils the persisted check even beside the right candidate, so the
  // inventory must hold nothing unexplained.
  saved.unresolvedBundleIdentifiers.push_back("com.example.gone");
  EXPECT_EQ(failureOf([&] { R::checkPersistedOverride(services); }), persisted);
  saved.unresolvedBundleIdentifiers.clear();
  saved.candidates[0].bundleIdentifier = "com.apple.Notes";
  EXPECT_EQ(failureOf([&] { R::checkPersistedOverride(services); }), persisted);
  saved.candidates.clear();
  // With no candidate at all, an unresolved identifier alone still counts as saved intent.
  saved.unresolvedBundleIdentifiers.push_back("com.example.gone");
  EXPECT_EQ(failureOf([&] { R::checkNoSavedOverrideIntent(services); }), intent);
}

// Gives each test a real bundle directory below a temporary system root, so that attributes, inode
// and metadata are read from the file system and not from scripted services.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = host_.targetURL();
    fs::create_directories(target_ / "Contents");
  }
  // Writes an attribute of any length, so malformed sizes can be made too. The set flag 0 creates
  // or replaces the attribute, which allows repeated calls in one test. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void setFinderInfo(std::size_t size, std::uint8_t flags = 0) {
    platform::Bytes bytes(size, 0);
    // Finder flags are a big-endian 16-bit value at bytes 8 and 9 of FinderInfo, so 0x04 in byte 8
    // is the flag 0x0400, the custom icon bit.
    if (size > 8) bytes[8] = flags;
    ASSERT_EQ(::lsetxattr(target_.c_str(), "user.com.apple.FinderInfo", bytes.data(), bytes.size(), 0), 0);
  }
  // Must stay declared before host_, whose initialiser reads dir_.path(); members are initialised
  // in declaration order.
  testsupport::ScopedTempDir dir_{"runtime-target"};
  R::RuntimeHost host_{platform::Paths(dir_.path() / "system", dir_.path() / "Library")};
  fs::path target_;
};

TEST_F(TargetTest, FinderInfoAndBaselineOfTheBundle) {
  // An absent attribute is a normal state and gives an empty result, unlike one of the wrong
  // length, which throws below.
  EXPECT_FALSE(R::readFinderInfo(host_).has_value());
  R::FinderBaseline plain = R::finderBaseline(host_);
  EXPECT_FALSE(plain.finderInfoSHA256.has_value());
  EXPECT_FALSE(plain.hasCustomIcon);
  struct stat st {};
  ::lstat(target_.c_str(), &st);
  EXPECT_EQ(plain.identity.inode, st.st_ino);
  // One byte short and one byte long are both refused, so only the exact length of 32 is left to
  // be accepted.
  for (std::size_t size : {31u, 33u}) {
    setFinderInfo(size);
    EXPECT_EQ(failureOf([&] { R::readFinderInfo(host_); }), "Activity Monitor has malformed FinderInfo metadata.")
        << size;
  }
  setFinderInfo(32, 0x04);
  const R::FinderBaseline flagged = R::finderBaseline(host_);
  EXPECT_TRUE(flagged.hasCustomIcon);
  // The baseline's digest covers the raw attribute bytes, so any changed byte shows in it, not
  // only the icon flag.
  EXPECT_EQ(flagged.finderInfoSHA256, R::sha256Hex(*R::readFinderInfo(host_)));
}

TEST_F(TargetTest, ProofsAsTabulated) {
  R::State state = committedState();
  // Taken while the bundle has no FinderInfo; the later identity and metadata checks compare the
  // live bundle with this snapshot.
  state.baselineFinder = R::finderBaseline(host_);
  State inspectionState = State::restored;
  std::vector<R::InventoryItem> inventory;
  systemicons::SystemIconOverrideRestoreInventory saved;
  std::string generation = state.targetGenerationIdentifier;
  R::RuntimeServices services;
  services.preflight = [](R::RuntimeServices::Policy policy) {
    EXPECT_EQ(policy, R::RuntimeServices::Policy::requireEnabled);
  };
  // Like the other scripted services, it reads a local variable by reference, so the steps below
  // change one variable at a time and call the proof again. Only the state of the inspection is
  // filled in.
  services.inspect = [&](const std::string& bundle, R::RuntimeServices::Policy) {
    EXPECT_EQ(bundle, "com.apple.ActivityMonitor");
    contract::QuilletIconCacheTransactionInspection inspection;
    inspection.state = inspectionState;
    return inspection;
  };
  services.inventory = [&](R::RuntimeServices::Policy) {
    std::vector<contract::QuilletHelperTransactionInventoryItem> items;
    // Each scripted item is sent as manifested whatever its state text says. One that make refuses
    // raises logic_error, which failureOf does not catch, so a mistake in the script is not taken
    // for a proof's failure.
    for (const auto& item : inventory) {
      auto made = contract::QuilletHelperTransactionInventoryItem::make(
          item.operationIdentifier, State::manifested, item.targetGenerationIdentifier, item.cacheEntryCount, {}, {},
          item.uninspectableReason);
      if (!made) throw std::logic_error("the scripted inventory item is not a valid wire item");
      items.push_back(*made);
    }
    return items;
  };
  services.savedRestoreInventory = [&] { return saved; };
  services.targetGenerationIdentifier = [&] { return generation; };

  const std::string receipt = "The Helper did not prove a completed restore receipt.";
  struct Case {
    const char* name;
    State inspection;
    bool committed;
    std::string baselineState;
    std::string expected;
  };
  // A restored inspection is accepted even after a commit. An inspection of none is accepted only
  // when nothing was committed and the baseline was none as well, since there was then nothing to
  // restore.
  const std::vector<Case> receiptCases = {
      {"restored", State::restored, true, "none", ""},
      {"none, nothing committed, baseline none", State::none, false, "none", ""},
      {"none after a committed replacement", State::none, true, "none", receipt},
      {"none with a restored baseline", State::none, false, "restored", receipt},
      {"manifested", State::manifested, false, "none", receipt},
      {"legacy", State::legacy, false, "none", receipt},
  };
  for (const Case& c : receiptCases) {
    inspectionState = c.inspection;
    state.baselineHelperInspectionState = c.baselineState;
    EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, c.committed, host_, services); }), c.expected) << c.name;
  }
  state.baselineHelperInspectionState = "none";
  // The last row leaves the inspection at legacy, which would fail with the receipt error and hide
  // the conditions tested next.
  inspectionState = State::restored;
  // The transaction belongs to another application and still blocks the proof, so the whole
  // inventory must be free of active entries.
  inventory.push_back({"com.apple.Notes", "manifested", std::string(64, '3'), 1, {}, {}, {}});
  EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, true, host_, services); }),
            "The runtime VM has an existing active Helper transaction.");
  inventory.clear();
  saved.unresolvedBundleIdentifiers = {"com.example.gone"};
  EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, true, host_, services); }),
            "The runtime VM has persisted or staged Quillet override intent.");
  saved = {};
  const std::string changed = "Activity Monitor's identity or Finder metadata changed during the runtime test.";
  // Only the generation differs here, while the bundle itself is untouched; it is put back before
  // the metadata is changed.
  generation = std::string(64, '9');
  EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, true, host_, services); }), changed);
  generation = state.targetGenerationIdentifier;
  // All 32 bytes are zero, so the custom icon flag is still off. The change is noticed because the
  // baseline holds no FinderInfo digest and the bundle now has one.
  setFinderInfo(32);  // the target gained FinderInfo since the baseline
  EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, true, host_, services); }), changed);
  ::lremovexattr(target_.c_str(), "user.com.apple.FinderInfo");
  // Passing again once the attribute is removed shows that the comparison is made on the present
  // metadata, not on whether it was touched in between.
  EXPECT_EQ(failureOf([&] { R::proveRestoreReceipt(state, true, host_, services); }), "");

  // The prepared proof compares the inspection state's name with the saved one (after validating the state).
  EXPECT_EQ(failureOf([&] { R::provePreparedStateUnchanged(state, host_, services); }),
            "The saved runtime recovery state is invalid.");
  // Completes the partial state until it validates, keeping the Finder baseline and the saved
  // inspection state "none". No restored digest is set, as the phase is prepared.
  R::State prepared = state;
  prepared.format = R::kStateFormat;
  prepared.schemaVersion = 1;
  prepared.runIdentifier = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  prepared.runtimeTokenIdentifier = "11111111-2222-4333-8444-555555555555";
  prepared.phase = R::Phase::prepared;
  prepared.targetPath = R::kTargetPath;
  prepared.bundleIdentifier = R::kTargetBundleIdentifier;
  prepared.baselineRenderSHA256 = prepared.markerRenderSHA256 = std::string(64, 'a');
  prepared.baselineSignature = prepared.markerSignature = std::vector<std::int64_t>(12, 0);
  // The same inspection that satisfies the receipt proof fails here, because this proof wants the
  // state name unchanged from the saved "none".
  inspectionState = State::restored;
  EXPECT_EQ(failureOf([&] { R::provePreparedStateUnchanged(prepared, host_, services); }),
            "Helper state changed after the runtime test was prepared.");
  inspectionState = State::none;
  EXPECT_EQ(failureOf([&] { R::provePreparedStateUnchanged(prepared, host_, services); }), "");
  // An uninspectable item carries a reason in place of a generation and has a count of 0; it stops
  // this proof even though it names another application.
  inventory.push_back({"com.apple.Notes", "manifested", {}, 0, {}, {}, std::string("gone")});
  EXPECT_EQ(failureOf([&] { R::provePreparedStateUnchanged(prepared, host_, services); }),
            "The Helper reported an uninspectable transaction.");
}

// A manifested inspection, in either form, proves a commit. A restored one does so only if the
// baseline was not already restored, because the receipt could otherwise be from before the run. A
// recorded applied digest settles it as true even when the inspection says none.
TEST(SystemIconRuntimeChecksTest, CommittedReplacementFlag) {
  R::State state = committedState();
  EXPECT_TRUE(R::committedReplacementFlag(state, State::manifested));
  EXPECT_TRUE(R::committedReplacementFlag(state, State::manifestedPreSafetyPolicy));
  EXPECT_TRUE(R::committedReplacementFlag(state, State::restored));
  EXPECT_FALSE(R::committedReplacementFlag(state, State::none));
  EXPECT_FALSE(R::committedReplacementFlag(state, State::legacy));
  state.baselineHelperInspectionState = "restored";
  EXPECT_FALSE(R::committedReplacementFlag(state, State::restored));
  state.appliedRenderSHA256 = std::string(64, 'a');
  EXPECT_TRUE(R::committedReplacementFlag(state, State::none));
}

}  // namespace
}  // namespace quillet::maintenance
