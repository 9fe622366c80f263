// The helper preflight, and the retirement of the helper's left-over transactions: which are retired, how, and
// the reason given for each one left alone.
#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// Two different values of equal length: item() defaults to kGen, so an application installed with
// kOtherGen counts as changed.
const std::string kGen(64, 'a');
const std::string kOtherGen(64, 'b');

// An item as the helper client decodes it (the wire rules fix the entry count and the Finder-layer pair).
Item item(const std::string& op, State state, std::optional<std::string> generation = kGen,
          std::optional<std::string> finderPath = std::nullopt, std::optional<std::string> uninspectable = std::nullopt) {
  // Worked out before the call below, which moves from uninspectable; the entry count is 0 for an
  // uninspectable, none or restored item and 1 otherwise.
  const bool noEntries = uninspectable || state == State::none || state == State::restored;
  // Copied before generation is moved away. The Finder generation exists only together with a
  // Finder path and then equals the item's own generation.
  const std::optional<std::string> finderGeneration = finderPath ? generation : std::nullopt;
  std::optional<Item> made = Item::make(op, state, std::move(generation), noEntries ? 0 : 1, std::move(finderPath),
                                        finderGeneration, std::move(uninspectable));
  // A combination that Item::make rejects stops the test with the item's name, instead of
  // dereferencing an empty optional.
  if (!made) throw std::invalid_argument("the helper client would not decode " + op);
  return *made;
}

class PreflightTest : public ControllerFixture {
 protected:
  // Fills two maps with different keys: the recorded path leads to the target, and the target's
  // resolved path leads to the generation. They differ only when a test wants the application to
  // resolve elsewhere.
  void installed(const std::string& recordedPath, const std::string& resolvedPath, const std::string& generation) {
    rules::RuleTarget target;
    target.url = resolvedPath;
    world.installed[recordedPath] = target;
    world.generations[resolvedPath] = generation;
  }
};

TEST_F(PreflightTest, PreflightAllowsRegistrationAndThrowsThePreparationErrorUnchanged) {
  makeController();
  await(controller->preflightHelper());
  EXPECT_EQ(world.preflightRegistration, (std::vector<bool>{true}));

  world.preflightError = testError("Quillet repaired macOS’s icon cache. Quit and reopen Quillet, then apply your icons again.", 42);
  auto thrown = std::make_shared<std::optional<platform::Error>>();
  // The lambda captures nothing and takes both shared pointers by value, because a coroutine's
  // parameters are copied into its frame while captures would stay in the lambda object. The error
  // is caught inside the coroutine and handed out through the shared optional.
  auto runner = [](std::shared_ptr<IconRestoreAllController> c,
                   std::shared_ptr<std::optional<platform::Error>> out) -> QCoro::Task<int> {
    try {
      co_await c->preflightHelper();
    } catch (const platform::ErrorException& error) {
      *out = error.error();
    }
    co_return 0;
  };
  await(runner(controller, thrown));
  // Fatal on purpose: the next line dereferences the pointer and then the optional, which must
  // hold an error by then.
  ASSERT_TRUE(*thrown);
  EXPECT_EQ(**thrown, *world.preflightError);
}

TEST_F(PreflightTest, EmptyInventoryRetiresNothingAndAFailedOneIsTheOnlyFailure) {
  makeController();
  EXPECT_EQ(await(controller->restoreAuthoritativeHelperOrphans()), OrphanRetirementOutcome{});
  // An inventory that fails as a whole gives no items to work on, so its message becomes the
  // single failure, with a count of 0 and no refresh targets.
  world.inventories = {HelperInventoryResult(testError("Quillet Helper is not enabled."))};
  const OrphanRetirementOutcome outcome = await(controller->restoreAuthoritativeHelperOrphans());
  EXPECT_EQ(outcome, (OrphanRetirementOutcome{0, {}, {"Quillet Helper is not enabled."}}));
  EXPECT_TRUE(world.helperRequests.empty());
  EXPECT_TRUE(world.preflightRegistration.empty());  // nothing asked to register the helper
}

// Ten items go in; three are retired and seven are reported, so none is dropped silently.
// Failures, requests and refresh targets each keep the order of the inventory.
TEST_F(PreflightTest, EveryTransactionIsRetiredOrReportedInInventoryOrder) {
  installed("/Applications/Moved.app", "/Applications/Moved.app", kGen);
  // Only the application is removed; its generation stays known, so the failure comes from the
  // missing application and not from an unknown generation.
  world.installed.erase("/Applications/Moved.app");  // recorded path no longer holds the application
  // The item records kGen, so this application is found but its generation doesn't match.
  installed("/Applications/Updated.app", "/Applications/Updated.app", kOtherGen);
  installed("/Applications/Same.app", "/Applications/Same.app", kGen);
  // The generation matches here, which leaves the resolved location as the reason for refusing the
  // item.
  installed("/Applications/Tool.app", "/Library/Other/Tool", kGen);  // resolves without an ".app" component
  // This item passes the checks and fails only in the helper; the item after it is still
  // requested, so one failure doesn't end the run.
  world.helperResults["com.example.fails"] = testError("The Helper could not restore com.example.fails.");
  world.inventories = {HelperInventoryResult(std::vector<Item>{
      item("com.example.uninspectable", State::manifested, std::nullopt, std::nullopt, "the store is locked"),
      item("com.example.legacy", State::legacy, std::nullopt),
      item("com.example.obsolete", State::obsoleteManifested),
      item("com.example.moved", State::none, kGen, "/Applications/Moved.app"),
      item("com.example.updated", State::none, kGen, "/Applications/Updated.app"),
      item("com.example.fails", State::manifested),
      item("com.example.cache", State::manifested),
      item("com.example.same", State::none, kGen, "/Applications/Same.app"),
      item("com.example.outside", State::none, kGen, "/Applications/Tool.app"),
      item("com.example.pre", State::manifestedPreSafetyPolicy, kGen, "/Applications/Same.app"),
  })};
  makeController();
  const OrphanRetirementOutcome outcome = await(controller->restoreAuthoritativeHelperOrphans());
  EXPECT_EQ(outcome.failures,
            (std::vector<std::string>{
                "com.example.uninspectable could not be inspected: the store is locked",
                "The legacy Helper transaction for com.example.legacy needs its original client artwork before it can "
                "be restored safely.",
                "The Helper transaction for com.example.obsolete belongs to an older macOS cache generation. Apply "
                "that icon explicitly to retire the preserved transaction safely.",
                "com.example.moved is no longer at the application generation recorded by the Helper.",
                "com.example.updated changed after its Helper backup was created.",
                "The Helper could not restore com.example.fails.",
                "Quillet Helper cannot update this application: The Finder icon target is outside a supported "
                "Applications folder.",
            }));
  // Each request reads verb, item, generation and Finder path, with "-" where the item has no
  // path. The item in state none is aborted, while the manifested and pre-safety-policy ones are
  // restored. Items refused by a check don't appear, as they are turned down before any request.
  EXPECT_EQ(world.helperRequests,
            (std::vector<std::string>{
                "restore com.example.fails " + kGen + " -",
                "restore com.example.cache " + kGen + " -",
                "abort com.example.same " + kGen + " /Applications/Same.app",
                "restore com.example.pre " + kGen + " /Applications/Same.app",
            }));
  // Four requests less the one that failed; the abort counts as a retirement too.
  EXPECT_EQ(outcome.restoredCount, 3);
  // A refresh target carries a path only if its item had one. The last two share a path but differ
  // in identifier, and both are kept.
  EXPECT_EQ(outcome.refreshTargets,
            (std::vector<systemicons::SystemIconRefreshTarget>{
                systemicons::SystemIconRefreshTarget("com.example.cache", std::nullopt),
                systemicons::SystemIconRefreshTarget("com.example.same", std::string("/Applications/Same.app")),
                systemicons::SystemIconRefreshTarget("com.example.pre", std::string("/Applications/Same.app")),
            }));
}

TEST_F(PreflightTest, AGenerationThatCannotBeComputedIsReportedWithItsError) {
  rules::RuleTarget target;
  target.url = "/Applications/Broken.app";
  // Set directly rather than through installed(), which would also record a generation.
  world.installed["/Applications/Broken.app"] = target;  // no generation known: the fake throws
  world.inventories = {HelperInventoryResult(std::vector<Item>{item("com.example.broken", State::manifested, kGen,
                                                                    "/Applications/Broken.app")})};
  makeController();
  const OrphanRetirementOutcome outcome = await(controller->restoreAuthoritativeHelperOrphans());
  // The thrown text is reported as it stands, without the item's name added. The generation is
  // computed before the helper is asked, so even a manifested item leads to no request.
  EXPECT_EQ(outcome.failures, (std::vector<std::string>{"no generation for /Applications/Broken.app"}));
  EXPECT_TRUE(world.helperRequests.empty());
}

}  // namespace
}  // namespace quillet::restoreall::testing
